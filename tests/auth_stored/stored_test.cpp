#include "auth/stored.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.h"
#include "auth/sign_in.h"
#include "auth/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/keyring.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tasks.h"
#include "sys/keychain.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

constexpr const char* origin = "https://api.corvane.test";
constexpr sys::keychain::Entry entry{auth::keychain_service, auth::keychain_user};

const auth::StoredCreds alice{"rt-alice", origin, "alice@example.com"};

std::vector<std::string> auth_lines(support::LogCapture& capture) {
    std::vector<std::string> lines;
    for (auto& line : capture.take())
        if (line.target == "corvane::auth") lines.push_back(std::move(line.message));
    return lines;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::optional<std::string> keychain_secret() {
    auto found = sys::keychain::load(entry);
    EXPECT_TRUE(found.has_value()) << found.error().text;
    return found ? *found : std::nullopt;
}

TEST(StoredForm, IsCompactWithTheKeysInOrder) {
    EXPECT_EQ(auth::stored_form(alice),
              R"({"refresh_token":"rt-alice","api_base":"https://api.corvane.test","email":"alice@example.com"})");
    EXPECT_EQ(auth::stored_form({"t", origin, "bad\xff"}), std::nullopt);
}

TEST(StoredForm, ReadsOnlyAWholeObjectWithThreeStrings) {
    struct Case {
        const char* text;
        bool usable;
    };
    const Case cases[] = {
        {R"({"refresh_token":"t","api_base":"b","email":"e"})", true},
        {R"({"email":"e","api_base":"b","refresh_token":"t","extra":[1]})", true},
        {"{\"refresh_token\":\"t\",\"api_base\":\"b\",\"email\":\"\"}\n \t", true},
        {"not json", false},
        {"", false},
        {R"({"refresh_token":"t","api_base":"b"})", false},
        {R"({"refresh_token":"t","api_base":"b","email":null})", false},
        {R"({"refresh_token":"t","api_base":"b","email":5})", false},
        {R"({"refresh_token":"t","api_base":"b","email":"e","email":"f"})", false},
        {R"({"refresh_token":"t","api_base":"b","email":"e"}x)", false},
        {R"({"refresh_token":"t","api_base":"b","email":"e"}{})", false},
        {R"(["t","b","e"])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::parse_stored_form(c.text).has_value(), c.usable) << c.text;
    EXPECT_EQ(auth::parse_stored_form(R"({"email":"e","api_base":"b","refresh_token":"t"})"),
              (auth::StoredCreds{"t", "b", "e"}));
}

TEST(Keychain, StoresReplacesLoadsAndRemovesAnItem) {
    const sys::keychain::Entry other{auth::keychain_service, "someone_else"};
    ASSERT_TRUE(sys::keychain::store(entry, "one").has_value());
    ASSERT_TRUE(sys::keychain::store(entry, "two").has_value());
    ASSERT_TRUE(sys::keychain::store(other, "other").has_value());
    EXPECT_EQ(keychain_secret(), "two");

    ASSERT_TRUE(sys::keychain::remove(entry).has_value());
    EXPECT_EQ(keychain_secret(), std::nullopt);
    EXPECT_TRUE(sys::keychain::remove(entry).has_value()) << "no item counts as removed";
    EXPECT_EQ(sys::keychain::load(other).value_or(std::nullopt), "other");
    ASSERT_TRUE(sys::keychain::remove(other).has_value());
}

class DesktopStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sys::keychain::remove(entry).has_value());
        capture_.clear();
    }
    void TearDown() override { EXPECT_TRUE(sys::keychain::remove(entry).has_value()); }

    static auth::CredsCache fresh_cache() { return auth::CredsCache{[] { return auth::CredsStore::keychain; }}; }

    support::LogCapture& capture_ = support::LogCapture::install();
};

TEST_F(DesktopStore, SavedCredentialsComeBackAtTheNextStartFromOneRead) {
    auto cache = fresh_cache();
    ASSERT_TRUE(auth::write_stored(cache, alice).has_value());
    EXPECT_EQ(keychain_secret(), auth::stored_form(alice));

    auto next_run = fresh_cache();
    EXPECT_EQ(auth::stored_for(next_run, origin), alice);
    // Taken from memory now: the keychain is not asked again.
    ASSERT_TRUE(sys::keychain::remove(entry).has_value());
    EXPECT_EQ(auth::stored_for(next_run, origin), alice);
    EXPECT_THAT(auth_lines(capture_), IsEmpty());
}

TEST_F(DesktopStore, AnotherOriginsItemIsIgnoredWithOneWarningAndKept) {
    const auth::StoredCreds staging{"rt-staging", "https://staging.corvane.test", "a@b"};
    ASSERT_TRUE(sys::keychain::store(entry, *auth::stored_form(staging)).has_value());

    auto cache = fresh_cache();
    EXPECT_EQ(auth::stored_for(cache, origin), std::nullopt);
    EXPECT_EQ(auth::stored_for(cache, origin), std::nullopt);
    EXPECT_THAT(auth_lines(capture_),
                ElementsAre("auth: keychain credentials belong to https://staging.corvane.test (running against "
                            "https://api.corvane.test); ignoring"));
    EXPECT_EQ(keychain_secret(), auth::stored_form(staging));
    EXPECT_EQ(auth::stored_for(cache, "https://staging.corvane.test"), staging);
}

TEST_F(DesktopStore, AnUnusableSecretIsNothingStoredAndLeftAlone) {
    const std::string damaged = R"({"refresh_token":"t","api_base":"https://api.corvane.test"})";
    ASSERT_TRUE(sys::keychain::store(entry, damaged).has_value());

    auto cache = fresh_cache();
    EXPECT_EQ(auth::stored_for(cache, origin), std::nullopt);
    EXPECT_EQ(keychain_secret(), damaged);
    EXPECT_THAT(auth_lines(capture_), IsEmpty());

    ASSERT_TRUE(auth::write_stored(cache, alice).has_value());
    EXPECT_EQ(keychain_secret(), auth::stored_form(alice));
}

TEST_F(DesktopStore, DeleteRemovesTheItemAndNothingStoredIsFine) {
    auto cache = fresh_cache();
    ASSERT_TRUE(auth::write_stored(cache, alice).has_value());
    EXPECT_TRUE(auth::delete_stored(cache).has_value());
    EXPECT_EQ(keychain_secret(), std::nullopt);
    EXPECT_EQ(auth::stored_for(cache, origin), std::nullopt);
    EXPECT_TRUE(auth::delete_stored(cache).has_value());
    EXPECT_THAT(auth_lines(capture_), IsEmpty());
}

TEST_F(DesktopStore, AnUnserialisableSaveStillServesThisRun) {
    auto cache = fresh_cache();
    const auth::StoredCreds odd{"t", origin, "bad\xff"};
    ASSERT_TRUE(auth::write_stored(cache, odd).has_value());
    EXPECT_EQ(auth::stored_for(cache, origin), odd);
    EXPECT_EQ(keychain_secret(), std::nullopt);
    const auto lines = auth_lines(capture_);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], StartsWith("auth: could not serialize credentials: "));
}

TEST_F(DesktopStore, TheFirstReadCanRunOnTheBlockingPool) {
    ASSERT_TRUE(sys::keychain::store(entry, *auth::stored_form(alice)).has_value());
    rt::Runtime runtime{{.workers = 1, .blocking_threads = 1}};
    auto cache = fresh_cache();
    EXPECT_EQ(support::run_task(runtime, auth::stored_for_blocking(runtime, cache, origin)), alice);
    ASSERT_TRUE(sys::keychain::remove(entry).has_value());
    EXPECT_EQ(support::run_task(runtime, auth::stored_for_blocking(runtime, cache, origin)), alice);
    EXPECT_EQ(support::run_task(runtime, auth::stored_for_blocking(runtime, cache, "https://other.test")),
              std::nullopt);
}

// The keyring locks after the person signed in (its idle timeout, or by
// hand). Each call is answered at once, since the daemon cannot show an
// unlock prompt here: a new sign-in serves this run, the next start's
// restore finds nothing and waits for a sign-in, and a sign-out says the
// saved sign-in may come back instead of reporting it gone.
TEST_F(DesktopStore, ALockedKeyringAnswersAtOnceAndASignOutSaysTheSavedSignInStays) {
    auto& keyring = keyring_environment.keyring();
    rt::Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "locked"}};
    const auto deps = [&runtime] {
        return auth::AuthDeps{.runtime = &runtime, .store = [] { return auth::CredsStore::keychain; }};
    };
    auth::AuthState state{origin, deps()};
    const auto package = [](const char* refresh_token) {
        return nlohmann::ordered_json{{"access_token", "at"}, {"refresh_token", refresh_token},
                                      {"user", {{"email", "alice@example.com"}}}};
    };
    // A blocking call given a bound, as run_task gives the tasks one: a call
    // that waited on the keyring fails here rather than holding the test.
    const auto within = [](auto call) {
        auto answer = std::async(std::launch::async, std::move(call));
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answer.get();
    };
    ASSERT_TRUE(auth::keep_token_package(state, package("rt-alice")).has_value());
    ASSERT_EQ(keychain_secret(), auth::stored_form(alice));
    capture_.clear();

    keyring.lock();
    EXPECT_TRUE(within([&] { return auth::keep_token_package(state, package("rt-rotated")); }).has_value());
    EXPECT_EQ(state.current_token(), "at");
    // The next start's restore reads nothing and goes on to wait for a sign-in.
    auth::AuthState next_start{origin, deps()};
    support::run_task(runtime, auth::restore(next_start, {.watch_after = std::chrono::minutes(10)}));
    EXPECT_EQ(next_start.current_token(), std::nullopt);
    const auto signed_out = support::run_task(runtime, auth::sign_out(state));
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(auth::to_message(signed_out.error()),
              "My Corvane could not remove your saved sign-in from the keychain. Try signing out again.");
    EXPECT_EQ(state.current_token(), std::nullopt);
    EXPECT_THAT(auth_lines(capture_),
                ElementsAre("auth: credential store write failed: Cannot create an item in a locked collection",
                            "auth: restoring session from keychain…",
                            "auth: no usable stored session (keychain empty, read denied, or another origin's "
                            "credentials) — waiting for sign-in",
                            "auth: credential store delete failed: the item is in a locked collection"));

    // What the sign-out said: the first sign-in is still saved, and signing
    // out again once the keyring is open removes it.
    keyring.unlock();
    EXPECT_EQ(keychain_secret(), auth::stored_form(alice));
    EXPECT_TRUE(support::run_task(runtime, auth::sign_out(state)).has_value());
    EXPECT_EQ(keychain_secret(), std::nullopt);
}

TEST(CredsCache, AReadOvertakenByASaveOrDeleteIsDropped) {
    auth::CredsCache cache{[] { return auth::CredsStore::file; }};
    const auto before = cache.seen();
    EXPECT_EQ(before.slot, auth::CredsCache::Slot::unread);

    cache.clear();  // a sign-out finished while the read ran
    EXPECT_EQ(cache.finish_read(before.changes, alice), std::nullopt);
    EXPECT_EQ(cache.seen().slot, auth::CredsCache::Slot::empty);

    const auto second = cache.seen();
    cache.hold(alice);  // a sign-in finished while the read ran
    EXPECT_EQ(cache.finish_read(second.changes, std::nullopt), alice);

    const auto third = cache.seen();
    const auth::StoredCreds bob{"rt-bob", origin, ""};
    EXPECT_EQ(cache.finish_read(third.changes, bob), bob);
    EXPECT_EQ(cache.seen().changes, third.changes + 1);
}

// Headless: the private file under a temporary configuration home.
class FileStore : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
        env_.set("HOME", home_.path().string());
        capture_.clear();
    }

    [[nodiscard]] std::filesystem::path folder() const { return home_ / "config/my-corvane"; }
    [[nodiscard]] std::filesystem::path file() const { return folder() / "credentials.json"; }

    support::TempDir home_{"corvane-creds"};
    support::ScopedEnv env_;
    auth::CredsCache cache_{[] { return auth::CredsStore::file; }};
    support::LogCapture& capture_ = support::LogCapture::install();
};

TEST_F(FileStore, SaveWritesThePrivateFileByteForByte) {
    std::filesystem::create_directories(folder());
    std::filesystem::permissions(folder(), std::filesystem::perms{0755});

    ASSERT_TRUE(auth::write_stored(cache_, alice).has_value());
    EXPECT_EQ(support::read_file(file()),
              R"({"refresh_token":"rt-alice","api_base":"https://api.corvane.test","email":"alice@example.com"})");
    EXPECT_EQ(mode_of(folder()), 0700);
    EXPECT_EQ(mode_of(file()), 0600);
    EXPECT_FALSE(std::filesystem::exists(folder() / "credentials.json.tmp"));

    auth::CredsCache next_run{[] { return auth::CredsStore::file; }};
    EXPECT_EQ(auth::stored_for(next_run, origin), alice);
    EXPECT_THAT(auth_lines(capture_), IsEmpty());
}

TEST_F(FileStore, ThePathFollowsTheEnvironment) {
    const std::string home = home_.path().string();
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::filesystem::path> path;
    };
    const Case cases[] = {
        {home + "/x", home, home_ / "x/my-corvane/credentials.json"},
        {"relative/x", home, home_ / ".config/my-corvane/credentials.json"},
        {"", home, home_ / ".config/my-corvane/credentials.json"},
        {std::nullopt, home, home_ / ".config/my-corvane/credentials.json"},
        {"relative/x", std::nullopt, std::nullopt},
        {std::nullopt, "relative-home", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        support::ScopedEnv env;
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(auth::credentials_file_now(), c.path) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

TEST_F(FileStore, WithoutAPathSavingFailsAndDeletingSucceeds) {
    env_.set("XDG_CONFIG_HOME", "relative");
    env_.set("HOME", std::nullopt);
    const auto saved = auth::write_stored(cache_, alice);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(auth::to_message(saved.error()),
              "My Corvane could not save your sign-in to its private file. Try signing in again.");
    EXPECT_EQ(auth::read_stored(auth::CredsStore::file), std::nullopt);
    EXPECT_TRUE(auth::delete_stored(cache_).has_value());
    EXPECT_THAT(auth_lines(capture_), IsEmpty());
}

TEST_F(FileStore, AFailedWriteIsReportedAndLeavesTheCacheAsItWas) {
    ASSERT_TRUE(auth::write_stored(cache_, alice).has_value());
    // A file where the folder belongs: even root cannot write below it.
    std::filesystem::remove_all(folder());
    support::write_file(folder(), "not a folder");

    const auto saved = auth::write_stored(cache_, {"rt-new", origin, ""});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), auth::StoredError::file_not_saved);
    const auto lines = auth_lines(capture_);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], StartsWith("auth: credential file write failed: "));
    EXPECT_EQ(auth::stored_for(cache_, origin), alice);

    // Not serialisable: the same message, nothing logged.
    std::filesystem::remove(folder());
    EXPECT_EQ(auth::write_stored(cache_, {"t", origin, "bad\xff"}), std::unexpected(auth::StoredError::file_not_saved));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_THAT(auth_lines(capture_), IsEmpty());
}

TEST_F(FileStore, DeleteRemovesTheFileAndAFailureIsReported) {
    ASSERT_TRUE(auth::write_stored(cache_, alice).has_value());
    ASSERT_TRUE(auth::delete_stored(cache_).has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(auth::delete_stored(cache_).has_value()) << "a missing file counts as removed";
    EXPECT_THAT(auth_lines(capture_), IsEmpty());

    // A folder in the file's place cannot be unlinked, even by root.
    std::filesystem::create_directories(file() / "inside");
    auth::CredsCache cache{[] { return auth::CredsStore::file; }};
    cache.hold(alice);
    const auto deleted = auth::delete_stored(cache);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(auth::to_message(deleted.error()),
              "My Corvane could not remove its saved sign-in file. Try signing out again.");
    const auto lines = auth_lines(capture_);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], StartsWith("auth: credential file delete failed: "));
    EXPECT_EQ(auth::stored_for(cache, origin), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(FileStore, AnotherOriginsFileAndADamagedFileAreNotUsed) {
    std::filesystem::create_directories(folder());
    const std::string staging = R"({"refresh_token":"t","api_base":"https://staging.corvane.test","email":""})";
    support::write_file(file(), staging);
    EXPECT_EQ(auth::stored_for(cache_, origin), std::nullopt);
    EXPECT_THAT(auth_lines(capture_),
                ElementsAre("auth: keychain credentials belong to https://staging.corvane.test (running against "
                            "https://api.corvane.test); ignoring"));
    EXPECT_EQ(support::read_file(file()), staging);

    support::write_file(file(), R"({"refresh_token":"t","api_base":"https://api.corvane.test"})");
    auth::CredsCache next_run{[] { return auth::CredsStore::file; }};
    EXPECT_EQ(auth::stored_for(next_run, origin), std::nullopt);
    EXPECT_THAT(auth_lines(capture_), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(folder() / "credentials.json.unreadable"));
}

}  // namespace
}  // namespace corvane
