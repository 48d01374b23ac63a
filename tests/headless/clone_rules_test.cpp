// The rules of repository copies on real folders and git repositories: the
// copies record, names and destinations, git's output, the copies in flight.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/connection/process/process.h"
#include "auth/state.h"
#include "headless/clone/flight/flight.h"
#include "headless/clone/names.h"
#include "headless/clone/output.h"
#include "headless/clone/registry.h"
#include "headless/clone/runner.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::headless::clone {
namespace {

namespace fs = std::filesystem;

const Repository repo_r{.owner = "o", .name = "r"};

// Tests vary the user and the origin, which together tell one sign-in's entries from another's.
// Token and generation stay fixed.
auth::AuthContext context_of(std::uint64_t user, std::string origin = "https://api.example") {
    return auth::AuthContext{.user_id = user, .api_base = std::move(origin), .token = "t", .generation = 1};
}

// ---- the copies record

TEST(CopiesRecord, ReadsOnlyTheWholeShape) {
    // A missing "copies" key reads as an empty record, while "copies":null is refused further
    // down.
    EXPECT_EQ(Registry::parse("{}").value().copies.size(), 0u);
    EXPECT_EQ(Registry::parse(R"({"copies":[]})").value().copies.size(), 0u);
    // The unknown keys x and y are skipped, so extra fields do not make a record unreadable.
    const auto one = Registry::parse(R"({"copies":[{"origin":"o","owner":7,"repository":"a/b","path":"/p","x":1}],"y":2})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->copies, (std::vector<Entry>{{.origin = "o", .owner = 7, .repository = "a/b", .path = "/p"}}));
    // One bad entry refuses the whole text. Owners must be plain unsigned integers: "7", -7, 7.5
    // and even -0 fail. A doubled "copies" key, text after the object, another top-level type and
    // empty input fail as well.
    for (const auto* bad : {R"({"copies":[{"origin":"o","owner":"7","repository":"a/b","path":"/p"}]})",
                            R"({"copies":[{"origin":"o","owner":7,"repository":"a/b"}]})",
                            R"({"copies":[{"origin":"o","owner":-7,"repository":"a/b","path":"/p"}]})",
                            R"({"copies":[{"origin":"o","owner":7.5,"repository":"a/b","path":"/p"}]})",
                            R"({"copies":[{"origin":"o","owner":-0,"repository":"a/b","path":"/p"}]})",
                            R"({"copies":null})",
                            R"({"copies":[],"copies":[]})", R"({"copies":[]} x)", R"({"copies":{}})", "[]", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Registry::parse(bad));
    }
}

TEST(CopiesRecord, RecordsReplaceMoveAndPrune) {
    support::TempDir dir;
    // The "headless" folder does not exist yet, so the first record_at has to create it.
    const auto file = dir / "headless" / "repositories.json";
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "gone");
    record_at(file, context_of(7), repo_r, dir / "a");
    record_at(file, context_of(7), Repository{.owner = "o", .name = "s"}, dir / "gone");
    // Same repository and folder as the first entry but another user; the next line changes the
    // origin instead. Both must stand beside the first entry and not replace it.
    record_at(file, context_of(8), repo_r, dir / "a");
    record_at(file, context_of(7, "https://other.example"), repo_r, dir / "a");
    // The same sign-in and repository again: the older entry goes, the new
    // one comes last, even in another folder.
    fs::remove(dir / "gone");
    // This write also drops the entry of o/s, whose folder has just been deleted. Of five records
    // three remain: user 8, the other origin, then this one.
    record_at(file, context_of(7), repo_r, dir / "b");

    const auto bytes = support::read_file(file);
    // Compared byte for byte, so key order and the lack of spaces are part of the format. Doubled
    // braces are fmt's escape for a single one, and {0} is the temporary folder.
    EXPECT_EQ(bytes, fmt::format(R"({{"copies":[)"
                                 R"({{"origin":"https://api.example","owner":8,"repository":"o/r","path":"{0}/a"}},)"
                                 R"({{"origin":"https://other.example","owner":7,"repository":"o/r","path":"{0}/a"}},)"
                                 R"({{"origin":"https://api.example","owner":7,"repository":"o/r","path":"{0}/b"}}]}})",
                                 dir.path().string()));
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask strips the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto registry = Registry::load(file);
    // The entries of user 8 and of the other origin are filtered out, although they name the same
    // repository.
    EXPECT_EQ(registry.held("https://api.example", 7),
              (std::vector<Entry>{{.origin = "https://api.example", .owner = 7, .repository = "o/r", .path = dir / "b"}}));
    fs::remove(dir / "b");
    // The entry is still in the file, but a folder that is gone from disk is not reported as held.
    EXPECT_TRUE(Registry::load(file).held("https://api.example", 7).empty());
    EXPECT_EQ(support::read_file(file), bytes);  // held changes nothing

    // No user id: nothing recorded.
    auto anonymous = context_of(7);
    anonymous.user_id.reset();
    record_at(file, anonymous, repo_r, dir / "a");
    EXPECT_EQ(support::read_file(file), bytes);
}

TEST(CopiesRecord, AnUnreadableFileIsKeptAndAPathThatIsNotUtf8IsNotRecorded) {
    auto& logs = support::LogCapture::install();
    support::TempDir dir;
    const auto file = dir / "repositories.json";
    fs::create_directories(dir / "a");
    // Valid JSON whose owner is a string, so the parser refuses it although the text itself is
    // well formed.
    support::write_file(file, R"({"copies":[{"origin":"o","owner":"7"}]})");
    record_at(file, context_of(7), repo_r, dir / "a");
    // The old bytes are kept under the .unreadable name and a new record is started, which then
    // holds just the entry being written.
    EXPECT_EQ(support::read_file(dir / "repositories.json.unreadable"), R"({"copies":[{"origin":"o","owner":"7"}]})");
    EXPECT_EQ(Registry::load(file).copies.size(), 1u);

    // Drops what the first half of the test logged, so the message check at the end sees the
    // second record_at alone.
    logs.clear();
    const auto before = support::read_file(file);
    // The bytes ff and fe occur in no valid UTF-8 text, yet Linux accepts them in a file name.
    // JSON text is UTF-8, so such a path cannot be written to the record as it is.
    const fs::path odd = dir / std::string{"\xff\xfe"};
    fs::create_directories(odd);
    record_at(file, context_of(7), Repository{.owner = "o", .name = "s"}, odd);
    EXPECT_EQ(support::read_file(file), before);
    EXPECT_EQ(logs.take_messages(),
              std::vector<std::string>{"headless copy: the copies record could not be saved: the folder's path is not UTF-8"});
}

TEST(CopiesRecord, RecordsAtTheSameMomentAreAllKept) {
    support::TempDir dir;
    const auto file = dir / "repositories.json";
    fs::create_directories(dir / "a");
    std::vector<std::thread> writers;
    // Each writer reads the record, adds one entry and writes it back. If two of them overlapped,
    // the later write would lose the earlier entry and the count would fall below 8.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            // The number is captured by value because the loop changes it while the threads run.
            // Eight different names keep the entries from replacing one another, and the folder
            // exists, so none is pruned.
            record_at(file, context_of(7), Repository{.owner = "o", .name = fmt::format("r{}", i)}, dir / "a");
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(Registry::load(file).copies.size(), 8u);
}

// ---- names and destinations

TEST(CopyNames, KeysDestinationsAndRemotes) {
    EXPECT_EQ(key_of(repo_r), "o/r");
    // A pure path calculation: /home/me need not exist.
    EXPECT_EQ(dest("/home/me", repo_r), fs::path{"/home/me/corvane-repos/o/r"});
    // The ssh form, the .git ending and letter case make no difference. The names must match in
    // full, so o/rr is not o/r, and the host must be github.com.
    EXPECT_TRUE(same_repository("git@github.com:O/R.git", repo_r));
    EXPECT_TRUE(same_repository("https://github.com/o/r", repo_r));
    EXPECT_FALSE(same_repository("https://github.com/o/rr", repo_r));
    EXPECT_FALSE(same_repository("https://gitlab.com/o/r", repo_r));
}

// A home folder with a guarded data folder inside it, for the checks on where a copy may be
// placed.
class Landing : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(data);
    }
    support::TempDir root;
    // These members are initialized in the order they are declared, each from one above it. Moving
    // root or data down would build paths from objects that do not exist yet.
    fs::path home = root / "home";
    fs::path data = root / "home" / "data";
    std::vector<fs::path> guarded{data};
};

TEST_F(Landing, EnsureDirCreatesOneFolderAndChecksIt) {
    const auto made = ensure_dir(home / "a", home, guarded);
    // The result is the resolved path, so the expectation is resolved too; the temporary folder
    // may itself lie behind a link.
    EXPECT_EQ(made.value(), fs::canonical(home / "a"));
    EXPECT_EQ(ensure_dir(home / "x" / "y", home, guarded).error(), "copy_failed");  // parents are not made
    EXPECT_EQ(ensure_dir(root / "out", home, guarded).error(), "outside_home");
    // The path is inside home, but the guarded folder covers everything below it too.
    EXPECT_EQ(ensure_dir(data / "in", home, guarded).error(), "app_data");
    EXPECT_EQ(ensure_dir(home, home, guarded).error(), "copy_failed");  // home_itself
    support::write_file(home / "file", "x");
    EXPECT_EQ(ensure_dir(home / "file", home, guarded).error(), "copy_failed");  // not_a_directory
    // "away" sits in home but leads to root, home's parent. So away/z looks as if it were inside
    // and resolves to root/z, which is outside: the check has to work on resolved paths.
    fs::create_directory_symlink(root.path(), home / "away");
    EXPECT_EQ(ensure_dir(home / "away" / "z", home, guarded).error(), "outside_home");
}

TEST_F(Landing, ThePlan) {
    const auto canonical_home = fs::canonical(home);
    const auto owner = canonical_home / "corvane-repos" / "o";
    // Planning also creates corvane-repos/o: the link made below needs that folder, and nothing
    // else in this test makes it. The order, 17, becomes the end of the partial name.
    EXPECT_EQ(plan(home, guarded, repo_r, 17),
              (Plan{Fresh{.partial = owner / ".r.partial-17", .dest = owner / "r"}}));

    support::GitRepo repo;
    repo.commit("one");
    repo.must(repo.path(), {"remote", "add", "origin", "git@github.com:o/r.git"});
    // The link's target has the right origin, so being a link is the one reason left to refuse it.
    fs::create_directory_symlink(repo.path(), owner / "r");
    EXPECT_EQ(plan(home, guarded, repo_r, 17), Plan{std::string_view{"folder_taken"}});  // a link, even to it
    fs::remove(owner / "r");
    fs::copy(repo.path(), owner / "r", fs::copy_options::recursive);
    // A real folder whose origin names the repository is reused; the next steps change one thing
    // at a time and lose that.
    EXPECT_EQ(plan(home, guarded, repo_r, 17), Plan{Existing{.folder = owner / "r"}});
    repo.must(owner / "r", {"remote", "set-url", "origin", "git@github.com:o/other.git"});
    EXPECT_EQ(plan(home, guarded, repo_r, 17), Plan{std::string_view{"folder_taken"}});
    fs::remove_all(owner / "r");
    fs::create_directory(owner / "r");
    EXPECT_EQ(plan(home, guarded, repo_r, 17), Plan{std::string_view{"folder_taken"}});  // no origin
    fs::remove_all(owner / "r");
    support::write_file(owner / "r", "x");
    EXPECT_EQ(plan(home, guarded, repo_r, 17), Plan{std::string_view{"folder_taken"}});

    // The destination still holds the file from the step above, which alone gives folder_taken.
    // app_data shows that the guard is checked before the destination.
    EXPECT_EQ(plan(home, {data, home / "corvane-repos"}, repo_r, 17), Plan{std::string_view{"app_data"}});
}

TEST_F(Landing, PartialFolders) {
    const auto parent = home / "p";
    // Two of these qualify, 17 and 22. The others have no number, a letter after the digits, or
    // belong to a repository named "rr".
    for (const auto* name : {".r.partial-17", ".r.partial-", ".r.partial-1a", ".rr.partial-3", ".r.partial-22"})
        fs::create_directories(parent / name);
    // The file and the link carry matching names, so what they are has to rule them out:
    // stale_partials lists real directories.
    support::write_file(parent / ".r.partial-4", "x");
    fs::create_directory_symlink(parent / ".r.partial-17", parent / ".r.partial-5");
    auto found = stale_partials(parent, "r");
    // Directory listings come in no fixed order.
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<fs::path>{parent / ".r.partial-17", parent / ".r.partial-22"}));
    // A missing parent folder means an empty list, not an error, as on the first copy for an
    // owner.
    EXPECT_TRUE(stale_partials(home / "missing", "r").empty());

    support::write_file(parent / ".r.partial-17" / "inside", "x");
    // The link leads to .r.partial-17. Following it would delete that folder's contents.
    remove_partial(parent / ".r.partial-5");  // a link stays
    EXPECT_TRUE(fs::is_symlink(parent / ".r.partial-5"));
    remove_partial(parent / ".r.partial-17");
    EXPECT_FALSE(fs::exists(parent / ".r.partial-17"));
    fs::create_directories(parent / "plain");
    remove_partial(parent / "plain");  // not a partial name
    EXPECT_TRUE(fs::exists(parent / "plain"));
    remove_partial(parent / ".r.partial-4");  // a file stays
    EXPECT_TRUE(fs::exists(parent / ".r.partial-4"));
}

// ---- git's output

TEST(CopyOutput, Progress) {
    // Blanks and tabs may stand before the number, and the % must follow it directly. Values above
    // 100 are refused: 250 would fit in a uint8_t, while 1000 would wrap to 232. Just the first
    // "Receiving objects:" counts, so a second one neither replaces its value nor rescues a line
    // where it has none.
    const struct {
        std::string_view line;
        std::optional<std::uint8_t> want;
    } cases[] = {
        {"Receiving objects:  45% (45/100)", 45},
        {"remote: Counting objects: 100% (3/3), done.", std::nullopt},
        {"Receiving objects: \t100% (9/9), done.", 100},
        {"Receiving objects:  45 % (45/100)", std::nullopt},
        {"Receiving objects:  250% (1/1)", std::nullopt},
        {"Receiving objects:  1000%", std::nullopt},
        {"Receiving objects:  0%", 0},
        {"Receiving objects:  7", std::nullopt},
        {"Receiving objects: x 7%", std::nullopt},
        {"Receiving objects: Receiving objects: 5%", std::nullopt},
        {"before Receiving objects: 12% after Receiving objects: 99%", 12},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(progress(c.line), c.want);
    }
}

TEST(CopyOutput, FailureWords) {
    // Order matters where several patterns match: "unable to access" alone means network, but with
    // a 403 in the same line it means the repository is not readable. Matching ignores letter
    // case, and a tail with invalid bytes or no text falls through to copy_failed.
    const struct {
        std::string_view tail;
        std::string_view want;
    } cases[] = {
        {"fatal: write error: No space left on device", "no_space"},
        {"error: Disk quota exceeded", "no_space"},
        {"remote: Repository not found.\nfatal: repository 'x' not found", "repository_not_readable"},
        {"fatal: Authentication failed for 'x'", "repository_not_readable"},
        {"fatal: could not read Username for 'https://github.com'", "repository_not_readable"},
        {"fatal: unable to access 'x': The requested URL returned error: 403", "repository_not_readable"},
        {"fatal: The requested URL returned error: 404", "repository_not_readable"},
        {"fatal: unable to access 'x': COULD NOT RESOLVE HOST: github.com", "network"},
        {"fatal: unable to access 'x': whatever", "network"},
        {"Connection timed out", "network"},
        {"Failed to connect to github.com", "network"},
        {"Connection reset by peer", "network"},
        {"fetch-pack: unexpected disconnect\nfatal: early EOF", "network"},
        {"fatal: something else \xff", "copy_failed"},
        {"", "copy_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(failure_word(c.tail), c.want);
    }
}

TEST(CopyOutput, OneReportPerTenthAndBoundedKeeping) {
    std::vector<int> reports;
    ErrorReader reader{[&](std::uint8_t p) { reports.push_back(p); }};
    // Git ends its progress updates with a carriage return, so that counts as a line end. 9 is
    // still in the first tenth and is not reported, 10 opens the next, and 11 lies in the same
    // tenth as 10.
    reader.feed("Receiving objects:   9% (9/100)\rReceiving objects:  10% (10/100)\rReceiving objects:  11% (11/100)\r");
    EXPECT_EQ(reports, std::vector<int>{10});
    // A line longer than 512 bytes is read on its first 512.
    reader.feed("Receiving objects:  35%" + std::string(1000, ' ') + "\n");
    // The zeros fill the first 512 bytes, so the part that is read has no % and yields nothing.
    reader.feed("Receiving objects:  " + std::string(600, '0') + "5%\n");
    // 35 skips two tenths and still gives one report, with the exact value and not a rounded one.
    EXPECT_EQ(reports, (std::vector<int>{10, 35}));
    reader.feed("Receiving objects:  100% (100/100), done.\n");
    EXPECT_EQ(reports, (std::vector<int>{10, 35, 100}));
    reader.feed("Receiving objects:  50%\n");  // never backwards
    EXPECT_EQ(reports.size(), 3u);

    // A reader without a callback still keeps the tail.
    ErrorReader tail{nullptr};
    tail.feed("fatal: repository not found\n");
    tail.feed(std::string(5000, 'x'));
    // The tail is the last 4096 bytes, including a line that has not ended. The 5000 x's push the
    // earlier message out, so it can no longer decide the failure word.
    EXPECT_EQ(tail.tail(), std::string(4096, 'x'));
    EXPECT_EQ(failure_word(tail.tail()), "copy_failed");
}

// Owns both ends. Each can be moved out or closed on its own, which the drain test relies on.
struct Pipe {
    agents::process::UniqueFd read;
    agents::process::UniqueFd write;
};
Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps children of this process from inheriting the ends; a write end held
    // elsewhere would hide the end of the stream. It throws because gtest's ASSERT macros work
    // only in functions returning void.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    return Pipe{agents::process::UniqueFd{fds[0]}, agents::process::UniqueFd{fds[1]}};
}

TEST(CopyOutput, DrainReadsBothStreamsToTheirEndsOrTheDeadline) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    {
        auto out = make_pipe();
        auto err = make_pipe();
        std::vector<int> reports;
        // The noise is larger than a Linux pipe's usual 64 KiB, so this write blocks until someone
        // reads, which is why it has its own thread. Stderr is written afterwards: a drain that
        // read stderr to its end first would wait until its deadline.
        std::thread writer{[&] {
            const std::string noise(100000, 'o');
            static_cast<void>(::write(out.write.get(), noise.data(), noise.size()));
            const std::string said = "Receiving objects:  20%\rReceiving objects:  30%\nfatal: early EOF\n";
            static_cast<void>(::write(err.write.get(), said.data(), said.size()));
            // Closing the write ends is what lets the drain see the end of both streams and return
            // well before its 20 seconds.
            out.write = {};
            err.write = {};
        }};
        auto drained = support::run_task(runtime,
                                         drain(std::move(out.read), std::move(err.read),
                                               std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                               [&](std::uint8_t p) { reports.push_back(p); }));
        writer.join();
        EXPECT_FALSE(drained.timed_out);
        EXPECT_EQ(failure_word(drained.tail), "network");
        EXPECT_EQ(reports, (std::vector<int>{20, 30}));
    }
    {
        // Here the write ends stay open and silent, so no end of stream can come and the deadline
        // must finish the drain.
        auto out = make_pipe();
        auto err = make_pipe();
        const auto started = std::chrono::steady_clock::now();
        auto drained = support::run_task(runtime, drain(std::move(out.read), std::move(err.read),
                                                        started + std::chrono::milliseconds(300), nullptr));
        EXPECT_TRUE(drained.timed_out);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    }
    runtime.shutdown();
}

// ---- the runner's fixed parts

TEST(CopyRunner, ArgumentsAndEnvironment) {
    // The list ends in "--", so the URL and folder that follow cannot be read as options. The
    // helper text is passed through unchanged after the empty one.
    EXPECT_EQ(clone_args("!'/bin/gh' auth git-credential"),
              (std::vector<std::string>{"clone", "-c", "credential.https://github.com.helper=", "-c",
                                        "credential.https://github.com.helper=!'/bin/gh' auth git-credential",
                                        "--filter=blob:none", "--no-recurse-submodules", "--progress", "--"}));
    EXPECT_EQ(clone_url(repo_r), "https://github.com/o/r.git");
    // The given variables stay and three are added. With GIT_TERMINAL_PROMPT at 0 git fails
    // instead of waiting for a user name nobody can type, and that failure is one the words above
    // recognize.
    EXPECT_EQ(git_env({{"HOME", "/h"}}), (github::Env{{"HOME", "/h"},
                                                       {"GIT_TERMINAL_PROMPT", "0"},
                                                       {"GIT_LFS_SKIP_SMUDGE", "1"},
                                                       {"GCM_INTERACTIVE", "never"}}));
    EXPECT_EQ(copy_limit, std::chrono::seconds(3600));
}

// ---- the copies in flight

agents::process::OwnedChild sleeper() {
    // Sleeps far longer than a test takes, so a child found dead was killed and did not simply
    // finish.
    agents::process::Command command{.program = "/bin/sleep", .args = {"300"}};
    auto child = agents::process::platform::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

// Gone or a zombie once SIGKILL has done its work; the test still holds
// the child, so nobody has reaped it.
bool ended(pid_t pid) {
    // Polled, because a signal's effect is not immediate. Signal 0 delivers nothing and just asks
    // whether the pid exists.
    return support::wait_until([&] {
        if (::kill(pid, 0) != 0) return true;
        const auto stat = support::read_file(fmt::format("/proc/{}/stat", pid));
        // The state letter follows the command name, which the kernel puts in parentheses.
        // Including the closing one keeps a Z within the name from matching.
        return stat.find(") Z ") != std::string::npos;
    });
}

class InFlightTable : public ::testing::Test {
protected:
    // The table is shared by the whole process. Clearing it here keeps one test's records out of
    // the next and kills sleepers that are still listed.
    void TearDown() override { cancel(); }
    // Without a tree the record stands for a copy that has no process to kill.
    void put(std::string key, std::string origin, std::uint64_t user, std::uint64_t order,
             std::optional<agents::process::ProcessTree> tree = std::nullopt) {
        in_flight().with([&](FlightMap& map) {
            map[key] = InFlight{.api_base = std::move(origin), .user_id = user, .auth_generation = 1, .dest = "/d",
                                .order = order, .tree = std::move(tree)};
        });
    }
    std::vector<std::string> keys() {
        return in_flight().with([](FlightMap& map) {
            std::vector<std::string> out;
            // The generation is joined to the key, so one comparison shows both which copies
            // stayed and whether they moved to the new sign-in.
            for (const auto& [key, record] : map) out.push_back(key + "@" + std::to_string(record.auth_generation));
            return out;
        });
    }
};

TEST_F(InFlightTable, PercentOnlyForTheOwningOrder) {
    put("o/r", "https://a", 7, 3);
    EXPECT_TRUE(set_percent("o/r", 3, 40));
    // Same key, other order: a late report from another copy of the repository must not overwrite
    // this one's. The value stays 40.
    EXPECT_FALSE(set_percent("o/r", 4, 50));
    EXPECT_FALSE(set_percent("o/s", 3, 50));
    EXPECT_EQ(in_flight().with([](FlightMap& map) { return map.at("o/r").percent; }), std::optional<std::uint8_t>{40});
}

TEST_F(InFlightTable, ASignInChangeStopsOnlyOtherSignIns) {
    auto mine = sleeper();
    auto theirs = sleeper();
    auto elsewhere = sleeper();
    // One record matches the sign-in that is kept; the other two differ from it in one field each,
    // the user and then the origin. Both fields must match for a copy to go on.
    put("o/a", "https://a", 7, 1, mine.tree());
    put("o/b", "https://a", 8, 2, theirs.tree());
    put("o/c", "https://b", 7, 3, elsewhere.tree());
    // A refresh of user 7 at https://a: its copy moves to generation 5.
    EXPECT_EQ(keep_only(Owner{.api_base = "https://a", .user_id = 7, .generation = 5}), 2u);
    EXPECT_EQ(keys(), std::vector<std::string>{"o/a@5"});
    EXPECT_TRUE(ended(theirs.tree().group()));
    EXPECT_TRUE(ended(elsewhere.tree().group()));
    // The kept copy's process must survive, not just its record.
    EXPECT_TRUE(mine.tree().is_alive().value());
    // Signed out: everything goes.
    EXPECT_EQ(keep_only(std::nullopt), 1u);
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(ended(mine.tree().group()));
}

TEST_F(InFlightTable, CancelKillsEveryGroup) {
    auto one = sleeper();
    auto two = sleeper();
    put("o/a", "https://a", 7, 1, one.tree());
    put("o/b", "https://a", 7, 2, two.tree());
    // No process yet: cancel must drop this record too and not stumble over the missing tree.
    put("o/c", "https://a", 7, 3);
    cancel();
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(ended(one.tree().group()));
    EXPECT_TRUE(ended(two.tree().group()));
}

}  // namespace
}  // namespace corvane::headless::clone
