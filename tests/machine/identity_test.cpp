// The per-install id in its file, with its backup and the file-system
// faults it must survive, and the registration's body.

#include "machine/identity.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/supervisor/start_limit/start_limit.h"
#include "durable/durable.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::machine {
namespace {

namespace fs = std::filesystem;

// The real calls, with one step made to fail.
struct Faults final : durable::FileOps {
    // A non-zero value fails every rename made through this object, so no move can succeed during
    // the test.
    int rename_error = 0;  // errno of every rename, 0 for none
    int read_error = 0;    // errno of opening `unreadable` for reading
    // Compared as a whole path, so the file's backup is a different path and stays readable unless
    // it is the one named here.
    fs::path unreadable;
    // The errno given to every create_directories call, 0 for none.
    int mkdir_error = 0;

    int open(const fs::path& path, int flags, mode_t mode) override {
        // O_ACCMODE masks the access mode out of the flags, so a read-only open fails whatever
        // other flags come with it, while opening the same path for writing still reaches the real
        // call.
        if (read_error != 0 && path == unreadable && (flags & O_ACCMODE) == O_RDONLY) {
            errno = read_error;
            return -1;
        }
        return FileOps::open(path, flags, mode);
    }
    int rename(const fs::path& from, const fs::path& to) override {
        // As with the system calls, a failure is -1 with the reason in errno, so errno has to be
        // set before the return.
        if (rename_error != 0) {
            errno = rename_error;
            return -1;
        }
        return FileOps::rename(from, to);
    }
    int create_directories(const fs::path& path) override {
        if (mkdir_error != 0) {
            errno = mkdir_error;
            return -1;
        }
        return FileOps::create_directories(path);
    }
    // Returns at once, so code that waits through this object costs the tests no real time.
    void pause(std::chrono::milliseconds) override {}
};

// Gives each test an empty temporary folder in which `data` does not exist yet, and a log that
// holds only its own lines.
class UidFile : public ::testing::Test {
protected:
    // The capture outlives a single test, so lines left by an earlier one are dropped here. The
    // members below are already initialised when this body runs.
    UidFile() { logs.clear(); }

    // Reads the uid file, or a neighbour such as ".bak", straight from disk and not through
    // Faults, so it sees what is really there. A missing file gives "(none)", which tells it apart
    // from an empty one.
    [[nodiscard]] std::string file(std::string_view suffix = "") const {
        const auto path = durable::with_suffix(uid_path, suffix);
        return fs::exists(path) ? support::read_file(path) : std::string{"(none)"};
    }
    // take() empties the capture, so each call returns only the warnings since the last one. Lines
    // of other levels are lost with it.
    [[nodiscard]] std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& line : logs.take())
            if (line.level == log::Level::warn) out.push_back(std::move(line.message));
        return out;
    }

    support::LogCapture& logs = support::LogCapture::install();
    support::TempDir dir{"corvane-uid"};
    // Members are initialised in the order they are declared: data needs dir, uid_path needs data,
    // and shown needs uid_path, so these lines must keep their order.
    fs::path data = dir / "data";
    fs::path uid_path = data / "machine_uid";
    std::string shown = uid_path.string();
    Faults faults;
};

// uid_at works on bytes alone: it trims the ends, then accepts or refuses the whole rest.
TEST(UidReader, TrimmedPrintableAsciiOfAtMost64Bytes) {
    // The literal with the no-break space is split after \xA0 because a hex escape takes in every
    // hex digit that follows, and "abc" would be read as part of it. A space, a control byte or a
    // non-ASCII byte inside the id refuses it, and so does an empty rest.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {" abc \n", "abc"},
        {"\xC2\xA0" "abc\xE2\x80\x83", "abc"},  // Unicode white space around it
        {std::string_view{"a b"}, std::nullopt},
        {"ab\x01", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {"ab\xFF", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
    };
    for (const auto& [bytes, uid] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(uid_at(bytes), uid);
    }
    // 64 bytes is the last length accepted. At 65 the id is refused, not cut down to 64.
    EXPECT_EQ(uid_at(std::string(64, 'x')), std::string(64, 'x'));
    EXPECT_EQ(uid_at(std::string(65, 'x')), std::nullopt);
}

TEST_F(UidFile, AFreshFolderGetsAnIdThatTheNextStartReadsAgain) {
    // The folder is missing at this point, so load_uid has to create it before it can write the id
    // and its backup.
    const auto uid = load_uid(data);
    EXPECT_EQ(uid.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 (8 + 1 + 4 + 1) is the version digit, and 4
    // marks a random one. The whole text is 36 characters.
    EXPECT_EQ(uid[14], '4');
    EXPECT_EQ(file(), uid);
    EXPECT_EQ(file(".bak"), uid);
    // The second call finds both files in place, so it must return the same id and log no warning.
    EXPECT_EQ(load_uid(data), uid);
    EXPECT_TRUE(warnings().empty());
}

// The returned id and the backup are trimmed, but a usable file is never rewritten: its bytes stay
// " abc \n".
TEST_F(UidFile, AGoodFileIsTrimmedAndGetsTheBackupItLacks) {
    support::write_file(uid_path, " abc \n");
    EXPECT_EQ(load_uid(data), "abc");
    EXPECT_EQ(file(), " abc \n");
    EXPECT_EQ(file(".bak"), "abc");
    // An existing backup is left alone.
    support::write_file(uid_path, "def");
    // With "def" in the file and "abc" in the backup, a usable file wins and the backup is not
    // brought up to date.
    EXPECT_EQ(load_uid(data), "def");
    EXPECT_EQ(file(".bak"), "abc");
}

TEST_F(UidFile, AnUnusableFileIsRestoredFromItsBackupOrSetAside) {
    // One byte over the limit makes the file unusable. The backup only has to pass the same
    // reading rule, so "kept-id" serves although it is no UUID.
    support::write_file(uid_path, std::string(65, 'x'));
    support::write_file(durable::with_suffix(uid_path, ".bak"), "kept-id");
    EXPECT_EQ(load_uid(data), "kept-id");
    EXPECT_EQ(file(), "kept-id");
    EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format("{} was unreadable; restored it from {}.bak", shown, shown)});

    // The first half left a usable backup behind. It has to go, or "a b" would be restored from it
    // again instead of being set aside.
    support::write_file(uid_path, "a b");
    fs::remove(durable::with_suffix(uid_path, ".bak"));
    const auto fresh = load_uid(data);
    EXPECT_EQ(fresh.size(), 36u);
    // The unusable bytes are kept under the new name, while the file and its backup both get the
    // fresh id.
    EXPECT_EQ(file(".unreadable"), "a b");
    EXPECT_EQ(file(), fresh);
    EXPECT_EQ(file(".bak"), fresh);
    EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                              "{} was unreadable and had no usable backup; set it aside as {}.unreadable and started empty",
                              shown, shown)});
}

// In each case saving could destroy an id that may still be good, so nothing is written and a new
// id is used in memory.
TEST_F(UidFile, AFileThatCannotBeTrustedIsLeftAsItIsAndTheIdLastsOneRun) {
    struct Case {
        std::string_view name;
        std::string contents;
        // Sets the fault on the case's own Faults object. Two of the lambdas capture the fixture
        // because they need its path.
        std::function<void(Faults&)> fault;
        std::string warning;  // with the path in place of {0} and the error of {1}
    };
    // Taken from the library, so the expected text matches the platform's own wording for EIO.
    const std::string io_error = std::generic_category().message(EIO);
    const Case cases[] = {
        {"cannot be set aside", "a b", [](Faults& f) { f.rename_error = EIO; },
         "{0} was unreadable and could not be set aside ({1}); started empty and not saved this session"},
        {"cannot be read", "good-id", [this](Faults& f) {
             f.read_error = EIO;
             f.unreadable = uid_path;
         },
         "{0} could not be read ({1}); it is left as it is and not saved this session"},
        {"its backup cannot be read", "a b", [this](Faults& f) {
             f.read_error = EIO;
             f.unreadable = durable::with_suffix(uid_path, ".bak");
         },
         "{0} was unreadable and its backup could not be read ({1}); both are left as they are and not saved this "
         "session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, so no backup or set-aside file from the case before
        // can change the result.
        fs::remove_all(data);
        support::write_file(uid_path, c.contents);
        Faults broken;
        c.fault(broken);
        const auto uid = load_uid(data, broken);
        EXPECT_EQ(uid.size(), 36u);
        // Checked on the real disk: the contents are unchanged and no backup appeared, not even
        // for "good-id", which is sound but could not be read.
        EXPECT_EQ(file(), c.contents);
        EXPECT_EQ(file(".bak"), "(none)");
        // The template is chosen at run time, which fmt accepts only through fmt::runtime.
        EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(fmt::runtime(c.warning), shown, io_error)});
        // The path is also recorded as refused, which is what keeps it from being saved for the
        // rest of the run.
        EXPECT_TRUE(durable::refused().contains(uid_path));
        // Refused for this run: the next start that reads it fine uses it.
    }
}

TEST_F(UidFile, WritesThatFailKeepTheIdForThisRun) {
    // The folder cannot be made, so there is nowhere to write. The caller still gets a full id,
    // and the failure shows only as a warning.
    faults.mkdir_error = EIO;
    EXPECT_EQ(load_uid(data, faults).size(), 36u);
    EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format("machine: could not persist the uid file: {}",
                                                               std::generic_category().message(EIO))});
    EXPECT_EQ(file(), "(none)");

    // With no data folder at all the id lives in memory only. The text in the brackets gives the
    // reason, so the test pins just what stands around it.
    EXPECT_EQ(load_uid(std::nullopt).size(), 36u);
    const auto lines = warnings();
    // Stops the test here if there is no line, since lines[0] below would then be out of range.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("machine: no app data dir (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); using session-only uid")) << lines[0];
}

TEST(Registration, TheBodyInItsMemberOrder) {
    // hardware_concurrency() returns 0 when the count is unknown, which is passed on as nullopt.
    // Working the limit out here lets the expected body hold on a machine with any number of
    // threads.
    const unsigned threads = std::thread::hardware_concurrency();
    const auto limit = agents::supervisor::start_limit(threads == 0 ? std::nullopt : std::optional{threads});
    // Comparing the dumped text, not parsed JSON, makes the order of the members part of the
    // check. Doubled braces are literal ones to fmt, and the host name goes through dump() to get
    // its quotes and escapes.
    EXPECT_EQ(register_body("u-1", "7.7.7-test").dump(),
              fmt::format(R"({{"uid":"u-1","platform":"linux","info":{{"hostname":{},"app_version":"7.7.7-test",)"
                          R"("energy_check":1,"steering":1,"queue_message_edits":1,"agent_sleep":1,"agent_restart":1,)"
                          R"("ai_declared":1,"workers":1,"agents_max":128,"session_inventory":1,"personal_jobs":1,)"
                          R"("agent_park_clear":1,"start_limit":{},"agent_orders":1}}}})",
                          nlohmann::ordered_json(os_hostname()).dump(), limit));
    EXPECT_FALSE(os_hostname().empty());
}

}  // namespace
}  // namespace corvane::machine
