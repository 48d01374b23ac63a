/*
 * Checks the shell's log from the formatting of a line to the process-wide logger. The pure
 * functions are tested with tables of input and expected text. The sink tests replace file calls,
 * clock and standard streams through SinkOptions, then compare files and captured output byte for
 * byte. A sink holds lines until attach gives it a folder, writes and rotates files afterwards,
 * and falls back to stderr on failure. The last test goes through install and open instead, using
 * the process's real logger.
 */
#include "shell_log/shell_log.h"

#include "durable/file_ops.h"
#include "durable/write_warn.h"
#include "support/core.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace corvane::shell_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;

// A fixed UTC time. Its 12ms shows the zero padding, as the milliseconds print as .012.
const auto start_time =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s + 12ms;

// Real file calls with switchable faults.
class FaultyOps : public durable::FileOps {
public:
    // The switches may be flipped while a sink is in use, so a test can attach normally and fail
    // later calls. Each fault returns -1 with errno set, as the system call would, and the sink's
    // notices quote the text for that errno.
    bool fail_write = false;
    bool fail_rename = false;
    bool fail_open = false;
    int renames = 0;

    int open(const fs::path& path, int flags, mode_t mode) override {
        if (fail_open) {
            errno = EACCES;
            return -1;
        }
        return FileOps::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        if (fail_write) {
            errno = ENOSPC;
            return -1;
        }
        return FileOps::write(fd, bytes, size);
    }
    int rename(const fs::path& from, const fs::path& to) override {
        // Counted before the fault check, so failed attempts are included.
        ++renames;
        if (fail_rename) {
            errno = EIO;
            return -1;
        }
        return FileOps::rename(from, to);
    }
};

// A sink on a temporary data folder with a hand-moved clock, its own
// limiter and captured standard streams.
class SinkTest : public testing::Test {
protected:
    // Every sink made here shares the fixture's file calls, limiter, clock and output strings
    // through pointers and callbacks, so it must not outlive the fixture. The clock callback reads
    // the member on each call, which lets a test move time by changing now.
    std::unique_ptr<Sink> make_sink(std::optional<std::string> home = std::nullopt, bool echo_stdout = false) {
        return std::make_unique<Sink>(SinkOptions{
            .home = std::move(home),
            .echo_stdout = echo_stdout,
            .ops = &ops,
            .limiter = &limiter,
            .now = [this] { return now; },
            .to_stderr = [this](std::string_view s) { err += s; },
            .to_stdout = [this](std::string_view s) { out += s; },
        });
    }
    [[nodiscard]] fs::path log_file(std::string_view suffix = "") const { return log_file_in(data.path(), suffix); }
    [[nodiscard]] static fs::path log_file_in(const fs::path& folder, std::string_view suffix = "") {
        return folder / "logs" / (std::string{file_name} + std::string{suffix});
    }
    // A line of exactly `length` bytes as written to the file.
    static std::string message_for_line(std::size_t length, char fill = 'm') {
        // The fixed part takes 32 bytes: 24 for the time, a space, 5 for the padded level, a space
        // and the newline. A length of 52 thus gives 20 fill characters. The length must be at
        // least 32, as the unsigned subtraction would wrap. It fits INFO lines and any other level
        // padded to five.
        return std::string(length - 32, fill);
    }

    support::TempDir data;
    FaultyOps ops;
    agents::write_warn::Limiter limiter;
    std::chrono::system_clock::time_point now = start_time;
    std::string err;
    std::string out;
};

TEST(ShellLog, LineForms) {
    // The level is padded to five characters in the file, so messages line up; the echoed form has
    // neither time nor padding.
    EXPECT_EQ(file_line(start_time, Level::info, "app: up"), "2024-03-05T07:08:09.012Z INFO  app: up\n");
    // 9.012s plus 988ms is exactly 10s, so the carry must reach the seconds.
    EXPECT_EQ(file_line(start_time + 988ms, Level::warn, "w"), "2024-03-05T07:08:10.000Z WARN  w\n");
    EXPECT_EQ(file_line(std::chrono::system_clock::time_point{}, Level::error, "e"),
              "1970-01-01T00:00:00.000Z ERROR e\n");
    EXPECT_EQ(echo_line(Level::warn, "update: x"), "[my-corvane] WARN update: x\n");
}

TEST(ShellLog, AcceptsOwnModulesUpToInfo) {
    struct Case {
        Level level;
        std::string_view target;
        bool taken;
    };
    // A target counts as the program's own if it is corvane itself or continues with "::". The
    // shared prefix is not enough, as corvanes::x shows, and debug and trace are refused even for
    // own modules.
    const Case cases[] = {
        {Level::error, "corvane::durable", true}, {Level::warn, "corvane::agents::write_warn", true},
        {Level::info, "corvane", true},           {Level::debug, "corvane::durable", false},
        {Level::trace, "corvane::durable", false}, {Level::info, "hyper::client", false},
        {Level::info, "corvanes::x", false},       {Level::error, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(accepts(c.level, c.target), c.taken);
        // The handle must give the same answer as the free function, since the facade asks the
        // handle.
        EXPECT_EQ(Handle{std::make_shared<Sink>()}.enabled(c.level, c.target), c.taken);
    }
}

TEST(ShellLog, ScrubCutsQueries) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"no scheme? none=here", "no scheme? none=here"},
        {"update: got https://h.example/a?token=s#frag from feed", "update: got https://h.example/a from feed"},
        {"a  http://x/?q  b", "a  http://x/  b"},  // runs of spaces survive
        {"two https://a?x https://b?y", "two https://a https://b"},
        {"no query https://a/b done", "no query https://a/b done"},
        {"tab\thttps://a?x\tnext", "tab\thttps://a\tnext"},
        {"nl https://a?x\nhttps://b?y", "nl https://a\nhttps://b"},
        // Wherever the address starts, not only after a space.
        {"open (https://a/p?code=1) now", "open (https://a/p) now"},
        {"url=https://a/p?code=1&state=2", "url=https://a/p"},
        {"said \"https://a?k=1\", then", "said \"https://a\", then"},
        {"said 'https://a?k=1'.", "said 'https://a'."},
        {"[https://a?k=1]", "[https://a]"},
        {"<https://a?k=(1)>", "<https://a>"},
        {"wiki (https://w/F_(b)?k=1).", "wiki (https://w/F_(b))."},
        {"(https://a?k=1 and more)", "(https://a and more)"},
        {"x=https://a?u=https://b?v=2 tail", "x=https://a tail"},
        {"HTTPS://A?k=1", "HTTPS://A"},
        {"https://a?", "https://a"},
        {"https:/not?a=1", "https:/not?a=1"},
        // After a closer the search goes on within the same word.
        {"url='https://a/?x=1',next=https://b/?code=SECRET", "url='https://a/',next=https://b/"},
        {"'https://a?x'+\"https://b#y\"", "'https://a'+\"https://b\""},
        // Fragments are cut like queries.
        {"got https://a/#access_token=SECRET done", "got https://a/ done"},
        {"(https://a/p#t=1).", "(https://a/p)."},
        {"https://a/#f?q=1", "https://a/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(scrub(c.in), c.out);
    }
}

TEST_F(SinkTest, ReplacesHomeFolderWhenUsable) {
    struct Case {
        std::optional<std::string> home;
        std::string_view in, out;
    };
    // Without a home, or with "/" as home, text stays as it is; replacing "/" would turn every
    // slash into ~. The match is on text, not on whole folder names, so /home/anna/x becomes ~a/x.
    // In the last row the query is cut as well, and the remaining /home/ann becomes ~.
    const Case cases[] = {
        {std::nullopt, "/home/ann/x", "/home/ann/x"},
        {"", "/home/ann/x", "/home/ann/x"},
        {"/", "/home/ann/x", "/home/ann/x"},
        {"/home/ann", "copy /home/ann/a to /home/ann/b/home/ann", "copy ~/a to ~/b~"},
        {"/home/ann", "/home/anna/x", "~a/x"},
        {"/home/ann", "see https://h/home/ann?k=/home/ann", "see https://h~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The captured output belongs to the fixture and would otherwise keep the previous case's
        // line.
        out.clear();
        // The sink is never attached, so the echo to stdout must not depend on an open file.
        make_sink(c.home, true)->log(Level::info, c.in);
        EXPECT_EQ(out, "[my-corvane] INFO " + std::string{c.out} + "\n");
    }
}

TEST_F(SinkTest, LogFileIsThePersonsAlone) {
    // With this mask a file created with the common mode 0666 would end up as 0644, so 0600 below
    // has to come from the sink. The mask belongs to the whole process and is put back at the end.
    const mode_t umask_before = ::umask(022);
    struct stat info {};
    // The temporary sink is gone after this statement; the file and its mode remain to be checked.
    make_sink()->attach(data.path());
    ASSERT_EQ(::stat(log_file().c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data / "logs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A file an earlier version left readable is narrowed.
    ASSERT_EQ(::chmod(log_file().c_str(), 0644), 0);
    make_sink()->attach(data.path());
    ASSERT_EQ(::stat(log_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::umask(umask_before);
}

TEST_F(SinkTest, HoldsNewest256UntilAttached) {
    auto sink = make_sink();
    for (int i = 0; i < 300; ++i) sink->log(Level::info, fmt::format("t: line {}", i));
    // Holding lines must not touch the disk, not even to create the folder.
    EXPECT_FALSE(fs::exists(data / "logs"));
    sink->attach(data.path());
    sink->log(Level::warn, "t: after");
    std::string expected;
    // Of 300 lines the newest 256 survive, so the first one written is number 300 - 256 = 44.
    for (int i = 300 - 256; i < 300; ++i) expected += file_line(start_time, Level::info, fmt::format("t: line {}", i));
    expected += file_line(start_time, Level::warn, "t: after");
    EXPECT_EQ(support::read_file(log_file()), expected);
    // Lines pushed out of the full buffer vanish without a notice.
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

TEST_F(SinkTest, RotatesBeforeTheLimit) {
    struct Case {
        std::size_t line;
        bool rotates;
    };
    // The file starts at 2,097,100 bytes. A line of 52 fills it to exactly 2,097,152, which is
    // still allowed; one of 53 would pass that by a byte, so the file is rotated before the write.
    for (const Case c : {Case{52, false}, Case{53, true}}) {
        SCOPED_TRACE(c.line);
        const fs::path folder = data / fmt::format("case-{}", c.line);
        const std::string old(2'097'100, 'o');
        support::write_file(log_file_in(folder), old);
        auto sink = make_sink();
        sink->attach(folder);
        sink->log(Level::info, message_for_line(c.line));
        const std::string line = file_line(start_time, Level::info, message_for_line(c.line));
        // Guards the arithmetic of message_for_line: a change of the line format would otherwise
        // shift the boundary unnoticed.
        ASSERT_EQ(line.size(), c.line);
        if (c.rotates) {
            EXPECT_EQ(support::read_file(log_file_in(folder, ".1")), old);
            EXPECT_EQ(support::read_file(log_file_in(folder)), line);
        } else {
            EXPECT_FALSE(fs::exists(log_file_in(folder, ".1")));
            EXPECT_EQ(fs::file_size(log_file_in(folder)), 2'097'152u);
            sink->log(Level::info, "t: next");  // the file is full: any line rotates
            EXPECT_EQ(fs::file_size(log_file_in(folder, ".1")), 2'097'152u);
            EXPECT_EQ(support::read_file(log_file_in(folder)), file_line(start_time, Level::info, "t: next"));
        }
    }
}

TEST_F(SinkTest, RotationKeepsGapsAndDropsOldest) {
    // The current file is exactly full, so any line rotates. Each file moves up one number: the
    // current to .1, "one" to .2 and "three" to .4, replacing "four". Since .2 was missing, .3 is
    // empty afterwards; the gap moves along instead of being closed.
    support::write_file(log_file(), std::string(rotate_limit, 'c'));
    support::write_file(log_file(".1"), "one");
    support::write_file(log_file(".3"), "three");
    support::write_file(log_file(".4"), "four");
    auto sink = make_sink();
    sink->attach(data.path());
    sink->log(Level::info, "t: x");
    EXPECT_EQ(support::read_file(log_file()), file_line(start_time, Level::info, "t: x"));
    EXPECT_EQ(fs::file_size(log_file(".1")), rotate_limit);
    EXPECT_EQ(support::read_file(log_file(".2")), "one");
    EXPECT_FALSE(fs::exists(log_file(".3")));
    EXPECT_EQ(support::read_file(log_file(".4")), "three");
}

TEST_F(SinkTest, LineOverLimitGoesWholeIntoFreshFile) {
    support::write_file(log_file(), "old\n");
    auto sink = make_sink();
    sink->attach(data.path());
    // Longer than the limit by itself. Splitting it is not an option here, so it gets a fresh
    // file, even though the old one holds only four bytes.
    const std::string huge = message_for_line(rotate_limit + 100, 'h');
    sink->log(Level::info, huge);
    EXPECT_EQ(support::read_file(log_file(".1")), "old\n");
    EXPECT_EQ(fs::file_size(log_file()), rotate_limit + 100);
    // The current file is already past the limit, so the next short line moves it to .1 and "old"
    // on to .2.
    sink->log(Level::info, "t: after");
    EXPECT_EQ(support::read_file(log_file(".2")), "old\n");
    EXPECT_EQ(fs::file_size(log_file(".1")), rotate_limit + 100);
    EXPECT_EQ(support::read_file(log_file()), file_line(start_time, Level::info, "t: after"));
}

TEST_F(SinkTest, FailedRotationComplainsOnceAndKeepsGrowing) {
    support::write_file(log_file(), std::string(rotate_limit, 'c'));
    auto sink = make_sink();
    sink->attach(data.path());
    // Set after attach, so opening the full file succeeds and only the rotation fails.
    ops.fail_rename = true;
    sink->log(Level::info, "t: one");
    sink->log(Level::info, "t: two");
    EXPECT_EQ(err, "[my-corvane] log: rotation failed (Input/output error); the current file keeps growing\n");
    EXPECT_EQ(ops.renames, 2);  // every line tries again
    // Both lines have the same length, 38 bytes, so one of them times two gives the growth.
    // Neither line is lost when the rotation fails.
    EXPECT_EQ(fs::file_size(log_file()), rotate_limit + 2 * file_line(start_time, Level::info, "t: one").size());

    // The notice flag is shared with the unusable-folder notice.
    support::write_file(data / "not-a-folder", "");
    // A plain file cannot contain a logs folder, so this attach fails. No second notice follows,
    // because the failed rotation has already used the one allowed.
    sink->attach(data / "not-a-folder");
    EXPECT_EQ(err, "[my-corvane] log: rotation failed (Input/output error); the current file keeps growing\n");
    sink->log(Level::info, "t: echoed");
    // The failed attach has also switched the sink to echoing on stderr; before it, the lines went
    // to the file only.
    EXPECT_TRUE(err.ends_with("[my-corvane] INFO t: echoed\n"));
}

TEST_F(SinkTest, FailedReopenLosesTheLineAndHoldsLater) {
    support::write_file(log_file(), std::string(rotate_limit, 'c'));
    auto sink = make_sink();
    sink->attach(data.path());
    // The renames still work, so the full file has moved to .1 by the time opening its successor
    // fails. The sink is then left without a file.
    ops.fail_open = true;
    sink->log(Level::info, "t: lost");
    sink->log(Level::info, "t: held");
    // The exact comparison also shows that neither line was echoed to stderr.
    EXPECT_EQ(err, "[my-corvane] log: rotation failed (Permission denied); the current file keeps growing\n");
    ops.fail_open = false;
    sink->attach(data.path());
    // The line that set off the rotation is gone, but the later one was held as before the first
    // attach and is written by the new one.
    EXPECT_EQ(support::read_file(log_file()), file_line(start_time, Level::info, "t: held"));
    EXPECT_EQ(fs::file_size(log_file(".1")), rotate_limit);
}

TEST_F(SinkTest, UnusableFolderEchoesToStderr) {
    support::write_file(data / "file", "");
    auto sink = make_sink();
    sink->log(Level::info, "t: early");
    sink->attach(data / "file");
    // The early line does not appear here: it was logged before the failure and is only held, not
    // echoed after the fact.
    EXPECT_EQ(err, "[my-corvane] log: the log directory is unusable (Not a directory); logging to stderr only\n");
    err.clear();
    // Lines logged after the failure are both echoed and held, which is why this one shows up on
    // stderr and later in the file.
    sink->log(Level::error, "t: now");
    EXPECT_EQ(err, "[my-corvane] ERROR t: now\n");
    sink->attach(data / "file");  // complained already
    EXPECT_EQ(err, "[my-corvane] ERROR t: now\n");
    // The lines were still held, and a usable folder later receives them.
    sink->attach(data.path());
    EXPECT_EQ(support::read_file(log_file()),
              file_line(start_time, Level::info, "t: early") + file_line(start_time, Level::error, "t: now"));
}

TEST_F(SinkTest, WriteFailuresAreRateLimited) {
    auto sink = make_sink();
    sink->attach(data.path());
    ops.fail_write = true;
    sink->log(Level::info, "t: a");
    // Half a minute later the limiter still suppresses a second notice, but the line itself must
    // reach stderr.
    now += 30s;
    sink->log(Level::info, "t: b");
    const std::string a = file_line(start_time, Level::info, "t: a");
    const std::string b = file_line(start_time + 30s, Level::info, "t: b");
    // The failed line comes first and the notice after it, so the message is not lost even when
    // the file is.
    EXPECT_EQ(err, a + "[my-corvane] log: write failed (No space left on device); logging to stderr only\n" + b);
    err.clear();
    ops.fail_write = false;
    sink->log(Level::info, "t: c");
    // The recovery is announced by the first successful write only; this second one adds nothing
    // to stderr.
    sink->log(Level::info, "t: d");
    EXPECT_EQ(err, "[my-corvane] log: the log file is being written again\n");
    // Lines a and b are missing: what went to stderr during the failure is not written to the file
    // later.
    EXPECT_EQ(support::read_file(log_file()), file_line(now, Level::info, "t: c") + file_line(now, Level::info, "t: d"));
    err.clear();
    ops.fail_write = true;
    // 10s is less than the 30s that was too short above, so the notice appears because the
    // recovery reset the limiter, not because time has passed.
    now += 10s;  // a new failure after the recovery is reported again
    sink->log(Level::info, "t: e");
    EXPECT_TRUE(err.ends_with("write failed (No space left on device); logging to stderr only\n"));
}

// The process logger through the facade: held lines, then the start line.
TEST(ShellLogProcess, InstallThenOpen) {
    support::TempDir data;
    install();
    install();  // a second install changes nothing
    ASSERT_NE(dynamic_cast<Handle*>(log::backend()), nullptr);
    EXPECT_EQ(log::max_level(), Level::info);
    // More than the 256 lines that can be held, so the oldest 44 are dropped before the file
    // opens.
    for (int i = 0; i < 300; ++i) log::info("corvane::test", "t: line {}", i);
    log::debug("corvane::test", "t: debug");
    // Refused for its target although warn is a high enough level. Neither this nor the debug line
    // may take a place among the held ones.
    log::write(Level::warn, "hyper::client", "library line");
    open(data.path());
    log::info("corvane::test", "t: after");

    const std::string text = support::read_file(data / "logs" / file_name);
    std::vector<std::string> messages;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        // Time, padded level and two spaces take 31 characters, so a longer line has a message.
        // The checks also stop the loop if the last line lacks its newline.
        ASSERT_GT(end - at, 31u);
        EXPECT_EQ(text[at + 23], 'Z');
        // The time ends with the Z at offset 23 and a space follows, so the level starts at 25.
        messages.push_back(text.substr(at + 25, end - at - 25));
        at = end + 1;
    }
    // 256 held lines, the start line and the one logged after open. The start line comes behind
    // the held ones, at index 256, although they were logged before the file existed.
    ASSERT_EQ(messages.size(), 256u + 2);
    EXPECT_EQ(messages.front(), "INFO  t: line 44");
    EXPECT_EQ(messages[255], "INFO  t: line 299");
    EXPECT_EQ(messages[256], "INFO  my-corvane 0.63.1 starting");
    EXPECT_EQ(messages[257], "INFO  t: after");
}

}  // namespace
}  // namespace corvane::shell_log
