// Session scopes on real sessions: the scripted adapter started through the
// launch pipeline runs in its own scope with a raised out-of-memory score and
// the mode's process limit, and the scope takes everything it started when
// the session ends, also work that left the adapter's process group. The
// manager is the scripted one; for the descendant test its tree is a real
// cgroup v2 group under the machine's cgroup2 mount, so membership and
// cgroup.kill are the kernel's.

#include <sys/mount.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/entry/start_commands.h"
#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/resources/linux/platform/linux_platform.h"
#include "agents/resources/runner/runner.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "support/acp_peer.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_systemd.h"

namespace corvane::agents::resources {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t gib = 1'073'741'824;

// Initialised at namespace scope, so the environment is added during static initialisation and not
// from inside a test.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// The machine's cgroup2 mount, from /proc/self/mounts.
std::optional<std::filesystem::path> cgroup2_mount() {
    std::ifstream mounts{"/proc/self/mounts"};
    // Each line is read as device, mount point and type, and `getline` then swallows the options
    // so the next round starts on a fresh line. The first cgroup2 entry wins.
    for (std::string device, point, type, rest; mounts >> device >> point >> type && std::getline(mounts, rest);)
        if (type == "cgroup2") return point;
    return std::nullopt;
}

// The shell creates the file before `echo` fills it, so an empty file has to read as "not yet"
// while callers poll. Zero and negative numbers are refused because `kill` would take them for
// process groups.
std::optional<pid_t> read_pid(const std::filesystem::path& file) {
    std::ifstream in{file};
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
}

// Gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat{fmt::format("/proc/{}/stat", pid)};
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search runs from the end. In "42 (a) b) Z 1" the last parenthesis is at index 8 and the
    // state letter at 10.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Removes a real group's folders bottom-up once the kernel has let their
// processes go.
void remove_group(const std::filesystem::path& top) {
    // Kills everything in the group and the groups below it with SIGKILL, which a trapped SIGTERM
    // can't hold off.
    support::write_file(top / "cgroup.kill", "1");
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    // The walk uses the error-code forms because folders may vanish under it, and because this
    // runs from a destructor, where an escaping exception would end the program.
    for (std::filesystem::recursive_directory_iterator it{top, error}, end; !error && it != end; it.increment(error))
        if (it->is_directory(error)) folders.push_back(it->path());
    folders.push_back(top);
    // A child's path is longer than its parent's, so sorting by length puts children first;
    // `rmdir` refuses a group that still has groups below it.
    std::ranges::sort(folders, [](const auto& a, const auto& b) { return a.string().size() > b.string().size(); });
    // The kill takes effect a little later and `rmdir` fails while processes remain, so each
    // folder is retried for up to 5 seconds. A folder that is already gone counts as done. The
    // control files inside can't be deleted and need not be.
    for (const auto& folder : folders)
        static_cast<void>(support::wait_until([&] { return ::rmdir(folder.c_str()) == 0 || errno == ENOENT; }, 5s));
}

class ScopesOnSessions : public commands::PreparedSessionTest {
protected:
    void SetUp() override {
        PreparedSessionTest::SetUp();
        // A failed ASSERT in the base set-up only returns from that function, so without this
        // check the lines below would use an app that may not exist.
        if (HasFatalFailure()) return;
        // The process-wide enforcer, as the program's own start services have it.
        app->state<commands::StartServices>().enforcer = &resources::enforcer();
        app->manage<runner::ResourcesState>(runner::Wiring::load_with(
            GovernorLimits::for_mode(Mode::personal, 16 * gib, 8), Capabilities::uniform(State{State::Kind::monitored}),
            home / "data/agents/resources_state.json", false), commands::continue_for_resources);
    }

    // The platform over `root`, with the manager's cgroup below `base`.
    void use_tree(const std::filesystem::path& root, const std::string& base) {
        // `base` is empty for a temporary tree and a folder of this run on the real mount. It
        // starts with a slash, like the whole path, which is why the next line joins strings.
        manager = fmt::format("{0}/user.slice/user-{1}.slice/user@{1}.service", base, ::getuid());
        std::filesystem::create_directories(root.string() + manager + "/app.slice");
        support::write_file(home / "own-cgroup", fmt::format("0::{}/app.slice/app-test-{}.scope\n", manager, ::getpid()));
        // Paths come first, then the scripted manager, and `configure` last, so the platform is
        // set up against this tree. Manager and platform share `root`, so scopes made by one are
        // visible to the other.
        linux::platform::set_paths({.cgroup_root = root,
                                    .own_cgroup = home / "own-cgroup",
                                    .block = home / "no-block",
                                    .oomd = home / "no-oomd"});
        support::FakeManagerScript script;
        script.tree = root;
        script.manager_cgroup = manager;
        systemd.emplace(script);
        linux::platform::configure("app.Test", home / "data");
    }

    // The adapter starts `command` as it opens its session.
    support::AdapterScenario starting(const std::string& command) const {
        // The command runs as a step before the adapter answers the new-session request, so the
        // process already belongs to the session being opened.
        return support::AdapterScenario{
            Json{{"sessions", {"acp-1"}},
                 {"sessionNew", Json::array({{{"steps", Json::array({{{"run", {{"command", "/bin/sh"},
                                                                                {"args", {"-c", command}}}}}})},
                                              {"result", {{"configOptions", Json::array()}}}}})}}};
    }

    std::string open_session(const support::AdapterScenario& scenario) {
        grok_adapter(scenario);
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        auto started = start(persona_start());
        // Throws because the function returns a value, and gtest's ASSERT macros work only in
        // functions returning void. The test framework reports the exception as a failure.
        if (!started) throw std::runtime_error(started.error().text());
        return started->sid;
    }

    std::string manager;
    std::optional<support::FakeSystemd> systemd;
    support::TempDir work{"corvane-scope-work"};
};

TEST_F(ScopesOnSessions, AnAdapterRunsInItsScopeWithARaisedScoreAndTheModesLimit) {
    support::TempDir tree{"corvane-cgroup"};
    support::write_file(tree / "cgroup.controllers", "cpu io memory pids\n");
    use_tree(tree.path(), "");
    // A child group gets a pids.max only if its parent passes the pids controller down, so the
    // process limit checked below depends on this line.
    support::write_file(tree.path().string() + manager + "/cgroup.subtree_control", "memory pids\n");
    const auto pool = tree.path().string() + manager + "/app.slice/app-app_test_agents.slice";

    struct Case {
        Mode mode;
        std::uint64_t limit;
    };
    for (const auto& c : {Case{Mode::personal, 4096}, Case{Mode::dedicated, 8192}}) {
        SCOPED_TRACE(word(c.mode));
        app->state<runner::ResourcesState>().with(
            [&](runner::Wiring& wiring) { wiring.limits = GovernorLimits::for_mode(c.mode, 16 * gib, 8); });
        // One file per mode, so the second round can't pick up the pid left by the first.
        const auto pid_file = work / fmt::format("child-{}", word(c.mode));
        // `exec` replaces the shell but keeps its pid, so the number written is that of the
        // running sleep.
        const auto sid = open_session(starting(fmt::format("echo $$ > {}; exec sleep 1000", pid_file.string())));
        auto session = live_session(sid);
        ASSERT_TRUE(session);
        const pid_t adapter = session->root_pid();
        const auto unit = linux::platform::scopes().of(sid);
        ASSERT_TRUE(unit);
        EXPECT_TRUE(linux::holds_pid(support::read_file(pool + "/" + *unit + "/cgroup.procs"),
                                     static_cast<std::uint32_t>(adapter)));
        EXPECT_EQ(support::read_file(pool + "/" + *unit + "/pids.max"), fmt::format("{}\n", c.limit));
        EXPECT_EQ(linux::platform::noted("processes (session)"), linux::State::enforced());
        EXPECT_EQ(support::read_file(fmt::format("/proc/{}/oom_score_adj", adapter)), "500\n");
        ASSERT_TRUE(support::wait_until([&] { return read_pid(pid_file).has_value(); }, 20s));
        // The score is inherited across fork, so what the adapter starts carries the same 500
        // without being adjusted itself.
        EXPECT_EQ(support::read_file(fmt::format("/proc/{}/oom_score_adj", *read_pid(pid_file))), "500\n");

        // Throws away the calls made while starting, so the comparison below sees only those of
        // the release.
        static_cast<void>(systemd->take_calls());
        // The tree here is made of ordinary files, so no kernel group takes the child down; the
        // test kills it itself.
        close(session);
        ::kill(*read_pid(pid_file), SIGKILL);
        // The order counts: everything in the unit is killed with signal 9 first, then the unit is
        // stopped, then its failed state is cleared.
        const std::vector<std::string> released{fmt::format("KillUnit {} all 9", *unit),
                                                fmt::format("StopUnit {} replace", *unit),
                                                fmt::format("ResetFailedUnit {}", *unit)};
        EXPECT_EQ(systemd->take_calls(), released);
    }
}

class DescendantOfASession : public ScopesOnSessions, public ::testing::WithParamInterface<bool> {};

TEST_P(DescendantOfASession, EndsWithTheSessionOnlyWhileEnforced) {
    const bool enforce = GetParam();
    const auto mount = cgroup2_mount();
    ASSERT_TRUE(mount) << "no cgroup2 file system is mounted";
    // The pid keeps test runs going on at the same time out of each other's groups on the shared
    // mount.
    const std::string base = fmt::format("/corvane-test-{}", ::getpid());
    if (!enforce) support::write_file(home / "data/agents/resources.json", R"({"version":1,"mode":"personal","enforce":false})");
    use_tree(*mount, base);
    // Declared as a local object so that the groups are also removed when an ASSERT leaves the
    // test early; on the real mount they would otherwise outlive the run.
    struct Cleanup {
        std::filesystem::path top;
        ~Cleanup() { remove_group(top); }
    } cleanup{mount->string() + base};

    // Leaves the adapter's process group and session, and shrugs off SIGTERM.
    const auto pid_file = work / "descendant";
    // `setsid` moves the shell to a new session and group. An ignored signal stays ignored across
    // `exec`, so the sleep shrugs off SIGTERM too.
    const auto sid = open_session(starting(fmt::format("setsid sh -c 'trap \"\" TERM; echo $$ > {}; exec sleep 1000' &",
                                                pid_file.string())));
    ASSERT_TRUE(support::wait_until([&] { return read_pid(pid_file).has_value(); }, 20s));
    const pid_t descendant = *read_pid(pid_file);
    auto session = live_session(sid);
    ASSERT_TRUE(session);
    // Checks the premise: if the descendant were still in the adapter's group, signalling that
    // group would be enough and the scope would prove nothing.
    ASSERT_NE(::getpgid(descendant), session->root_pid());
    EXPECT_EQ(linux::platform::scopes().of(sid).has_value(), enforce);

    close(session);
    const auto closed = std::chrono::steady_clock::now();
    if (enforce) {
        EXPECT_TRUE(support::wait_until([&] { return ended(descendant); }, 1s));
        // The extra 100 ms over the wait's limit leave room for the last poll.
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 1100ms);
    } else {
        // Without a scope the descendant survives the close, so it has to be killed by hand or it
        // would sleep on after the test.
        EXPECT_FALSE(ended(descendant));
        ::kill(descendant, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Enforcement, DescendantOfASession, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string{"On"} : std::string{"Off"}; });

}  // namespace
}  // namespace corvane::agents::resources
