// The private display, in process: scripted Xvfb programs that write chosen
// bytes to the descriptor they are given, and the real Xvfb with a client
// that holds the cookie and one that does not.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headless/display.h"
#include "support/child.h"
#include "support/core.h"
#include "support/scoped_env.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using headless::display::StartLimits;
namespace linux = headless::display::linux;

// One text covers all the ways in which the number can fail to come: nothing written, something
// that is not a number, one that is too large, or silence until the limit.
constexpr std::string_view no_number = "My Corvane --headless started Xvfb, but it gave no display number";

// Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
// has waited for still exists, so true also means that it was reaped. Any error but ESRCH, such as
// a lack of permission, counts as still there.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A child of this process running `name`, or -1.
pid_t child_named(const std::string& name) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc", error}) {
        // "pid (comm) state ppid ...": the name may hold spaces, not a ')'.
        const auto stat = support::read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // What follows the last ')' begins with the state and the parent. From `812 (Xvfb) S 40
        // ...` come the name Xvfb, the state S and the parent 40.
        std::istringstream rest{stat.substr(close + 1)};
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// The mask drops the file type and keeps the permission bits. A path that cannot be read gives 0,
// which matches none of the modes the tests expect.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The display is started inside the test's own process, so the settings are made in this process's
// environment and not in a child's.
class DisplayTest : public testing::Test {
protected:
    DisplayTest() {
        const char* path = std::getenv("PATH");
        // WAYLAND_DISPLAY is set on purpose, so that a test can see it taken away. The other
        // display variables start unset, so a value found later was put there by the start. The
        // real Xvfb is used when a test writes no script, since the old search path follows the
        // tools folder.
        env_.set("PATH", tools_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"))
            .set("XDG_RUNTIME_DIR", runtime_.path().string())
            .set("DISPLAY", std::nullopt)
            .set("XAUTHORITY", std::nullopt)
            .set("GDK_BACKEND", std::nullopt)
            .set("WAYLAND_DISPLAY", "wayland-0")
            .set("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    }
    // A failed assertion leaves a test before its own stop, and the server would outlive it. The
    // body runs before the members go, so the runtime folder and the environment are still in
    // place.
    ~DisplayTest() override { linux::stop(); }

    // An Xvfb that notes its pid, writes each piece to the
    // display-number descriptor, then keeps it open (`stays`) or ends.
    void script_xvfb(const std::vector<std::string>& pieces, bool stays) const {
        // The pid is noted before any piece is written, so it can be read once a start has
        // returned. `exec` later puts sleep in the shell's place under the same pid, so the number
        // stays right.
        std::string body = "echo $$ > \"" + (tools_ / "pid").string() + "\"\n";
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const auto piece = tools_ / ("piece" + std::to_string(i));
            support::write_file(piece, pieces[i]);
            // The script relies on the descriptor's number being its second argument.
            body += "cat \"" + piece.string() + "\" >> /proc/self/fd/$2\n";
        }
        body += stays ? "exec sleep 600\n" : "exit 0\n";
        support::write_script(tools_ / "Xvfb", body);
    }

    pid_t server_pid() const { return std::stoi(support::read_file(tools_ / "pid")); }
    std::filesystem::path folder() const { return runtime_ / "my-corvane"; }
    // All entries of the folder are listed, whatever their names, so a lock file would count too.
    // A folder that does not exist gives an empty list.
    std::vector<std::filesystem::path> cookies() const {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator{folder(), error}) found.push_back(entry.path());
        return found;
    }

    support::TempDir tools_{"corvane-display-tools"};
    support::TempDir runtime_{"corvane-display-runtime"};
    support::ScopedEnv env_;
};

TEST_F(DisplayTest, ReadsTheNumberTheServerWrites) {
    struct Case {
        std::string_view name;
        std::vector<std::string> pieces;
        bool stays;
        std::optional<std::uint32_t> number;
    };
    // The number is the first line, or what came before the end of the file, with blanks around it
    // allowed. The largest accepted is 4294967295, the top of 32 bits, and one more is refused.
    const Case cases[] = {
        {"line", {"99\n"}, true, 99},
        {"end of file", {"7"}, false, 7},
        {"two pieces", {"4", "2\n"}, true, 42},
        // The first read takes 32 bytes: the digits arrive in two reads.
        {"across reads", {std::string(31, ' ') + "42\n"}, true, 42},
        {"spaces and carriage return", {" 12 \r\n"}, true, 12},
        {"only the first line", {"5\n6\n"}, true, 5},
        {"largest", {"4294967295\n"}, true, 4294967295u},
        {"two numbers", {"1 2\n"}, true, std::nullopt},
        {"minus", {"-1\n"}, true, std::nullopt},
        {"nothing", {}, false, std::nullopt},
        {"past 32 bits", {"4294967296\n"}, true, std::nullopt},
        {"letter", {"a\n"}, true, std::nullopt},
        {"not text", {"\xff" "3\n"}, true, std::nullopt},
        // Reading stops at 64 bytes, before the digit.
        {"too long", {std::string(64, ' ') + "5\n"}, true, std::nullopt},
        {"silence", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A pid left by the case before would otherwise be taken for this server's.
        std::filesystem::remove(tools_ / "pid");
        script_xvfb(c.pieces, c.stays);
        // Only the silent server waits out the limit.
        const auto started = linux::start(StartLimits{.number_wait = c.name == "silence" ? 1s : 30s});
        const pid_t pid = server_pid();
        if (c.number) {
            ASSERT_TRUE(started) << started.error().message;
            EXPECT_EQ(*started, *c.number);
            EXPECT_EQ(cookies().size(), 1u);
            linux::stop();
        } else {
            // A failed start has to clean up by itself: no stop is called on this path, and yet
            // the process and the cookie must be gone below.
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().exit_status, 1);
            EXPECT_EQ(started.error().message, no_number);
        }
        EXPECT_TRUE(gone(pid));
        EXPECT_TRUE(cookies().empty());
    }
}

TEST_F(DisplayTest, EnsurePointsTheEnvironmentAtTheDisplayAndItsCookie) {
    script_xvfb({"99\n"}, true);
    ASSERT_TRUE(headless::display::ensure());

    EXPECT_STREQ(std::getenv("DISPLAY"), ":99");
    EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
    EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    const char* authority = std::getenv("XAUTHORITY");
    ASSERT_NE(authority, nullptr);
    EXPECT_EQ(std::filesystem::path{authority}.parent_path(), folder());
    EXPECT_EQ(mode_of(authority), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);

    // The pid is taken while the server runs, to check afterwards that this very process ended.
    const pid_t pid = server_pid();
    linux::stop();
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(std::filesystem::exists(authority));
    // A second stop with nothing running must do no harm. The fixture's destructor relies on that
    // as well.
    linux::stop();
}

TEST_F(DisplayTest, AStartEndingWithoutAStopLeavesNoCookie) {
    script_xvfb({"99\n"}, true);
    const auto ended = support::run({.argv = {support::built(CORVANE_DISPLAY_PROBE)}}, {}, 30s);
    // The probe returns 1 when the display did start and 2 when it did not, so 1 is the good
    // outcome here.
    EXPECT_EQ(ended.exit_code, 1) << ended.err;
    EXPECT_TRUE(cookies().empty());
}

TEST_F(DisplayTest, AStartRemovesTheCookiesOfEndedStartsOnly) {
    std::filesystem::create_directories(folder());
    // The mode given to a new folder depends on the umask, so it is set outright.
    ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
    const auto cookie_of = [&](pid_t pid) { return folder() / ("Xauthority-" + std::to_string(pid)); };
    support::Child ended{{.argv = {"true"}}};
    support::Child other{{.argv = {"true"}}};
    // Both have ended and been waited for, so their pids name no process, while the sleeping child
    // keeps its own pid in use.
    ASSERT_TRUE(ended.wait(30s));
    ASSERT_TRUE(other.wait(30s));
    support::Child running{{.argv = {"sleep", "600"}}};
    const auto stale = cookie_of(ended.pid());
    const auto alive = cookie_of(running.pid());
    const auto lock = folder() / "headless.lock";
    // Another account's file is not this start's to remove.
    const auto foreign = cookie_of(other.pid());
    // The foreign file's process has ended, just like the stale one's. Only its owner sets the two
    // apart, so it shows that ownership is checked as well.
    for (const auto& file : {stale, alive, lock, foreign}) support::write_file(file, "x");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "run as root, as CI does";

    script_xvfb({"99\n"}, true);
    ASSERT_TRUE(linux::start());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(alive));
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_TRUE(std::filesystem::exists(cookie_of(::getpid())));
    linux::stop();
    // The live child's cookie, the lock and the foreign file remain. The start's own cookie went
    // with the stop.
    EXPECT_EQ(cookies().size(), 3u);
}

TEST_F(DisplayTest, RealServerRefusesAClientWithoutTheCookie) {
    ASSERT_TRUE(headless::display::ensure()) << "Xvfb is installed by scripts/deps.sh";
    // A copy is kept, because the path is needed again after the display has stopped.
    const std::string authority = std::getenv("XAUTHORITY");
    const auto empty = tools_ / "empty";
    support::write_file(empty, "");

    auto client = [&](const std::string& cookies) {
        auto env = support::ChildEnvironment::inherited();
        // DISPLAY is inherited from this process, where ensure() set it, so both clients go to the
        // same server and differ only in their cookie file. HOME is moved to keep the person's own
        // files out of it.
        env.set("XAUTHORITY", cookies).set("HOME", tools_.path().string());
        return support::run({.argv = {"xdpyinfo"}, .environment = env}, {}, 30s);
    };
    const auto admitted = client(authority);
    EXPECT_EQ(admitted.exit_code, 0) << admitted.err;
    EXPECT_THAT(admitted.out, ::testing::HasSubstr("dimensions:    1280x800 pixels"));
    const auto refused = client(empty.string());
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("unable to open display"));

    // Gone with its cookie. (Another test's server may take the display
    // number at once, so a client's refusal would not show it.)
    const pid_t pid = child_named("Xvfb");
    // child_named gives -1 when it finds nothing, and to kill that stands for many processes, so
    // gone() must not be asked about it.
    ASSERT_GT(pid, 0);
    linux::stop();
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(std::filesystem::exists(authority));
}

}  // namespace
}  // namespace corvane
