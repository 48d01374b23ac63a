// A desktop run whose session bus has no Secret Service: saving still
// serves the run, nothing survives it, and a failed removal is reported.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/refresh.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "rt/runtime.h"
#include "support/tasks.h"
#include "support/bus.h"
#include "support/log_capture.h"
#include "sys/keychain.h"

namespace corvane {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

constexpr const char* origin = "https://api.corvane.test";
const auth::StoredCreds alice{"rt-alice", origin, "alice@example.com"};

std::vector<std::string> auth_lines(support::LogCapture& capture) {
    std::vector<std::string> lines;
    for (auto& line : capture.take())
        if (line.target == "corvane::auth") lines.push_back(std::move(line.message));
    return lines;
}

auth::CredsCache desktop_cache() { return auth::CredsCache{[] { return auth::CredsStore::keychain; }}; }

TEST(NoSecretService, TheKeychainReportsEveryCallAsAnError) {
    const sys::keychain::Entry entry{auth::keychain_service, auth::keychain_user};
    const auto stored = sys::keychain::store(entry, "x");
    ASSERT_FALSE(stored.has_value());
    EXPECT_FALSE(stored.error().text.empty());
    EXPECT_FALSE(sys::keychain::load(entry).has_value());
    EXPECT_FALSE(sys::keychain::remove(entry).has_value());
}

TEST(NoSecretService, ASaveServesThisRunOnlyAndAFailedDeleteIsAnError) {
    auto& capture = support::LogCapture::install();
    capture.clear();

    auto cache = desktop_cache();
    ASSERT_TRUE(auth::write_stored(cache, alice).has_value());
    auto lines = auth_lines(capture);
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], StartsWith("auth: credential store write failed: "));
    EXPECT_EQ(lines[0].find("rt-alice"), std::string::npos);
    EXPECT_EQ(auth::stored_for(cache, origin), alice);

    auto next_run = desktop_cache();
    EXPECT_EQ(auth::stored_for(next_run, origin), std::nullopt);
    EXPECT_THAT(auth_lines(capture), IsEmpty());

    // The run forgets the sign-in, but the caller learns the keychain may
    // still hold it at the next start.
    const auto deleted = auth::delete_stored(cache);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), auth::StoredError::keychain_not_removed);
    EXPECT_FALSE(auth::to_message(deleted.error()).empty());
    lines = auth_lines(capture);
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], StartsWith("auth: credential store delete failed: "));
    EXPECT_EQ(auth::stored_for(cache, origin), std::nullopt);
}

TEST(NoSecretService, SignOutEndsTheSessionAndSaysTheItemMayStay) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "sign-out"}};
    auth::AuthState state{origin, auth::AuthDeps{.runtime = &runtime, .store = [] { return auth::CredsStore::keychain; }}};
    auth::set_session(state, auth::Session{.token = "a", .user = nullptr});

    const auto signed_out = support::run_task(runtime, auth::sign_out(state));
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(auth::to_message(signed_out.error()),
              "My Corvane could not remove your saved sign-in from the keychain. Try signing out again.");
    EXPECT_EQ(state.current_token(), std::nullopt);
}

}  // namespace
}  // namespace corvane
