// Tool checks against fake engine programs on a private PATH: each script
// notes that it ran, so the tests count the probes instead of timing them.

#include "agents/engines/tools.h"

#include <future>

#include <gtest/gtest.h>

#include "agents/engines/adapters/adapters.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::engines {
namespace {

using namespace std::chrono_literals;

class EngineToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.home = home.path();
        env.path = {bin.path()};
    }

    // A program on the private PATH that notes its name and arguments.
    void program(const std::string& name, const std::string& body) { script(bin / name, name, body); }
    void script(const std::filesystem::path& path, const std::string& name, const std::string& body) {
        support::write_logged_script(path, name, body, home / "runs");
    }
    std::vector<std::string> runs() { return support::read_lines(home / "runs"); }
    // An installed Claude adapter at the version installs put in place.
    std::filesystem::path install_claude_adapter() {
        const auto folder = adapter_dir_version(adapters.path(), spec(EngineId::claude), spec(EngineId::claude).pinned_install_version());
        std::filesystem::create_directories(folder / "node_modules/@agentclientprotocol/claude-agent-acp/dist");
        support::write_file(folder / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", "");
        return folder;
    }
    Tools read(EngineId engine, ToolSeams seams = {}) {
        return support::run_task(runtime, read_tools(spec(engine), env, adapters.path(), seams));
    }

    rt::Runtime runtime{};
    support::TempDir home;
    support::TempDir bin;
    support::TempDir adapters;
    shellenv::ShellEnv env;
};

TEST_F(EngineToolsTest, NodeIsRunOnlyWhereTheEngineNeedsItAndOnlyAtItsMajor) {
    program("node", "echo v20.11.1\n");
    program("grok", "echo 'grok 1.2.0'\n");
    program("claude", "echo '2.1.0 (Claude Code)'\n");

    const auto grok = read(EngineId::grok);
    EXPECT_FALSE(grok.node);
    EXPECT_EQ(runs(), (std::vector<std::string>{"grok version"}));

    // Node.js 20 is below Claude's 22: it is asked, and not taken.
    const auto claude = read(EngineId::claude);
    EXPECT_FALSE(claude.node);
    EXPECT_EQ(runs().at(1), "node --version");

    program("node", "echo v22.3.0\n");
    const auto codex = read(EngineId::codex);
    ASSERT_TRUE(codex.node);
    EXPECT_EQ(codex.node->path, bin / "node");
    EXPECT_EQ(codex.node->version, "v22.3.0");
    EXPECT_EQ(codex.node->major, 22u);
}

TEST_F(EngineToolsTest, CliVersionAndInstaller) {
    // No CLI: the installer is offered where its tool is on PATH.
    program("npm", "exit 0\n");
    auto codex = read(EngineId::codex);
    EXPECT_FALSE(codex.cli);
    EXPECT_EQ(codex.cli_installer, CliInstaller::npm);

    // A CLI whose version probe fails keeps its path with an empty version.
    program("codex", "exit 1\n");
    codex = read(EngineId::codex);
    ASSERT_TRUE(codex.cli);
    EXPECT_EQ(codex.cli->path, bin / "codex");
    EXPECT_EQ(codex.cli->version, "");
    EXPECT_FALSE(codex.cli_installer);
    EXPECT_FALSE(codex.cli_blocked);
    EXPECT_FALSE(codex.bundled_cli);
    EXPECT_EQ(codex.adapter, AdapterState{AdapterState::Missing{}});

    program("codex", "echo 'codex-cli 0.5.1'\n");
    codex = read(EngineId::codex);
    ASSERT_TRUE(codex.cli);
    EXPECT_EQ(codex.cli->version, "codex-cli 0.5.1");
}

TEST_F(EngineToolsTest, AHangingCliEndsAtTheProbeBound) {
    program("grok", "exec /bin/sleep 300\n");
    rt::ManualClock clock;
    auto tools = support::start(runtime, read_tools(spec(EngineId::grok), env, adapters.path(),
                                                    ToolSeams{.clock = &clock, .probe_timeout = 2s}));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() > 0; }));
    clock.advance(2s);
    ASSERT_EQ(tools.wait_for(10s), std::future_status::ready);
    const auto result = tools.get();
    EXPECT_FALSE(result.cli);
    // Found, so no installer either.
    EXPECT_FALSE(result.cli_installer);
}

TEST_F(EngineToolsTest, ClaudeProbesTheCliItsAdapterCarries) {
    program("node", "echo v22.3.0\n");
    program("claude", "echo '1.0.0 (Claude Code)'\n");
    const auto folder = install_claude_adapter();
    script(bundled_claude(folder), "bundled", "echo '2.1.5 (Claude Code)'\n");

    const auto claude = read(EngineId::claude);
    ASSERT_TRUE(claude.adapter.installed());
    ASSERT_TRUE(claude.cli);
    EXPECT_EQ(claude.cli->version, "1.0.0 (Claude Code)");
    ASSERT_TRUE(claude.bundled_cli);
    EXPECT_EQ(claude.bundled_cli->version, "2.1.5 (Claude Code)");
    EXPECT_EQ(runs(), (std::vector<std::string>{"node --version", "claude --version", "bundled --version"}));

    // A carried CLI that fails leaves the field empty.
    script(bundled_claude(folder), "bundled", "exit 1\n");
    EXPECT_FALSE(read(EngineId::claude).bundled_cli);
}

}  // namespace
}  // namespace corvane::agents::engines
