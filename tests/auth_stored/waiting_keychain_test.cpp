// A Secret Service that takes a save but does not answer, as one showing its
// unlock prompt does: the save says that it waits, and ends when it answers.

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "auth/stored.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "sys/keychain.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

TEST(WaitingKeychain, AStoreThatWaitsSaysSoAndEndsWithTheAnswer) {
    support::ScriptedService secrets{"org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service"};
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    secrets.script("OpenSession", [answered](const support::DbusCall&) {
        answered.wait();
        return support::DbusReply::error("org.freedesktop.Secret.Error.IsLocked", "the collection is locked");
    });

    std::promise<void> noticed;
    auto notice_seen = noticed.get_future();
    const sys::keychain::Entry entry{auth::keychain_service, auth::keychain_user};
    auto stored = std::async(std::launch::async, [&] {
        return sys::keychain::store(entry, "secret", {.after = 50ms, .notice = [&] { noticed.set_value(); }});
    });
    ASSERT_EQ(notice_seen.wait_for(10s), std::future_status::ready);
    // The notice comes after 50 ms, which on a busy machine can be before
    // the call reaches the service: wait for the call, which is held.
    EXPECT_TRUE(support::wait_until([&] { return secrets.calls("OpenSession").size() == 1; }));
    EXPECT_EQ(stored.wait_for(0s), std::future_status::timeout);

    answer.set_value();
    ASSERT_EQ(stored.wait_for(10s), std::future_status::ready);
    const auto result = stored.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().text.empty());
}

}  // namespace
}  // namespace corvane
