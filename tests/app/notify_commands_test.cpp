/*
 * Sends the notify commands through the program's router and checks the JSON replies, with a
 * scripted service on a private session bus in place of the desktop's notifications. The bus and
 * the display are set up for the whole run, while the fixture builds a new program for each test
 * and its call() turns an asynchronous reply into a return value. CORVANE_HEADLESS_RUN decides at
 * compile time which of the two tests exists, and that test first asserts that the runtime flag
 * agrees.
 */
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/router.h"
#include "app/setup.h"
#include "framework/app.h"
#include "notify/notify.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/display.h"
#include "flags/flags.h"
#include "local_call.h"
#include "program.h"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // GNOME's settings from a file of the test's own, set before any thread.
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // Comes after both variables, because GSettings picks its backend from the environment on
        // first use.
        display_ = std::make_unique<support::Display>();
    }
    // Closes the display here, since googletest keeps the environment object itself until the
    // process ends.
    void TearDown() override { display_.reset(); }

private:
    support::TempDir config_{"corvane-gsettings"};
    std::unique_ptr<support::Display> display_;
};
// Both initialisers run in the order written, so the bus call precedes the registration of
// Environment, which googletest then owns.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// One reply as the callback received it. The default, not ok with a null value, is what call()
// returns when nothing arrived.
struct Answer {
    bool ok = false;
    json value;
};

// The program assembled through its own setup; a scripted notification
// service answers on the private bus. Whether it runs headless is this
// process's own command line, as for the program.
class NotifyCommands : public ::testing::Test {
protected:
    void SetUp() override {
        server_.reply("GetServerInformation", support::DbusReply::value("('scripted', 'corvane', '1.0', '1.2')"));
        server_.reply("Notify", support::DbusReply::value("(uint32 3,)"));
        support::use_private_homes(home_.path());
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   test::quiet_params(home_.path(), opened_));
        app_ = &program_->app();
    }
    // The program must go before mutex_ and answers_. They are declared after program_, so member
    // destruction alone would remove them first, while a late reply could still reach for them.
    void TearDown() override { program_.reset(); }

    // Routes one command as the main window and waits for the answer list to grow. With two
    // answers held, before is 2, and the wait ends once the third is in. On a timeout the
    // expectation fails and a default Answer comes back instead of an older reply. Calls must not
    // overlap, as back() is taken to be this call's own.
    Answer call(std::string command, json arguments) {
        const std::size_t before = size();
        auto invocation = test::local_call(std::move(command), std::move(arguments), "main", [this](bool ok, json value) {
            std::lock_guard lock{mutex_};
            answers_.push_back(Answer{ok, std::move(value)});
        });
        EXPECT_EQ(app::router::route(*app_, invocation), framework::Handled::yes);
        EXPECT_TRUE(support::wait_until([&] { return size() > before; }));
        std::lock_guard lock{mutex_};
        return answers_.size() > before ? answers_.back() : Answer{};
    }

    // Takes mutex_ itself, so a caller must not already hold it.
    std::size_t size() {
        std::lock_guard lock{mutex_};
        return answers_.size();
    }

    support::ScriptedService server_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications"};
    support::TempDir home_{"corvane-notify"};
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
    std::mutex mutex_;
    std::vector<Answer> answers_;  // guarded by mutex_
};

#ifndef CORVANE_HEADLESS_RUN
TEST_F(NotifyCommands, AnswerAndRefuseAsThePagesExpect) {
    ASSERT_FALSE(headless::flags().headless);
    struct Case {
        std::string_view command, arguments;
        bool ok;
        std::string_view value;  // the reply as JSON
    };
    const Case cases[] = {
        {"notify_show", R"({"title":" \r\n "})", false, R"("empty title")"},
        {"notify_show", R"({"title":"Done","body":null,"elsewhere":true,"target":"assistant"})", true, "true"},
        {"notify_badge", R"({"count":3})", true, "null"},
        {"notify_status", R"({})", true,
         R"({"platform":"linux","bundled":true,"authorization":"authorized","alert_style":"banner","banners":"ok","can_open_settings":true})"},
        {"notify_request", R"({})", true,
         R"({"platform":"linux","bundled":true,"authorization":"authorized","alert_style":"banner","banners":"ok","can_open_settings":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto answer = call(std::string{c.command}, json::parse(c.arguments));
        EXPECT_EQ(answer.ok, c.ok);
        // Compares the dumped text, and ordered_json keeps insertion order, so the order of the
        // fields counts too.
        EXPECT_EQ(answer.value.dump(), c.value);
    }
    // Two notify_show cases ran, but the blank title was refused, so one Notify is expected.
    EXPECT_TRUE(support::wait_until([&] { return server_.calls("Notify").size() == 1; }));
    EXPECT_EQ(app_->state<notify::NotifyState>().badge(), 3u);

    const auto settings = call("notify_open_settings", json::object());
    EXPECT_FALSE(settings.ok);
    EXPECT_TRUE(settings.value.get<std::string>().starts_with("could not open Settings: ")) << settings.value.dump();

    // The same running program must now report the service as gone, so an earlier good status may
    // not be reused.
    server_.reply("GetServerInformation", support::DbusReply::error("org.freedesktop.DBus.Error.ServiceUnknown", "gone"));
    const auto missing = call("notify_status", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "no notification service on the session bus");
}

#else
TEST_F(NotifyCommands, HeadlessAnswersTheInertStatus) {
    ASSERT_TRUE(headless::flags().headless);
    EXPECT_EQ(call("notify_show", json::parse(R"({"title":"Done","elsewhere":true})")).value, false);
    const auto status = call("notify_status", json::object());
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.value.dump(),
              R"({"platform":"linux","bundled":false,"authorization":"unknown","alert_style":"unknown","banners":"unknown","can_open_settings":true,"reason":"no bundle identifier"})");
    // Not even GetServerInformation may be asked for, although the fixture has scripted a reply to
    // it.
    EXPECT_TRUE(server_.calls().empty());
}
#endif

}  // namespace
}  // namespace corvane
