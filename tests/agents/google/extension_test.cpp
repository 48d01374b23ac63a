// The pinned extension: its download and checks against the fake platform,
// the copies, the names, the switches and the run command.

#include "agents/google/extension.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/google/listing/listing.h"
#include "agents/google/names/names.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/google_account.h"
#include "support/log_capture.h"
#include "support/tasks.h"
#include "text/digest.h"
#include "ua/ua.h"

namespace corvane::agents::google {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view archive_path = "/releases/v0.0.8/linux.google-workspace-extension.tar.gz";

// Names under `folder` that begin with `prefix`.
std::vector<std::string> leftovers(const fs::path& folder, std::string_view prefix) {
    // With the error_code overloads a folder that doesn't exist gives an empty list instead of an
    // exception, which the checks after a refused download rely on.
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it{folder, error}, end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(prefix)) names.push_back(it->path().filename().string());
    return names;
}

// The fake platform serves the archive and records each request, so a test can tell a real
// download from an install that was already there.
class ExtensionInstall : public testing::Test {
protected:
    Release served(std::string bytes, std::string digest = {}) {
        // The digest has to be computed before the bytes are moved into the reply. Leaving it out
        // makes the release match whatever is served.
        if (digest.empty()) digest = text::sha256_hex(bytes);
        platform.reply("GET", std::string{archive_path}, 200, std::move(bytes));
        return Release{.url = platform.url(archive_path), .sha256 = std::move(digest)};
    }
    std::expected<fs::path, std::string> ensure(const Release& release) {
        return support::run_task(runtime, ensure_extension(runtime, data.path(), release), std::chrono::seconds(60));
    }
    std::size_t downloads() const {
        const auto requests = platform.requests();
        return static_cast<std::size_t>(std::ranges::count_if(requests, [](const auto& r) { return r.path() == archive_path; }));
    }
    // Covers the finished folder and both kinds of temporary name: downloads beside `ext` and
    // unpacked trees inside it.
    void expect_nothing_left() const {
        EXPECT_FALSE(fs::exists(ext_dir(data.path())));
        EXPECT_EQ(leftovers(data / "google", ".download-"), std::vector<std::string>{});
        EXPECT_EQ(leftovers(data / "google" / "ext", ".unpack-"), std::vector<std::string>{});
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    support::FakePlatform platform;
    support::TempDir data{"corvane-google-data"};
};

TEST_F(ExtensionInstall, TheArchiveInstallsOnceWithTheProgramsUserAgent) {
    const auto release = served(support::google_release());
    const auto installed = ensure(release);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, data / "google/ext/0.0.8");
    EXPECT_TRUE(copy_present(*installed));
    const auto requests = platform.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), std::string{ua::ua()});
    EXPECT_EQ(leftovers(data / "google", ".download-"), std::vector<std::string>{});

    // Complete: nothing is asked for, whatever the manifest says.
    support::write_file(*installed / "gemini-extension.json", R"({"version":"9.9.9"})");
    // The copy counts as complete by its files being present, not by the version in its manifest,
    // so the changed manifest causes no second request.
    EXPECT_TRUE(ensure(release));
    EXPECT_EQ(platform.requests().size(), 1U);
}

// A manifest alone doesn't make a copy. The whole folder is replaced, not filled in, which is why
// the stray file must disappear as well.
TEST_F(ExtensionInstall, AFolderWithoutItsEntryScriptIsReplaced) {
    const auto dest = ext_dir(data.path());
    fs::create_directories(dest);
    support::write_file(dest / "gemini-extension.json", R"({"version":"0.0.8"})");
    support::write_file(dest / "stale", "x");
    ASSERT_TRUE(ensure(served(support::google_release())));
    EXPECT_TRUE(copy_present(dest));
    EXPECT_FALSE(fs::exists(dest / "stale"));
    EXPECT_EQ(downloads(), 1U);
}

TEST_F(ExtensionInstall, RefusedDownloadsLeaveNothingBehind) {
    auto& capture = support::LogCapture::install();
    const auto good = support::google_release();
    std::string changed = good;
    // Flipping the lowest bit of the middle byte keeps the size the same, so the digest is what
    // gives the change away.
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    struct Case {
        std::string name;
        support::FakeReply reply;
        std::string digest;
        bool logs_digest;
    };
    // Each body is built to fail at one check. The oversized one carries its own correct digest,
    // so its size is what refuses it. An empty digest is replaced below by that of the body, which
    // lets the last three pass the digest check and fail on their contents.
    const Case cases[] = {
        {"not found", {.status = 404}, text::sha256_hex(good), false},
        {"one byte over the limit", {.body = std::string(archive_limit + 1, 'x')},
         text::sha256_hex(std::string(archive_limit + 1, 'x')), false},
        {"one byte changed", {.body = changed}, text::sha256_hex(good), true},
        {"a symbolic link inside", {.body = support::google_release({.symlink = true})}, {}, false},
        {"another version", {.body = support::google_release({.version = "0.0.9"})}, {}, false},
        {"no entry script", {.body = support::google_release({.entry = false})}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages from the case before would otherwise be counted in this one.
        capture.clear();
        platform.reply("GET", std::string{archive_path}, c.reply);
        const Release release{.url = platform.url(archive_path),
                              .sha256 = c.digest.empty() ? text::sha256_hex(c.reply.body) : c.digest};
        EXPECT_EQ(ensure(release), std::unexpected(std::string{"extension_unavailable"}));
        expect_nothing_left();
        const auto messages = capture.take_messages();
        // All refusals return the same word, so the log is where a wrong digest can be told apart.
        // It is written once for the changed archive and not at all for the others.
        EXPECT_EQ(std::ranges::count(messages, std::string{digest_mismatch}), c.logs_digest ? 1 : 0);
    }
}

TEST_F(ExtensionInstall, TwoInstallsAtOnceDownloadOnce) {
    const auto bytes = support::google_release();
    // The delay keeps the first download under way while the second install begins. The second has
    // to wait and then find the finished copy, which leaves one download for two successes.
    platform.reply("GET", std::string{archive_path},
                   support::FakeReply{.body = bytes, .delay = std::chrono::milliseconds(300)});
    const Release release{.url = platform.url(archive_path), .sha256 = text::sha256_hex(bytes)};
    auto first = support::start(runtime, ensure_extension(runtime, data.path(), release));
    auto second = support::start(runtime, ensure_extension(runtime, data.path(), release));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(downloads(), 1U);
}

TEST(ExtensionChecks, Listings) {
    // A line is refused when it starts with a slash or backslash, or when one of its parts is
    // exactly "..", with both characters counting as separators. "..b" is an ordinary name. One
    // bad line refuses the whole listing, as does a listing with no names in it. Line endings may
    // be \n or \r\n.
    const std::pair<std::string_view, bool> cases[] = {
        {"./dist/index.js\n", true},
        {"dist//index.js\n", true},
        {"./\r\n./gemini-extension.json\r\n./dist/index.js\r\n", true},
        {"a/..b/c  \n", true},
        {"/dist/index.js\n", false},
        {"\\dist\n", false},
        {"a/b\n\\x\n", false},
        {"../x\n", false},
        {"dist/../../x\n", false},
        {"dist\\..\\x\n", false},
        {"", false},
        {" \r\n", false},
    };
    for (const auto& [listing, passes] : cases) {
        SCOPED_TRACE(listing);
        const auto refused = check_listing(listing);
        EXPECT_EQ(refused, passes ? std::nullopt : std::optional<std::string>{"extension_unavailable"});
    }
}

TEST(ExtensionChecks, Names) {
    // Names run from 1 to 64 characters; letters, digits, hyphens and underscores pass, and a dot
    // does not. The program's own name is refused in either spelling shown. "corvane_sessions"
    // passes because it has an s where the refused "Corvane_Session_x" has an underscore.
    const std::pair<std::string, bool> servers[] = {
        {"Work-Mail_2", true}, {"corvane_sessions", true}, {"corvane-x", true},       {std::string(64, 'a'), true},
        {"", false},           {std::string(65, 'a'), false}, {"work.mail", false},   {"Corvane", false},
        {"CORVANE", false},    {"Corvane_Session_x", false},
    };
    for (const auto& [name, passes] : servers) EXPECT_EQ(valid_name(name), passes) << name;

    const std::string local = "0123456789abcdef0123456789abcdef";
    const fs::path data = "/data";
    EXPECT_EQ(account_dir(data, local), data / "google/accounts" / local);
    EXPECT_EQ(direct_dir(data, local), data / "google/direct" / local);
    EXPECT_EQ(watch_file(data, local), data / "google/watch" / (local + ".json"));
    // One digit too few, one too many, and the right length with upper-case letters. Each gives no
    // path at all, so a malformed id can't be turned into a folder name.
    for (const auto& bad : std::vector<std::string>{local.substr(1), local + "0", "0123456789ABCDEF0123456789abcdef"}) {
        EXPECT_EQ(account_dir(data, bad), std::nullopt) << bad;
        EXPECT_EQ(direct_dir(data, bad), std::nullopt) << bad;
        EXPECT_EQ(watch_file(data, bad), std::nullopt) << bad;
    }
}

TEST(ExtensionChecks, SwitchLists) {
    const std::vector<std::string_view> all{default_switches.begin(), default_switches.end()};
    EXPECT_EQ(default_switch_list(), fmt::format("{}", fmt::join(all, ",")));
    std::vector<std::string_view> gmail = all;
    // Positions 14 to 20 are the seven Gmail write switches, and removing them from 25 leaves 18.
    // These tests depend on the order of default_switches: an entry added before position 21 means
    // the offsets here must be moved.
    gmail.erase(gmail.begin() + 14, gmail.begin() + 21);
    ASSERT_EQ(gmail.size(), 18U);
    EXPECT_EQ(overrides_on("gmail.write"), fmt::format("{}", fmt::join(gmail, ",")));
    std::vector<std::string_view> calendar = all;
    // Positions 10 to 13, four switches directly before the Gmail group, leaving 21 in the list.
    calendar.erase(calendar.begin() + 10, calendar.begin() + 14);
    EXPECT_EQ(overrides_on("calendar.write"), fmt::format("{}", fmt::join(calendar, ",")));
    // The name must match exactly, with its case and its suffix. An unknown one gives no list,
    // which is different from giving the default list.
    for (const auto none : {"Gmail.write", "chat.write", "gmail", ""}) EXPECT_EQ(overrides_on(none), std::nullopt) << none;
}

TEST(ExtensionCopies, LinksAreSkippedAndAnIncompleteSourceTouchesNothing) {
    support::TempDir root{"corvane-google-copies"};
    fs::create_directories(root / "source/dist");
    support::write_file(root / "source/gemini-extension.json", "{}");
    support::write_file(root / "source/dist/index.js", "");
    // Read and execute for the owner without write is an unusual mode, so finding it on the copy
    // shows that permissions are carried over and not set afresh.
    fs::permissions(root / "source/dist/index.js", fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_symlink("/etc/passwd", root / "source/dist/link");

    ASSERT_TRUE(install_copy(root / "source", root / "parent/copy"));
    EXPECT_TRUE(copy_present(root / "parent/copy"));
    // symlink_status looks at the link itself. A plain exists would follow it and so report on the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "parent/copy/dist/link")));
    EXPECT_EQ(fs::status(root / "parent/copy/dist/index.js").permissions(), fs::perms::owner_read | fs::perms::owner_exec);
    // The copy and the parent folder created for it are open to their owner alone, whatever the
    // modes in the source.
    EXPECT_EQ(fs::status(root / "parent/copy").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / "parent").permissions(), fs::perms::owner_all);

    // Without its entry script the source is incomplete. The refusal comes before the destination
    // is touched, so a file already in the old copy survives.
    fs::remove(root / "source/dist/index.js");
    support::write_file(root / "parent/copy/mine", "kept");
    EXPECT_EQ(install_copy(root / "source", root / "parent/copy"),
              std::unexpected(std::string{"the extension is not installed"}));
    EXPECT_EQ(support::read_file(root / "parent/copy/mine"), "kept");
}

// The environment passed in contains a BROWSER of its own. It is dropped and the fixed value is
// added at the end, so the name appears once.
TEST(ExtensionCommand, AClearedEnvironmentWithTheExtensionsOwnVariables) {
    const auto command =
        direct_command("/opt/node", "/data/google/direct/x",
                       {{"PATH", "/usr/bin"}, {"BROWSER", "firefox"}, {"HOME", "/home/p"}}, "chat.read:off");
    EXPECT_EQ(command.program, "/opt/node");
    EXPECT_EQ(command.args, std::vector<std::string>{"/data/google/direct/x/dist/index.js"});
    EXPECT_EQ(command.cwd, fs::path{"/data/google/direct/x"});
    // Nothing is inherited from this process, so PATH and HOME reach the helper just because they
    // are listed below.
    EXPECT_TRUE(command.clear_env);
    const std::vector<std::pair<std::string, std::string>> env{
        {"PATH", "/usr/bin"},
        {"HOME", "/home/p"},
        {"GEMINI_CLI_WORKSPACE_FORCE_FILE_STORAGE", "true"},
        {"WORKSPACE_FEATURE_OVERRIDES", "chat.read:off"},
        {"BROWSER", "www-browser"},
    };
    // Compares vectors, so the order counts too: the variables handed in keep theirs, and the
    // extension's own follow.
    EXPECT_EQ(command.env, env);
    // Standard input and output are piped because the messages travel over them, while error
    // output is discarded and so needs no reader.
    EXPECT_EQ(command.stdin_mode, process::Stdio::piped);
    EXPECT_EQ(command.stdout_mode, process::Stdio::piped);
    EXPECT_EQ(command.stderr_mode, process::Stdio::null);
}

}  // namespace
}  // namespace corvane::agents::google
