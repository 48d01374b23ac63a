// The built program in its headless role: the lifetime lock, the control
// endpoint that later launches and the top-bar menu reach, and a session
// bus that goes away under it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/bus.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The outage test stops and starts the shared bus through this reference, and has to leave it
// running for the tests that follow.
[[maybe_unused]] support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// WebKit starts slowly under the sanitizers; these are bounds, not budgets.
constexpr auto start_limit = 120s;
constexpr auto exit_limit = 30s;

// The running instance owns this name on the session bus. The tests take its having an owner as
// the sign that later launches can reach the instance.
constexpr const char* instance_name = "com.harbrook.redezidid.SingleInstance";
constexpr std::string_view already_running = "My Corvane is already running headless for this account";
// This is the answer when the lock is held but no instance can be reached over the bus.
// already_running is the answer when one can.
constexpr std::string_view try_again =
    "My Corvane is already running headless for this account. Local sign-in may still be reconnecting; try again "
    "shortly.\n";
constexpr std::string_view unprotected =
    "My Corvane could not protect its headless lifetime. Check the user runtime directory and D-Bus service.\n";

// What a start printed after the private display's log line, which every
// start that gets as far as the display writes first.
std::string after_display(std::string out) {
    constexpr std::string_view started = "[my-corvane] INFO headless: started a private display, number ";
    // The number differs from run to run, so the whole line is dropped. Output that does not begin
    // with it is left alone. If the line has no newline, npos + 1 wraps to 0 and nothing is
    // erased.
    if (out.starts_with(started)) out.erase(0, out.find('\n') + 1);
    return out;
}

// The argument is the raw status from waiting for a child. No status at all and an end by a signal
// both give nullopt, so a comparison with 0 fails for either.
std::optional<int> exit_status(std::optional<int> status) {
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
}

bool name_owned() { return support::name_has_owner(instance_name); }

// Matches do not overlap, as the search goes on behind each one. `part` must not be empty, or the
// search would stay in place for ever.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Here the whole program runs, with its data, settings, cache and runtime folders inside the
// test's own. options() describes a start, launch() runs one to its end, and the long-lived
// instances are started as children from the same options.
class HeadlessProgramTest : public testing::Test {
protected:
    HeadlessProgramTest() {
        for (const char* name : {"data", "config", "cache"}) std::filesystem::create_directories(home_ / name);
        // The runtime folder is for its owner alone, as XDG_RUNTIME_DIR is required to be.
        std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
    }

    // The display is the test's own; a start that makes a private one
    // finds Xvfb on the search path.
    support::ChildOptions options(std::vector<std::string> args) const {
        auto env = support::ChildEnvironment::inherited();
        // Both service addresses point at this computer's own loopback, so a start does not reach
        // the real ones. A test that needs answers puts the fake platform's address in their
        // place.
        env.set("HOME", home_.path().string())
            .set("XDG_DATA_HOME", (home_ / "data").string())
            .set("XDG_CONFIG_HOME", (home_ / "config").string())
            .set("XDG_CACHE_HOME", (home_ / "cache").string())
            .set("XDG_RUNTIME_DIR", runtime_.path().string())
            .set("DISPLAY", display_.name())
            .set("NO_AT_BRIDGE", "1")
            .set("MY_CORVANE_API_BASE", "http://127.0.0.1:9")
            .set("MY_CORVANE_UPDATE_URL", "http://127.0.0.1:9/downloads/redezidid/latest.json")
            .remove("WAYLAND_DISPLAY")
            .remove("MY_CORVANE_URL")
            .remove("MY_CORVANE_MCP_HANDLE");
        // WebKit's sandbox does not work for root, as which tests in a container often run, so it
        // is turned off for that account only.
        if (::geteuid() == 0) env.set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        std::vector<std::string> argv{(support::binary_dir() / "my-corvane").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return support::ChildOptions{.argv = std::move(argv),
                                     .environment = std::move(env),
                                     .stdout_mode = support::ChildStream::pipe,
                                     .stderr_file = home_ / "stderr"};
    }

    // The private display's line is taken off, so the expected texts hold whether or not a start
    // got as far as the display.
    support::RunResult launch(std::vector<std::string> args) const {
        auto result = support::run(options(std::move(args)), {}, start_limit);
        result.out = after_display(std::move(result.out));
        return result;
    }

    std::string log_text() const {
        const auto path = home_ / "data" / "com.harbrook.redezidid" / "logs" / "my-corvane.log";
        std::error_code error;
        // The log is polled from the moment a program is started, when the file may not exist yet.
        // That reads as empty text rather than an error.
        return std::filesystem::exists(path, error) ? support::read_file(path) : std::string{};
    }

    // The file lies in a subfolder that a start makes. A test that wants the lock there first has
    // to create the folder itself.
    std::filesystem::path lock_path() const { return runtime_ / "my-corvane" / "headless.lock"; }

    support::Display display_;
    support::TempDir home_{"corvane-headless-home"};
    support::TempDir runtime_{"corvane-headless-runtime"};
};

// One instance runs throughout. Launches and calls are made against it before, during and after
// the bus is away, and the lines in its log are counted to show that each event was handled once.
TEST_F(HeadlessProgramTest, LaterLaunchesMeetTheInstanceThroughABusOutage) {
    constexpr std::string_view fresh_sign_in = "INFO  headless: a second launch asked for a fresh sign-in\n";
    constexpr std::string_view unavailable =
        "WARN  headless: user bus unavailable; agents continue while local sign-in reconnects\n";
    constexpr std::string_view restored = "INFO  headless: user bus reconnected; local sign-in endpoint restored\n";
    auto instance_options = options({"--headless"});
    // Nobody reads this instance's output while it runs, and a pipe that filled up would block it.
    instance_options.stdout_mode = support::ChildStream::null;
    support::Child instance{instance_options};
    ASSERT_TRUE(support::wait_until(name_owned, start_limit)) << log_text();

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A second start is told about the first, and a sign-in together with --headless is passed on
    // to it. All three launches end with 0, because the instance took them over.
    const Case cases[] = {
        {{"--headless"}, std::string{already_running} + "\n"},
        // A desktop launch is handed over too, and changes nothing here.
        {{"--sign-in"}, ""},
        {{"--sign-in", "--headless"},
         "My Corvane is starting a sign-in. The code appears in its log: journalctl --user -u my-corvane-headless -f\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " (" + std::to_string(c.args.size()) + " arguments)");
        const auto result = launch(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exit_code, 0);
    }
    // The launch can return before the instance has written its line, so the log is waited for and
    // not read at once.
    ASSERT_TRUE(support::wait_until([&] { return count_of(log_text(), fresh_sign_in) > 0; }, exit_limit)) << log_text();
    // Just one of the three launches may cause this line. The plain --sign-in would show up as a
    // second.
    EXPECT_EQ(count_of(log_text(), fresh_sign_in), 1u);
    // The launches share the instance's log file. A second line would mean that one of them had
    // become an instance itself.
    EXPECT_EQ(count_of(log_text(), "INFO  headless: running with no person at the screen\n"), 1u);

    // What the top-bar menu asks; the agent is unknown here.
    const auto action = [] {
        // The call is made with gdbus, as a client from outside would make it, and the refusal
        // arrives on its standard error. The quotes around Stop belong to the GVariant text of a
        // string.
        return support::run(
                   support::ChildOptions{.argv = {"gdbus", "call", "--session", "--dest", instance_name,
                                                  "--object-path", "/com/harbrook/redezidid/SingleInstance",
                                                  "--method", "org.SingleInstance.DBus.AgentAction", "1", "2", "3",
                                                  "4", "'Stop'"},
                                         .stderr_mode = support::ChildStream::pipe},
                   {}, exit_limit)
            .err;
    };
    // The refusal comes from the instance itself, so getting it proves that the endpoint answers.
    // The same call is repeated after the outage for that reason.
    constexpr std::string_view unknown = "Error: GDBus.Error:org.freedesktop.DBus.Error.Failed: Unknown agent action.\n";
    EXPECT_EQ(action(), unknown);

    // While the bus is away the name has no owner, and the lock turns a
    // later launch away.
    auto& bus = bus_environment.bus();
    bus.stop();
    // The instance has to notice the loss first. Its log line is the sign that the outage has
    // begun for it too.
    ASSERT_TRUE(support::wait_until([&] { return count_of(log_text(), unavailable) > 0; }, exit_limit)) << log_text();
    const auto turned_away = launch({"--headless"});
    EXPECT_EQ(turned_away.out, try_again);
    EXPECT_EQ(turned_away.exit_code, 0);
    bus.start();
    ASSERT_TRUE(support::wait_until([&] { return count_of(log_text(), restored) > 0; }, exit_limit)) << log_text();
    // One outage gives one warning, however long the reconnecting took.
    EXPECT_EQ(count_of(log_text(), unavailable), 1u);
    EXPECT_TRUE(name_owned());
    // The launch gets the bus answer again and not the lock's, so the name is back with the same
    // instance.
    EXPECT_EQ(launch({"--headless"}).out, std::string{already_running} + "\n");
    EXPECT_EQ(action(), unknown);

    ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(instance.wait(exit_limit)), 0) << log_text();
    // An orderly end also gives the name up, so a later start can take it.
    EXPECT_FALSE(name_owned());
}

TEST_F(HeadlessProgramTest, TheLifetimeLockRefusesBeforeTheProgramStarts) {
    // The program has not run yet, so the folder for the lock has to be made here.
    std::filesystem::create_directories(runtime_ / "my-corvane");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    {
        // Held by another process that owns no name yet.
        const int held = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The lock belongs to this process's open file, so the program, which opens the file for
        // itself, finds it taken. It lasts until the descriptor is closed.
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        // The words are the same in both cases, but the status is not: a plain start counts as
        // done with 0, while one that also asked for a sign-in ends with 1.
        const Case cases[] = {
            {"held", {"--headless"}, std::string{try_again}, 0},
            {"held, with a sign-in", {"--headless", "--sign-in"}, std::string{try_again}, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto result = launch(c.args);
            EXPECT_EQ(result.out, c.out);
            EXPECT_EQ(result.exit_code, c.code);
        }
        ::close(held);
    }

    std::filesystem::remove(lock_path());
    // The link's target does not exist and there is no loop. The expected words are the system's
    // text for ELOOP, which is also what opening a symbolic link gives when links are not to be
    // followed.
    std::filesystem::create_symlink(runtime_ / "elsewhere", lock_path());
    const auto linked = launch({"--headless"});
    // The log line comes first: before the setup the log writes to the
    // standard output.
    EXPECT_EQ(linked.out,
              "[my-corvane] ERROR headless: lifetime protection could not start: Too many levels of symbolic links\n" +
                  std::string{unprotected});
    EXPECT_EQ(linked.exit_code, 1);

    std::filesystem::remove(lock_path());
    auto no_bus = options({"--headless"});
    // No socket lies at this path, so the connection to the bus fails while the lock itself can be
    // taken.
    no_bus.environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "no-bus").string());
    auto alone = support::run(std::move(no_bus), {}, start_limit);
    alone.out = after_display(std::move(alone.out));
    // The reason in the middle is left open, and only the beginning and the end of the output are
    // pinned.
    EXPECT_TRUE(alone.out.starts_with("[my-corvane] ERROR headless: lifetime protection could not start: ")) << alone.out;
    EXPECT_TRUE(alone.out.ends_with(unprotected)) << alone.out;
    EXPECT_EQ(alone.exit_code, 1);
}

// The processes whose command line names `part`.
std::set<pid_t> processes_naming(const std::string& part) {
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        // Only the folders named by a number belong to processes, and stoi below needs such a
        // name.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments in cmdline are parted by null bytes, so `part` is found only where it lies
        // within a single argument.
        std::string line = support::read_file(entry.path() / "cmdline");
        if (line.find(part) != std::string::npos) found.insert(std::stoi(name));
    }
    return found;
}

// This follows one headless life from start to end: the sign-in code on the output, the token
// after a first refusal, the machine's heartbeats, the status file, and the removal of it all at
// SIGTERM.
TEST_F(HeadlessProgramTest, SignsInByCodeBeatsItsSetupAndLeavesNothingBehindAtSigterm) {
    using Json = nlohmann::ordered_json;
    // The two token replies are given in turn, so the first poll is told to wait and the second
    // gets the tokens. Requests without a reply of their own get the default, an empty success.
    support::FakePlatform platform;
    platform
        .reply("POST", "/api/corvane/device/signin/start", 200,
               R"({"status":true,"data":{"device_code":"dev-1","user_code":"ABCD-1234",)"
               R"("verification_url":"https://corvane.example/device",)"
               R"("verification_url_complete":"https://corvane.example/device?code=ABCD-1234",)"
               R"("expires_in":90,"interval":1}})")
        .reply("POST", "/api/corvane/device/signin/token", 400, R"({"error":"authorization_pending"})")
        .reply("POST", "/api/corvane/device/signin/token", 200,
               R"({"status":true,"data":{"access_token":"access-1","refresh_token":"refresh-1",)"
               R"("user":{"id":7,"email":"ada@example.com"}}})")
        .reply("POST", "/api/corvane/machine/register", 200,
               R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})")
        .set_default_reply(support::FakeReply{.body = R"({"status":true,"data":{}})"});

    // A login shell whose search path is one empty folder: the program
    // finds no gh there, whatever this computer has installed.
    const auto login_bin = home_ / "login-bin";
    std::filesystem::create_directories(login_bin);
    // The script drops its first three arguments and evaluates the fourth, so the program has to
    // pass the command in that place. PATH is set before that, and the command therefore searches
    // only the empty folder.
    support::write_script(home_ / "login-shell", "PATH=" + login_bin.string() + "\nexport PATH\nshift 3\neval \"$1\"\n");
    // No display of the person's: the program makes its own.
    auto opts = options({"--headless"});
    // These replace the loopback addresses and the display that options() had set.
    opts.environment.set("MY_CORVANE_API_BASE", platform.origin())
        .set("MY_CORVANE_UPDATE_URL", platform.url("/downloads/redezidid/latest.json"))
        .set("SHELL", (home_ / "login-shell").string())
        .remove("DISPLAY")
        .remove("XAUTHORITY");
    support::Child instance{opts};

    // The code's life is 90 seconds in the reply, which is a minute and a half and is shown as 2
    // minutes.
    const std::vector<std::string> code_lines = {
        "headless: sign in to Corvane from another device.",
        "  Open: https://corvane.example/device?code=ABCD-1234",
        "  Or go to https://corvane.example/device and enter the code: ABCD-1234",
        "  The code expires in 2 minutes.",
    };
    std::vector<std::string> printed;
    while (printed.size() < code_lines.size()) {
        auto line = instance.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(start_limit));
        ASSERT_TRUE(line) << log_text();
        // Lines ahead of the first expected one, such as the private display's, are skipped. From
        // there on each line is kept, so a stray one in between would show in the comparison.
        if (!printed.empty() || *line == code_lines.front()) printed.push_back(*line);
    }
    EXPECT_EQ(printed, code_lines);
    ASSERT_TRUE(support::wait_until([&] { return count_of(log_text(), "INFO  headless: signed in by code\n") == 1; },
                                    start_limit))
        << log_text();

    // The first report carries gh as never checked; the check that report
    // starts finds no gh on the login PATH and beats at once.
    const auto setups = [&] {
        // Only heartbeats with a setup part count. Parsing is told not to throw: a bad body gives
        // a value that is no object, and it is passed over.
        std::vector<Json> found;
        for (const auto& request : platform.requests()) {
            if (request.path() != "/api/corvane/machine/heartbeat") continue;
            const auto beat = Json::parse(request.body, nullptr, false);
            if (beat.is_object() && beat.contains("setup")) found.push_back(beat);
        }
        return found;
    };
    // This is for the failure message only. Bodies are cut at 400 characters to keep it readable.
    const auto sent = [&] {
        std::string text;
        for (const auto& request : platform.requests()) text += request.target + " " + request.body.substr(0, 400) + "\n";
        return text;
    };
    ASSERT_TRUE(support::wait_until([&] { return setups().size() >= 2; }, start_limit)) << sent();
    // The program goes on sending, so the checks below work on one copy of the list.
    const auto beats = setups();
    EXPECT_EQ(beats[0]["headless"], true);
    EXPECT_EQ(beats[0]["setup"]["github"]["state"], "unknown");
    EXPECT_EQ(beats[0]["setup"]["github"]["checked_at"], nullptr);
    EXPECT_EQ(beats[1]["setup"]["github"]["state"], "missing");
    EXPECT_EQ(beats[1]["setup"]["github"]["installed"], false);

    const auto status_file = runtime_ / "my-corvane" / "headless-status-v2.json";
    ASSERT_TRUE(support::wait_until(
        [&] {
            std::error_code error;
            if (!std::filesystem::exists(status_file, error)) return false;
            const auto status = Json::parse(support::read_file(status_file), nullptr, false);
            return status.is_object() && status["connection"] == "connected";
        },
        start_limit))
        << log_text();
    // This shows that the search does find the private Xvfb while it runs. Without it, the empty
    // result at the end would prove nothing.
    ASSERT_FALSE(processes_naming(runtime_.path().string()).empty()) << "the private Xvfb names its cookie file";

    ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
    EXPECT_EQ(exit_status(instance.wait(std::chrono::duration_cast<std::chrono::milliseconds>(start_limit))), 0)
        << log_text();
    // The status file goes with the program, so a reader does not find a "connected" left over
    // from an instance that has ended.
    EXPECT_FALSE(std::filesystem::exists(status_file));
    EXPECT_FALSE(std::filesystem::exists(runtime_ / "my-corvane" / "headless-status.json"));
    for (const auto& entry : std::filesystem::directory_iterator(runtime_ / "my-corvane"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("Xauthority")) << entry.path();
    // A child may take a moment to disappear after the program itself has ended, so this waits
    // instead of looking once.
    EXPECT_TRUE(support::wait_until([&] { return processes_naming(runtime_.path().string()).empty(); }, exit_limit));
}

}  // namespace
}  // namespace corvane
