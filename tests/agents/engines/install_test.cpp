// Adapter installs with a fake npm on the login-shell PATH that lays out
// node_modules as the real one would (or fails, or hangs with a child), and
// the Node.js check with a `node` that reports a chosen version.

#include "agents/engines/install.h"

#include <future>

#include <gtest/gtest.h>

#include "agents/engines/adapters/adapters.h"
#include "agents/connection/group_probe.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::engines {
namespace {

using namespace std::chrono_literals;

const std::string claude_package = "@agentclientprotocol/claude-agent-acp";
const std::string codex_package = "@agentclientprotocol/codex-acp";

// Sorted because directory iteration has no set order and the tests compare whole lists. A missing
// folder sets `error` and reads as an empty list; names with a leading dot are included, so
// leftover staging folders show up.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator{folder, error}) names.push_back(item.path().filename());
    std::ranges::sort(names);
    return names;
}

// Gives each test its own data folder, a log capture and a fake npm steered by the npm-mode file.
// The fake leaves traces that the tests read back: npm-args grows by one line per run, npm-pids
// holds the processes of a hanging run.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        env.home = data.path();
        // The fake's folder comes first so that it wins over a real npm; the system folders follow
        // because the script itself needs cat, mkdir and sleep.
        env.path = {(tools / "bin").native(), "/usr/bin", "/bin"};
        const auto r = tools.path().native();
        support::write_script(tools / "bin/npm",
                     "prefix=$2; spec=$4; pkg=${spec%@*}\n"
                     "echo \"$*\" >> " + r + "/npm-args\n"
                     "mode=$(cat " + r + "/npm-mode)\n"
                     "case $mode in\n"
                     "  fail) echo 'npm ERR! one' >&2; echo 'npm ERR! token abc' >&2; echo 'npm ERR! two' >&2; exit 1;;\n"
                     "  silent) exit 1;;\n"
                     "  hang) sleep 300 & echo $! >> " + r + "/npm-pids; echo $$ >> " + r + "/npm-pids; wait;;\n"
                     "esac\n"
                     "mkdir -p \"$prefix/node_modules/$pkg/dist\"\n"
                     "case $mode in\n"
                     "  nobin) echo '{\"name\":\"x\"}';;\n"
                     "  otherbin) echo '{\"bin\":\"lib/main.js\"}';;\n"
                     "  notjson) echo 'npm wrote this';;\n"
                     "  *) echo '{\"bin\":{\"first\":\"dist/index.js\",\"second\":\"other.js\"}}';;\n"
                     "esac > \"$prefix/node_modules/$pkg/package.json\"\n"
                     ": > \"$prefix/node_modules/$pkg/dist/index.js\"\n"
                     "echo \"$spec\" > \"$prefix/installed-spec\"\n"
                     "if [ \"$mode\" != noclaude ]; then\n"
                     "  mkdir -p \"$prefix/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64\"\n"
                     "  : > \"$prefix/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude\"\n"
                     "fi\n");
        npm_does("ok");
        logs.clear();
    }

    // The script reads this file anew on each run, so a test can change the mode between two
    // installs.
    void npm_does(const std::string& mode) { support::write_file(tools / "npm-mode", mode); }
    std::expected<AdapterState, std::string> install(EngineId engine, std::string version) {
        return support::run_task(runtime, install_version(data.path(), engine, std::move(version), env), 30s);
    }
    std::filesystem::path engine_dir(EngineId engine) { return data / "adapters" / std::string{wire_name(engine)}; }

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    support::TempDir data{"corvane-data"};
    support::TempDir tools{"corvane-tools"};
    shellenv::ShellEnv env;
    support::LogCapture& logs = support::LogCapture::install();
};

// A refusal comes back as the error alone: no folder, no npm run, no log line. The last version is
// 1, a quote, a backslash and a line break; the message shows all three escaped.
TEST_F(InstallTest, RefusalsBeforeAnythingIsTouched) {
    const std::pair<std::string, std::string> version_refusals[] = {
        {"latest", "\"latest\" is not a version"}, {"1.x", "\"1.x\" is not a version"}, {"", "\"\" is not a version"},
        {"1\"\\\n", "\"1\\\"\\\\\\n\" is not a version"}};
    for (const auto& [version, message] : version_refusals) {
        SCOPED_TRACE(version);
        EXPECT_EQ(install(EngineId::codex, version), std::unexpected(message));
    }
    EXPECT_EQ(install(EngineId::gemini, "1.0.0"), std::unexpected(std::string{"Gemini (Antigravity) has no adapter"}));
    EXPECT_EQ(install(EngineId::grok, "1.0.0"), std::unexpected(std::string{"Grok has no adapter"}));
    env.path = {"/nonexistent"};
    EXPECT_EQ(install(EngineId::codex, "1.11.0"),
              std::unexpected(std::string{"npm not found on the login-shell PATH (Node 22+ is required)"}));
    EXPECT_FALSE(std::filesystem::exists(data / "adapters"));
    // The fake appends to npm-args on every run, so its absence shows that npm was not started.
    EXPECT_FALSE(std::filesystem::exists(tools / "npm-args"));
    EXPECT_TRUE(logs.take().empty());
}

TEST_F(InstallTest, AnInstalledVersionIsTheEnginesOnlyOne) {
    // One version older and one newer than 1.11.0: both must go, so a lower number can replace a
    // higher one.
    for (const char* old : {"1.10.0", "1.12.0"}) std::filesystem::create_directories(engine_dir(EngineId::codex) / old);
    support::write_file(engine_dir(EngineId::codex) / "notes.txt", "kept");

    std::filesystem::create_directories(data / "adapters/.install-codex-0123/node_modules");  // a crashed run's
    const auto installed = install(EngineId::codex, "1.11.0");
    ASSERT_TRUE(installed) << installed.error();
    const auto folder = engine_dir(EngineId::codex) / "1.11.0";
    EXPECT_EQ(*installed, (AdapterState{AdapterState::Installed{"1.11.0", folder / "node_modules" / codex_package / "dist/index.js"}}));
    EXPECT_EQ(names_in(engine_dir(EngineId::codex)), (std::vector<std::string>{"1.11.0", "notes.txt"}));
    EXPECT_EQ(names_in(data / "adapters"), std::vector<std::string>{"codex"});  // no staging left
    // The fake writes this file at the top of its prefix, so finding it here shows that the whole
    // staging folder became the version folder, not just node_modules.
    EXPECT_EQ(support::read_file(folder / "installed-spec"), codex_package + "@1.11.0\n");
    const auto args = support::read_file(tools / "npm-args");
    EXPECT_TRUE(args.starts_with("--prefix " + (data / "adapters").native() + "/")) << args;
    EXPECT_TRUE(args.ends_with(" install " + codex_package + "@1.11.0 --save-exact --no-audit --no-fund --loglevel=error\n"))
        << args;
    EXPECT_EQ(logs.take_messages(), std::vector<std::string>{"agents: adapter for Codex installed: 1.11.0"});
}

TEST_F(InstallTest, AFailedReinstallKeepsTheInstalledVersion) {
    ASSERT_TRUE(install(EngineId::codex, "1.11.0"));
    logs.clear();
    npm_does("fail");
    // Of the fake's three error lines the one with the word token is left out; the other two are
    // joined with a bar.
    EXPECT_EQ(install(EngineId::codex, "1.11.0"),
              std::unexpected(std::string{"npm install failed: npm ERR! one | npm ERR! two"}));
    EXPECT_EQ(adapter_state(data / "adapters", spec(EngineId::codex)).installed()->version, "1.11.0");
    EXPECT_EQ(names_in(data / "adapters"), std::vector<std::string>{"codex"});
    EXPECT_EQ(logs.take_messages(),
              std::vector<std::string>{"agents: adapter install for Codex failed: npm install failed: npm ERR! one | npm ERR! two"});

    npm_does("ok");  // a reinstall that works replaces the folder
    ASSERT_TRUE(install(EngineId::codex, "1.11.0"));
    EXPECT_EQ(names_in(engine_dir(EngineId::codex)), std::vector<std::string>{"1.11.0"});
}

TEST_F(InstallTest, InstallsThatDoNotCheckOutLeaveNothing) {
    struct Case {
        const char* mode;
        EngineId engine;
        std::string failure;
    };
    // For silent the message ends after the colon, as npm wrote nothing to stderr. The other modes
    // exit with 0, so their failures come from checking what was laid out: nobin has no `bin` at
    // all, otherbin names another path.
    const Case cases[] = {
        {"silent", EngineId::codex, "npm install failed: "},
        {"nobin", EngineId::codex, codex_package + " installed but its entry is None, expected dist/index.js"},
        {"otherbin", EngineId::codex, codex_package + " installed but its entry is Some(\"lib/main.js\"), expected dist/index.js"},
        {"notjson", EngineId::codex, codex_package + " installed without a readable package.json"},
        {"noclaude", EngineId::claude, claude_package + " installed without the Claude Code it carries for this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        npm_does(c.mode);
        EXPECT_EQ(install(c.engine, "1.11.0"), std::unexpected(c.failure));
        EXPECT_TRUE(names_in(engine_dir(c.engine)).empty());
        for (const auto& name : names_in(data / "adapters")) EXPECT_FALSE(name.starts_with('.')) << name;  // no staging
    }
}

TEST_F(InstallTest, AHangingNpmIsStoppedWithItsChildren) {
    npm_does("hang");
    rt::ManualClock clock;
    auto future = support::start(runtime, install_version(data.path(), EngineId::codex, "1.11.0", env, {}, &clock));
    // The clock may move only once the timeout is waiting on it and both process ids are written;
    // moved earlier, the advance could pass before the timer starts, or the pid list below would
    // be incomplete.
    ASSERT_TRUE(support::wait_until([&] {
        return clock.sleepers() > 0 && std::filesystem::exists(tools / "npm-pids") &&
               std::ranges::count(support::read_file(tools / "npm-pids"), '\n') == 2;
    }));
    clock.advance(300s);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::unexpected((tools / "bin/npm").native() +
                                            " timed out after 300s; it and everything it started were stopped"));
    std::istringstream pids{support::read_file(tools / "npm-pids")};
    // The list holds the background sleep and then the script's shell. Polling allows for
    // processes that take a moment to disappear.
    for (pid_t pid; pids >> pid;)
        EXPECT_TRUE(support::wait_until([&] { return !testing::process_running(pid); })) << pid;
    EXPECT_EQ(names_in(data / "adapters"), std::vector<std::string>{"codex"});
}

// Both tasks start before either is awaited, so they can overlap. Each install removes the
// engine's other versions; without turns one could delete the folder the other has just reported.
TEST_F(InstallTest, InstallsOfOneEngineTakeTurns) {
    auto first = support::start(runtime, install_version(data.path(), EngineId::codex, "1.11.0", env));
    auto second = support::start(runtime, install_version(data.path(), EngineId::codex, "1.12.0", env));
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Whichever ran last is the one left, whole.
    const auto args = support::read_file(tools / "npm-args");
    // npm-args is appended to in the order of the runs, so the version found further along ran
    // last. Either order is fine as long as the folder and the reported state agree with it.
    const std::string last = args.rfind("@1.12.0") > args.rfind("@1.11.0") ? "1.12.0" : "1.11.0";
    EXPECT_EQ(names_in(engine_dir(EngineId::codex)), std::vector<std::string>{last});
    EXPECT_EQ(adapter_state(data / "adapters", spec(EngineId::codex)).installed()->version, last);
}

// A node fits when it exits with 0 and prints a major version of at least 22, with or without a
// leading v: 22.3.0 passes, v21.7.3 does not, and v22.0.0 followed by exit 1 fails in spite of its
// number.
TEST_F(InstallTest, NodeCheckReadsTheLoginShellsNode) {
    struct Case {
        const char* script;
        bool fits;
    };
    const Case cases[] = {
        {"echo v22.0.0", true}, {"echo 22.3.0", true}, {"echo v21.7.3", false},
        {"echo v22.0.0; exit 1", false}, {"true", false}, {"echo banana", false},
    };
    const std::string message = "npm not found on the login-shell PATH (Node 22+ is required)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Exit code 9 turns a call without --version as first argument into a failed check, which
        // pins the argument as well.
        support::write_script(tools / "bin/node", std::string{"[ \"$1\" = --version ] || exit 9\n"} + c.script + "\n");
        const auto checked = support::run_task(runtime, ensure_node_for_install(env, 22));
        EXPECT_EQ(checked.has_value(), c.fits);
        if (!checked) {
            EXPECT_EQ(checked.error(), message);
        }
    }
    std::filesystem::remove(tools / "bin/node");
    // The system folders are dropped too, or a node installed in /usr/bin could be found instead.
    env.path = {(tools / "bin").native()};
    EXPECT_EQ(support::run_task(runtime, ensure_node_for_install(env, 22)), std::unexpected(message));
}

}  // namespace
}  // namespace corvane::agents::engines
