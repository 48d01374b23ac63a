// A sign-in link handed over by a real later launch: a second process finds
// the instance name taken on a private session bus and forwards its command
// line to this process, the running instance, which exchanges the code.

#include <sys/wait.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "deep_links/deep_links.h"
#include "fixture.h"
#include "framework/app.h"
#include "framework/single_instance.h"
#include "support/bus.h"
#include "support/child.h"
#include "support/display.h"

namespace corvane::deep_links::test {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

constexpr std::string_view instance_name = "com.harbrook.redezidid.LinkTest.SingleInstance";

class SecondLaunchTest : public SignInFixture {
protected:
    support::Display display;
};

TEST_F(SecondLaunchTest, ALaterLaunchHandsItsLinkToTheRunningInstance) {
    auto created = framework::App::create(framework::AppConfig{});
    ASSERT_TRUE(created);
    framework::App& app = **created;
    // The running instance's registrations, as start-up and setup make them.
    app.manage<rt::Runtime>();
    app.manage<auth::AuthState>(platform.origin(), deps(app.state<rt::Runtime>()));
    install(app);
    auto& running = app.state<auth::AuthState>();
    std::size_t launches = 0;
    auto [outcome, owner] = framework::SingleInstance::claim(
        app, std::string{instance_name}, framework::this_launch(),
        [&launches](framework::App& app, const framework::Launch& launch) {
            ++launches;
            take_launch_arguments(app, launch.arguments);
        });
    ASSERT_EQ(outcome, framework::SingleInstance::Outcome::owner);

    platform.reply("POST", std::string{exchange_path}, 200, package_reply("access", "refresh"));
    running.note_sign_in_begun();

    auto environment = support::ChildEnvironment::inherited();
    environment.set("CORVANE_TEST_INSTANCE_NAME", std::string{instance_name}).set("NO_AT_BRIDGE", "1");
    support::Child second{support::ChildOptions{
        .argv = {(support::binary_dir() / "tests/deep_links/deep_links_second_launch").string(), "--flag",
                 "corvane://auth?code=from-the-browser"},
        .environment = environment,
    }};
    ASSERT_TRUE(support::pump_until([&] { return launches == 1; }));
    const auto status = second.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    ASSERT_TRUE(wait_logged("auth: signed in through the browser handoff"));
    const auto sent = exchanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"code":"from-the-browser"})");
    EXPECT_EQ(running.current_token(), "access");

    owner.reset();
    // Tasks end before the states they use, as at the end of a run; the
    // refresh schedule sleeps on the test clock, which goes before the
    // runtime its sleepers would resume on.
    app.state<rt::Runtime>().shutdown();
    clock.reset();
}

}  // namespace
}  // namespace corvane::deep_links::test
