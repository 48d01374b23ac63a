/*
 * Checks atomic writes, retried reads, guarded saves and the two launch-time loaders against real
 * files in temporary folders. FaultyOps passes calls on to the real FileOps but can make one step
 * fail, so a test can stop a write midway and then look at what is left on disk. Saves, loads and
 * their log lines also go through state shared by the whole process, namely the refused paths and
 * the save-failure limiter. Tests therefore work in folders of their own, and the save tests use
 * file names that no other test saves under.
 */
#include "durable/durable.h"

#include "support/core.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace corvane::durable {
namespace {

namespace fs = std::filesystem;

// The real calls, with one step made to fail and the retry pauses recorded
// instead of slept.
class FaultyOps : public FileOps {
public:
    // Each value but none stands for one FileOps call overridden below. There is none for the
    // reading of bytes, so read failures are provoked through open or with a folder in the file's
    // place.
    enum class Step { none, open, fchmod, write, fsync, close, rename, open_dir, fsync_dir, mkdir };

    // Holds a single step, and tests change it between calls on the same object, for instance from
    // rename to none to let a later save succeed.
    Step fail = Step::none;
    // The errno that a refused call leaves behind. With the default EIO a load reports
    // "Input/output error".
    int error = EIO;
    // An empty function matches every path. For a rename it is the target that is tested, not the
    // source.
    std::function<bool(const fs::path&)> only_path;  // limits open and rename faults to matching paths
    // With 0 the size is passed on unchanged.
    std::size_t write_chunk = 0;                     // >0: short writes of this many bytes
    // Counts attempts to open for reading, including those that are then refused.
    int reads = 0;
    int dir_opens = 0;
    std::vector<std::chrono::milliseconds> pauses;

    int open(const fs::path& path, int flags, mode_t mode) override {
        // O_RDONLY is 0 on Linux, so it cannot be tested as a bit; the access mode has to be
        // masked out and compared.
        if ((flags & O_ACCMODE) == O_RDONLY) ++reads;
        return fail == Step::open && matches(path) ? refuse() : FileOps::open(path, flags, mode);
    }
    int fchmod(int fd, mode_t mode) override { return fail == Step::fchmod ? refuse() : FileOps::fchmod(fd, mode); }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        if (fail == Step::write) return refuse();
        // Returns the smaller count that was really written, as a short write does, so the caller
        // has to go on from there. With chunks of 7, 1000 bytes take 142 full writes and a last
        // one of 6.
        return FileOps::write(fd, bytes, write_chunk > 0 ? std::min(size, write_chunk) : size);
    }
    int fsync(int fd) override { return fail == Step::fsync ? refuse() : FileOps::fsync(fd); }
    int close(int fd) override {
        // Closing for real before refusing keeps a test of a failed close from leaking the
        // descriptor.
        const int closed = FileOps::close(fd);  // the descriptor is gone either way, as on Linux
        return fail == Step::close ? refuse() : closed;
    }
    int rename(const fs::path& from, const fs::path& to) override {
        // Testing the target lets a fault pick one rename out of several: a suffix of "state.json"
        // hits the rewrite of the file, ".unreadable" hits the setting aside.
        return fail == Step::rename && matches(to) ? refuse() : FileOps::rename(from, to);
    }
    int open_dir(const fs::path& path) override {
        // Counted before the fault is considered, so 0 proves that the folder was never even
        // tried.
        ++dir_opens;
        return fail == Step::open_dir ? refuse() : FileOps::open_dir(path);
    }
    int fsync_dir(int fd) override { return fail == Step::fsync_dir ? refuse() : FileOps::fsync_dir(fd); }
    int create_directories(const fs::path& path) override {
        return fail == Step::mkdir ? refuse() : FileOps::create_directories(path);
    }
    void pause(std::chrono::milliseconds duration) override { pauses.push_back(duration); }

private:
    bool matches(const fs::path& path) const { return !only_path || only_path(path); }
    // Follows the POSIX convention of errno plus -1, so the code under test builds its error just
    // as it would after a real failure.
    int refuse() const {
        errno = error;
        return -1;
    }
};

mode_t mode_of(const fs::path& path) {
    // The keyword struct is needed because the function stat hides the type of the same name.
    struct ::stat info {};
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed stat the zeroed info gives mode 0, which matches no expected mode.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permissions: a regular file's 0100644 becomes 0644.
    return info.st_mode & 07777;
}

// Restores the process umask when the test ends.
class Umask {
public:
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so without the destructor it would carry over into later tests.
    explicit Umask(mode_t mask) : previous_{::umask(mask)} {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// The validator handed to both loaders. accept comes first because parse throws on bad input: ""
// and "{nope" stop there, while "[1]" is valid JSON and fails only as not being an object.
bool is_json_object(std::string_view bytes) {
    if (!nlohmann::json::accept(bytes)) return false;
    return nlohmann::json::parse(bytes).is_object();
}

TEST(Durable, WithSuffixNamesSiblings) {
    EXPECT_EQ(with_suffix("agents/repos.json", ".tmp"), fs::path{"agents/repos.json.tmp"});
    EXPECT_EQ(with_suffix("/d/x", ".bak"), fs::path{"/d/x.bak"});
    EXPECT_EQ(with_suffix("plain", ".unreadable"), fs::path{"plain.unreadable"});
    // The suffix is appended to the text of the path, so after a trailing slash it becomes a file
    // name inside the folder.
    EXPECT_EQ(with_suffix("agents/", ".tmp"), fs::path{"agents/.tmp"});
    EXPECT_EQ(with_suffix("", ".tmp"), fs::path{".tmp"});
}

TEST(Durable, WriteAtomicReplacesWholeFileWithModes) {
    support::TempDir dir;
    Umask umask{022};
    const auto shared = dir / "shared.json";
    ASSERT_TRUE(write_atomic(shared, R"({"version":1})", Private::no));
    ASSERT_TRUE(write_atomic(shared, R"({"v":2})", Private::no));
    // The second content is shorter, 7 bytes after 13, so an overwrite in place without truncation
    // would leave a tail here.
    EXPECT_EQ(support::read_file(shared), R"({"v":2})");
    EXPECT_EQ(mode_of(shared), 0644u);

    // A private write narrows a leftover ".tmp" that a crash left wider.
    const auto secret = dir / "secret.json";
    support::write_file(with_suffix(secret, ".tmp"), "half");
    ::chmod(with_suffix(secret, ".tmp").c_str(), 0644);
    ASSERT_TRUE(write_atomic(secret, "{}", Private::yes));
    // The mode given to open counts only when open creates the file, so the leftover's 0644 had to
    // be narrowed separately.
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(support::read_file(secret), "{}");
    EXPECT_FALSE(fs::exists(with_suffix(secret, ".tmp")));
}

TEST(Durable, WriteAtomicContinuesShortWrites) {
    support::TempDir dir;
    FaultyOps ops;
    ops.write_chunk = 7;
    const std::string bytes(1000, 'x');
    ASSERT_TRUE(write_atomic(dir / "f", bytes, Private::no, ops));
    EXPECT_EQ(support::read_file(dir / "f"), bytes);
}

// Runs through the steps up to and including the rename. A failure at one of them must report the
// errno, keep the old content and leave no ".tmp" behind.
TEST(Durable, FailedWriteKeepsPreviousFile) {
    using Step = FaultyOps::Step;
    struct Case {
        Step step;
        int error;
        ErrorKind kind;
    };
    // EIO has no kind of its own and comes out as other, so callers that need the exact cause have
    // error_number.
    const Case cases[] = {
        {Step::open, EACCES, ErrorKind::permission_denied},
        {Step::fchmod, EPERM, ErrorKind::permission_denied},
        {Step::write, ENOSPC, ErrorKind::storage_full},
        {Step::fsync, EIO, ErrorKind::other},
        {Step::close, EIO, ErrorKind::other},
        {Step::rename, EXDEV, ErrorKind::crosses_devices},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        support::TempDir dir;
        const auto path = dir / "state.json";
        // Written with the real calls, so only the second write meets the fault.
        ASSERT_TRUE(write_atomic(path, "old", Private::no));
        FaultyOps ops;
        ops.fail = c.step;
        ops.error = c.error;
        const auto written = write_atomic(path, "new", Private::yes, ops);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, c.kind);
        EXPECT_EQ(written.error().error_number, c.error);
        EXPECT_EQ(written.error().text, std::generic_category().message(c.error));
        EXPECT_EQ(support::read_file(path), "old");
        EXPECT_FALSE(fs::exists(with_suffix(path, ".tmp")));
    }
}

// Once the rename is done the new content is in place, even though the write returns an error. A
// caller must not take that error to mean that the old file is still there.
TEST(Durable, FolderFlushFailureIsReportedAfterTheRename) {
    using Step = FaultyOps::Step;
    for (const Step step : {Step::open_dir, Step::fsync_dir}) {
        SCOPED_TRACE(static_cast<int>(step));
        support::TempDir dir;
        const auto path = dir / "state.json";
        support::write_file(path, "old");
        FaultyOps ops;
        ops.fail = step;
        const auto written = write_atomic(path, "new", Private::no, ops);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().error_number, EIO);
        EXPECT_EQ(support::read_file(path), "new");
        EXPECT_FALSE(fs::exists(with_suffix(path, ".tmp")));
    }
}

// A bare name has an empty parent path, so there is no folder to open and flush.
TEST(Durable, BareFileNameSkipsFolderFlush) {
    support::TempDir dir;
    const auto previous = fs::current_path();
    fs::current_path(dir.path());
    FaultyOps ops;
    const auto written = write_atomic("bare.json", "{}", Private::no, ops);
    // The working directory belongs to the process. It goes back before the first ASSERT, which
    // would leave the test early on failure.
    fs::current_path(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(ops.dir_opens, 0);
    EXPECT_EQ(support::read_file(dir / "bare.json"), "{}");
}

// A missing file is an answer and ends the read at once; other errors are tried four times in all.
TEST(Durable, ReadRetriesAllButNotFound) {
    support::TempDir dir;
    FaultyOps ops;
    const auto missing = read(dir / "missing", ops);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(ops.reads, 1);
    EXPECT_TRUE(ops.pauses.empty());

    // Opening a folder read-only succeeds on Linux and the read then fails with EISDIR, so this
    // error arises after the open.
    fs::create_directory(dir / "folder");  // a folder where a file should be
    const auto folder = read(dir / "folder", ops);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::is_a_directory);
    // ops still carries the one attempt from above; the folder adds four.
    EXPECT_EQ(ops.reads, 1 + 4);
    // Pauses lie only between attempts, so four attempts give three of 100 ms. The list was still
    // empty before this read.
    EXPECT_EQ(ops.pauses, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds{100})));

    support::write_file(dir / "f", "bytes");
    const auto good = read(dir / "f", ops);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "bytes");
}

TEST(Durable, ReadRecoversFromTransientError) {
    support::TempDir dir;
    support::write_file(dir / "f", "bytes");
    struct Flaky : FaultyOps {
        int left = 2;
        int open(const fs::path& path, int flags, mode_t mode) override {
            // left goes 2, 1, 0: the first two opens fail and the third goes through, which makes
            // the two pauses checked below.
            if (left-- > 0) {
                errno = EIO;
                return -1;
            }
            return FaultyOps::open(path, flags, mode);
        }
    } ops;
    const auto bytes = read(dir / "f", ops);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "bytes");
    EXPECT_EQ(ops.pauses.size(), 2u);
}

// The comparison works on the text alone, as none of these paths need exist. Doubled slashes, an
// inner "." and a trailing slash make no difference. A ".." is not resolved, a leading "./"
// counts, and so does letter case.
TEST(Durable, SamePathComparesComponents) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"/d/agents/repos.json", "/d//agents///repos.json", true},
        {"/d/agents/repos.json", "/d/./agents/repos.json", true},
        {"/d/agents/", "/d/agents", true},
        {"a/b", "a/b", true},
        {"/d/x/../repos.json", "/d/repos.json", false},
        {"d/repos.json", "/d/repos.json", false},
        {"./repos.json", "repos.json", false},
        {"/d/Repos.json", "/d/repos.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(same_path(c.a, c.b), c.same);
        // The refused list has to agree with same_path. A new list for each case holds c.a alone,
        // so the result depends on this pair only.
        RefusedList list;
        list.add(c.a);
        EXPECT_EQ(list.contains(c.b), c.same);
    }
}

TEST(Durable, SaveCreatesFoldersAndReportsToLimiter) {
    auto& capture = support::LogCapture::install();
    support::TempDir dir;
    const auto path = dir / "deep/er/save-reports.json";
    FaultyOps ops;
    ops.fail = FaultyOps::Step::rename;
    ops.error = EACCES;
    const auto failed = save(path, "{}", Private::no, ops);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::permission_denied);
    // Another error for the same file is silenced too, since the note depends on the name and not
    // on the cause.
    ops.error = EIO;
    EXPECT_FALSE(save(path, "{}", Private::no, ops));  // within the minute: silent
    ops.fail = FaultyOps::Step::none;
    // The first success after a reported failure logs the recovery, the next one nothing. Four
    // saves thus give two lines.
    ASSERT_TRUE(save(path, R"({"a":1})", Private::no, ops));
    ASSERT_TRUE(save(path, R"({"a":2})", Private::no, ops));
    EXPECT_EQ(support::read_file(path), R"({"a":2})");
    EXPECT_EQ(capture.take_messages(), (std::vector<std::string>{
                                           "agents: save-reports.json could not be saved (PermissionDenied)",
                                           "agents: save-reports.json is being saved again",
                                       }));

    // With the folder step failing the save ends before any write, yet it is reported in the same
    // way and under a name of its own.
    ops.fail = FaultyOps::Step::mkdir;
    ops.error = ENOTDIR;
    const auto no_folder = save(dir / "x/save-mkdir.json", "{}", Private::no, ops);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind, ErrorKind::not_a_directory);
    EXPECT_EQ(capture.take_messages(),
              std::vector<std::string>{"agents: save-mkdir.json could not be saved (NotADirectory)"});
}

// A refused path stays refused however it is spelled: it is registered with an inner "." and tried
// both plainly and with doubled slashes.
TEST(Durable, RefusedPathIsNeverSaved) {
    auto& capture = support::LogCapture::install();
    support::TempDir dir;
    const auto path = dir / "agents/refused-save.json";
    support::write_file(path, "kept as found");
    refuse_saves(dir.path() / "agents" / "." / "refused-save.json");
    const auto spelled = fs::path{dir.path().string() + "//agents//refused-save.json"};
    for (const auto& attempt : {path, spelled}) {
        const auto saved = save(attempt, "{}", Private::no);
        ASSERT_FALSE(saved);
        // This error comes from no system call, hence the kind other and a fixed text.
        EXPECT_EQ(saved.error().kind, ErrorKind::other);
        EXPECT_EQ(saved.error().text, "the stored copy could not be read at launch, so it is not overwritten");
    }
    EXPECT_EQ(support::read_file(path), "kept as found");
    // The refusal comes before any writing, so not even a temporary file appears.
    EXPECT_FALSE(fs::exists(with_suffix(path, ".tmp")));
    // Two refused saves give one line, because the limiter silences the second.
    EXPECT_EQ(capture.take_messages(),
              std::vector<std::string>{"agents: refused-save.json could not be saved (Other)"});
    // The refusal covers the one file, not its folder.
    EXPECT_TRUE(save(dir / "agents/other.json", "{}", Private::no));
}

TEST(Durable, WarnLogsAsDurable) {
    auto& capture = support::LogCapture::install();
    capture.clear();
    warn("machine: id file was odd");
    EXPECT_EQ(capture.take(), (std::vector<support::LoggedLine>{
                                  {log::Level::warn, "corvane::durable", "machine: id file was odd"}}));
}

// One launch-time load, for both loaders, of "agents/state.json".
struct LoadCase {
    std::string name;
    std::optional<std::string> file{};    // none: missing; "<dir>": a folder in its place
    std::optional<std::string> backup{};  // likewise
    bool older_set_aside = false;         // an ".unreadable" copy from an earlier launch
    FaultyOps::Step fault = FaultyOps::Step::none;
    // Empty by default, and every path ends with an empty suffix. "state.json" does not match
    // "state.json.bak" or "state.json.tmp".
    std::string fault_suffix{};  // the fault hits renames onto paths ending so
    // The bytes are set only for good and restored; the other kinds expect them empty.
    Loaded expected{};
    std::vector<std::string> lines{};
    bool refused = false;
    std::optional<std::string> file_after{};  // none: gone
    std::optional<std::string> unreadable_after{};
};

// The file and its backup differ in the version, so a case can tell which of the two was returned.
constexpr std::string_view good = R"({"version":1})";
constexpr std::string_view good_backup = R"({"version":0})";

// Each case plants a file and a backup and states what is returned, logged, refused and left on
// disk. A path ends up refused when unread content would be lost by a save: the file or its backup
// could not be read, or the bad file could not be set aside.
std::vector<LoadCase> load_cases() {
    using K = Loaded::Kind;
    using S = FaultyOps::Step;
    // The fields are optional strings, to which a string_view does not convert by itself.
    const std::string g{good}, b{good_backup};
    // Two cases show the line drawn. "{nope" with a folder as backup stays in place and is
    // refused, because the backup may still be of use; "{nope" without a backup is renamed to
    // ".unreadable" and can be saved again. When "[1]" cannot be rewritten, the backup's bytes are
    // returned all the same and the file keeps "[1]".
    return {
        {.name = "missing", .expected = {K::missing, {}}},
        {.name = "good", .file = g, .backup = b, .expected = {K::good, g}, .file_after = g},
        {.name = "unreadable file",
         .file = "<dir>",
         .backup = b,
         .expected = {K::left_as_is, {}},
         .lines = {"agents/state.json could not be read (Is a directory); it is left as it is and not saved this "
                   "session"},
         .refused = true,
         .file_after = "<dir>"},
        {.name = "invalid, valid backup",
         .file = "{nope",
         .backup = b,
         .expected = {K::restored, b},
         .lines = {"agents/state.json was unreadable; restored it from agents/state.json.bak"},
         .file_after = b},
        {.name = "empty, valid backup",
         .file = "",
         .backup = b,
         .expected = {K::restored, b},
         .lines = {"agents/state.json was unreadable; restored it from agents/state.json.bak"},
         .file_after = b},
        {.name = "valid JSON of the wrong shape, rewrite from backup fails",
         .file = "[1]",
         .backup = b,
         .fault = S::rename,
         .fault_suffix = "state.json",
         .expected = {K::restored, b},
         .lines = {"agents/state.json could not be rewritten from its backup: Input/output error",
                   "agents/state.json was unreadable; restored it from agents/state.json.bak"},
         .file_after = "[1]"},
        {.name = "invalid, backup unreadable",
         .file = "{nope",
         .backup = "<dir>",
         .expected = {K::left_as_is, {}},
         .lines = {"agents/state.json was unreadable and its backup could not be read (Is a directory); both are "
                   "left as they are and not saved this session"},
         .refused = true,
         .file_after = "{nope"},
        {.name = "invalid, no backup, older set-aside replaced",
         .file = "{nope",
         .older_set_aside = true,
         .expected = {K::started_empty, {}},
         .lines = {"agents/state.json was unreadable and had no usable backup; set it aside as "
                   "agents/state.json.unreadable and started empty"},
         .unreadable_after = "{nope"},
        {.name = "invalid, invalid backup",
         .file = "{nope",
         .backup = "{also nope",
         .expected = {K::started_empty, {}},
         .lines = {"agents/state.json was unreadable and had no usable backup; set it aside as "
                   "agents/state.json.unreadable and started empty"},
         .unreadable_after = "{nope"},
        {.name = "invalid, set-aside fails",
         .file = "{nope",
         .older_set_aside = true,
         .fault = S::rename,
         .fault_suffix = ".unreadable",
         .expected = {K::started_empty, {}},
         .lines = {"agents/state.json was unreadable and could not be set aside (Input/output error); started "
                   "empty and not saved this session"},
         .refused = true,
         .file_after = "{nope",
         .unreadable_after = "older"},
    };
}

// Turns a LoadCase field into disk state, and found() turns disk state back into the same form, so
// the before and after fields can be written alike.
void plant(const fs::path& path, const std::optional<std::string>& content) {
    if (!content) return;
    if (*content == "<dir>") {
        fs::create_directories(path);
        return;
    }
    support::write_file(path, *content);
}

std::optional<std::string> found(const fs::path& path) {
    // Asked first, because a folder also exists and would otherwise go on to read_file. An empty
    // file gives "", which differs from a missing one.
    if (fs::is_directory(path)) return "<dir>";
    if (!fs::exists(path)) return std::nullopt;
    return support::read_file(path);
}

class LoadTest : public testing::TestWithParam<bool> {};  // true: load_valued

TEST_P(LoadTest, OutcomesAndLines) {
    const bool valued = GetParam();
    auto& capture = support::LogCapture::install();
    for (const auto& c : load_cases()) {
        SCOPED_TRACE(c.name);
        // Nothing here empties the process-wide list of refused paths, so each case relies on a
        // folder of its own.
        support::TempDir dir;
        const auto path = dir / "agents/state.json";
        // Needed for the missing case, where plant() creates nothing.
        fs::create_directories(path.parent_path());
        plant(path, c.file);
        plant(with_suffix(path, ".bak"), c.backup);
        if (c.older_set_aside) support::write_file(with_suffix(path, ".unreadable"), "older");
        FaultyOps ops;
        ops.fail = c.fault;
        ops.only_path = [&](const fs::path& p) { return p.string().ends_with(c.fault_suffix); };
        capture.clear();

        if (valued) {
            const auto bytes = load_valued(path, "agents/state.json", Private::no, is_json_object, ops);
            // load_valued gives no kind: missing, left_as_is and started_empty all come back as
            // nullopt, and only the lines and the disk tell them apart.
            const bool carries = c.expected.kind == Loaded::Kind::good || c.expected.kind == Loaded::Kind::restored;
            EXPECT_EQ(bytes, carries ? std::optional{c.expected.bytes} : std::nullopt);
        } else {
            EXPECT_EQ(load_or_restore(path, "agents/state.json", is_json_object, ops), c.expected);
        }
        EXPECT_EQ(capture.take_messages(), c.lines);
        EXPECT_EQ(refused().contains(path), c.refused);
        EXPECT_EQ(found(path), c.file_after);
        EXPECT_EQ(found(with_suffix(path, ".unreadable")), c.unreadable_after);
        EXPECT_FALSE(fs::exists(with_suffix(path, ".tmp")));
        // The backup is written only by load_valued after a good read.
        const bool refreshed = valued && c.expected.kind == Loaded::Kind::good;
        // In the good case load_valued copies the file over the backup, so version 1 replaces
        // version 0; load_or_restore leaves version 0. After a restore the backup is unchanged
        // with either loader.
        EXPECT_EQ(found(with_suffix(path, ".bak")), refreshed ? c.file : c.backup);
        // The case with a rename fault is left out, since its file was never rewritten and keeps
        // the mode it was planted with.
        if (c.expected.kind == Loaded::Kind::restored && c.fault == FaultyOps::Step::none) {
            EXPECT_EQ(mode_of(path), 0600u);  // owner-only whatever the caller's flag
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loaders, LoadTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "LoadValued" : "LoadOrRestore"; });

TEST(Durable, LoadValuedRefreshesBackupWithCallersFlag) {
    auto& capture = support::LogCapture::install();
    support::TempDir dir;
    Umask umask{022};
    const auto path = dir / "repos.json";
    support::write_file(path, std::string{good});
    support::write_file(with_suffix(path, ".bak"), std::string{good_backup});
    ASSERT_EQ(load_valued(path, "agents/repos.json", Private::yes, is_json_object), std::string{good});
    EXPECT_EQ(support::read_file(with_suffix(path, ".bak")), good);
    // Under umask 022 a file made in the usual way would be 0644, so the 0600 comes from the
    // caller's flag.
    EXPECT_EQ(mode_of(with_suffix(path, ".bak")), 0600u);

    // A full disk costs only the backup: the good bytes are still returned and the failure is
    // logged.
    FaultyOps ops;
    ops.fail = FaultyOps::Step::write;
    ops.error = ENOSPC;
    capture.clear();
    EXPECT_EQ(load_valued(path, "agents/repos.json", Private::no, is_json_object, ops), std::string{good});
    EXPECT_EQ(capture.take_messages(), std::vector<std::string>{
                                           "agents/repos.json backup could not be refreshed: No space left on device"});
}

TEST(Durable, SavesWorkAfterSetAside) {
    auto& capture = support::LogCapture::install();
    support::TempDir dir;
    const auto path = dir / "after-set-aside.json";
    support::write_file(path, "garbage");
    // started_empty alone does not block saving; only a failed set-aside does, as the load cases
    // show.
    EXPECT_EQ(load_or_restore(path, "after-set-aside.json", is_json_object).kind, Loaded::Kind::started_empty);
    ASSERT_TRUE(save(path, "{}", Private::no));
    EXPECT_EQ(support::read_file(path), "{}");
    EXPECT_EQ(support::read_file(with_suffix(path, ".unreadable")), "garbage");
    // Drops the line that the load logged, so no later test finds it in the shared capture.
    capture.clear();
}

TEST(Durable, KindNames) {
    EXPECT_EQ(kind_name(ErrorKind::permission_denied), "PermissionDenied");
    EXPECT_EQ(kind_name(ErrorKind::not_found), "NotFound");
    EXPECT_EQ(kind_name(ErrorKind::other), "Other");
    EXPECT_EQ(IoError::from_errno(ENOENT).kind, ErrorKind::not_found);
    // EPROTO stands for the errno values without a kind of their own.
    EXPECT_EQ(IoError::from_errno(EPROTO).kind, ErrorKind::other);
}

}  // namespace
}  // namespace corvane::durable
