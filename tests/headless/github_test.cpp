// The GitHub runner's environment, command and output readings, with a
// scripted `gh` on the login PATH.

#include "headless/github.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/connection/process/process.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "rt/runtime.h"
#include "support/core.h"
#include <nlohmann/json.hpp>
#include "support/tasks.h"

namespace corvane::headless::github {
namespace {

agents::shellenv::ShellEnv shell_with(const std::filesystem::path& home, std::vector<std::string> path) {
    agents::shellenv::ShellEnv shell;
    shell.home = home.string();
    shell.path.assign(path.begin(), path.end());
    shell.user = "me";
    shell.shell = "/bin/sh";
    shell.lang = "de_DE.UTF-8";
    shell.tmpdir = "/tmp";
    return shell;
}

TEST(Gh, WithoutGhNothingStarts) {
    support::TempDir dir;
    const auto gh = Gh::make(shell_with(dir.path(), {(dir / "empty").string()}));
    EXPECT_FALSE(gh.program);
    EXPECT_EQ(gh.command({"--version"}).error(), "github_cli_missing");
}

TEST(Gh, TheChildGetsExactlyTheKeptEnvironmentInHome) {
    support::TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    support::write_file(bin / "gh", "#!/bin/sh\nenv\necho \"cwd=$(pwd)\"\necho \"args=$*\"\n");
    ASSERT_EQ(::chmod((bin / "gh").c_str(), 0755), 0);

    const auto gh = Gh::make(shell_with(dir.path(), {(dir / "empty").string(), bin.string(), "/usr/bin", "/bin"}));
    ASSERT_EQ(gh.program, (bin / "gh").string());
    auto command = gh.command({"api", "--hostname", std::string{host}, "user"});
    ASSERT_TRUE(command);
    auto child = agents::process::platform::spawn(*command);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    ASSERT_TRUE(out);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out->get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));

    std::set<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.insert(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    // sh adds PWD (and may add SHLVL and _) of its own.
    std::erase_if(lines, [](const std::string& line) {
        return line.starts_with("PWD=") || line.starts_with("SHLVL=") || line.starts_with("_=") ||
               line.starts_with("OLDPWD=");
    });
    const auto path = (dir / "empty").string() + ":" + bin.string() + ":/usr/bin:/bin";
    EXPECT_EQ(lines, (std::set<std::string>{"HOME=" + dir.path().string(), "USER=me", "SHELL=/bin/sh", "TMPDIR=/tmp",
                                            "PATH=" + path, "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "NO_COLOR=1",
                                            "GH_NO_UPDATE_NOTIFIER=1", "GH_NO_EXTENSION_UPDATE_NOTIFIER=1",
                                            "GH_PROMPT_DISABLED=1", "cwd=" + dir.path().string(),
                                            "args=api --hostname github.com user"}));
    // The appended six come last, in order.
    ASSERT_GE(gh.env.size(), 6u);
    EXPECT_EQ(gh.env[gh.env.size() - 6].first, "LANG");
    EXPECT_EQ(gh.env.back().first, "GH_PROMPT_DISABLED");
}

// Gone or a zombie, once SIGKILL has done its work (bounded by 10 s).
bool ends(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat{fmt::format("/proc/{}/stat", pid)};
        std::string line;
        std::getline(stat, line);
        if (line.find(") Z ") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

boost::asio::awaitable<std::expected<agents::process::OwnedChild, std::string>> plain_spawn(
    agents::process::Command command) {
    co_return agents::process::platform::spawn(command);
}

boost::asio::awaitable<std::expected<agents::process::OwnedChild, std::string>> refusing_spawn(
    agents::process::Command) {
    co_return std::unexpected(std::string{"spawner said no"});
}

TEST(Gh, RunsKeepAtMostTheBoundAndKillTheGroup) {
    support::TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // Prints $1 bytes, a line on stderr, leaves a sleeper behind and exits 3.
    support::write_file(bin / "gh", "#!/bin/sh\nhead -c \"$1\" /dev/zero | tr '\\0' x\necho oops >&2\n"
                                    "sleep 300 >/dev/null 2>&1 &\necho $! > \"$HOME/left\"\nexit 3\n");
    ASSERT_EQ(::chmod((bin / "gh").c_str(), 0755), 0);
    const auto gh = Gh::make(shell_with(dir.path(), {bin.string(), "/usr/bin", "/bin"}));
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};

    auto whole = support::run_task(runtime, gh.run({"8192"}, plain_spawn), std::chrono::seconds(30));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->status.code, 3);
    EXPECT_EQ(whole->out, std::string(read_limit, 'x'));
    EXPECT_EQ(whole->err, "oops\n");
    // The sleeper it left is gone with its group.
    const auto left = std::stoi(support::read_file(dir / "left"));
    EXPECT_TRUE(ends(left));

    auto over = support::run_task(runtime, gh.run({"8193"}, plain_spawn), std::chrono::seconds(30));
    EXPECT_EQ(over.error(), "github_check_failed");

    auto refused = support::run_task(runtime, gh.run({"1"}, refusing_spawn));
    EXPECT_EQ(refused.error(), "spawner said no");
    runtime.shutdown();
}

TEST(Gh, TheCheck) {
    support::TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // The version line and the login run answer what the case's files say.
    support::write_file(bin / "gh", "#!/bin/sh\n"
                                    "if [ \"$1\" = --version ]; then cat \"$HOME/version\"; exit 0; fi\n"
                                    "cat \"$HOME/out\"; cat \"$HOME/err\" >&2; exit $(cat \"$HOME/code\")\n");
    ASSERT_EQ(::chmod((bin / "gh").c_str(), 0755), 0);
    const auto gh = Gh::make(shell_with(dir.path(), {bin.string(), "/usr/bin", "/bin"}));
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};

    struct Case {
        std::string version, out, err, code;
        std::optional<std::string> found_version;
        std::string state;
        std::optional<std::string> username;
    };
    const std::string good = "gh version 2.45.0 (2024-03-04)\n";
    const std::vector<Case> cases{
        {good, " octo-cat\n", "", "0", "2.45.0", "signed_in", "octo-cat"},
        {good, std::string(39, 'a') + "\n", "", "0", "2.45.0", "signed_in", std::string(39, 'a')},
        {good, std::string(40, 'a') + "\n", "", "0", "2.45.0", "unknown", std::nullopt},
        {good, "-octo\n", "", "0", "2.45.0", "unknown", std::nullopt},
        {good, "octo_cat\n", "", "0", "2.45.0", "unknown", std::nullopt},
        {good, "", "", "0", "2.45.0", "unknown", std::nullopt},
        {good, "", "gh: Bad credentials (HTTP 401)\n", "1", "2.45.0", "signed_out", std::nullopt},
        {good, "", "gh: Not Found (HTTP 404)\n", "1", "2.45.0", "unknown", std::nullopt},
        {"gh version 2_45\n", "octo\n", "", "0", std::nullopt, "signed_in", "octo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out + c.err);
        support::write_file(dir / "version", c.version);
        support::write_file(dir / "out", c.out);
        support::write_file(dir / "err", c.err);
        support::write_file(dir / "code", c.code);
        const auto report = support::run_task(runtime, gh.probe(plain_spawn), std::chrono::seconds(60));
        EXPECT_TRUE(report.installed);
        EXPECT_EQ(report.version, c.found_version);
        EXPECT_EQ(report_words.to_word(report.state), c.state);
        EXPECT_EQ(report.username, c.username);
        EXPECT_TRUE(report.checked_at && *report.checked_at > 0);
        EXPECT_EQ(report.login, Login{});
    }

    const auto missing = Gh::make(shell_with(dir.path(), {(dir / "empty").string()}));
    const auto report = support::run_task(runtime, missing.probe(plain_spawn));
    EXPECT_EQ(to_json(Report{.checked_at = report.checked_at}).dump(),
              R"({"capability":1,"installed":false,"version":null,"state":"unknown","username":null,"checked_at":)" +
                  std::to_string(*report.checked_at) +
                  R"(,"login":{"state":"idle","verification_url":null,"user_code":null}})");
    EXPECT_EQ(report.state, Report::State::missing);
    EXPECT_FALSE(report.installed);
    runtime.shutdown();
}

TEST(Gh, OutputReadings) {
    struct Case {
        std::string output;
        std::optional<std::string> found;
    };
    const std::vector<Case> versions{
        {"gh version 2.45.0 (2024-03-04)\nhttps://github.com/cli/cli/releases/tag/v2.45.0\n", "2.45.0"},
        {"gh version 2.0.0-rc.1+dev\n", "2.0.0-rc.1+dev"},
        {"gh version " + std::string(64, '1') + "\n", std::string(64, '1')},
        {"gh version " + std::string(65, '1') + "\n", std::nullopt},
        {"gh version 2_45\n", std::nullopt},
        {"gh version 2.45.0 \xff\n", std::nullopt},
        {"gh version\n", std::nullopt},
        {"version 2.45.0\n", std::nullopt},
    };
    for (const auto& c : versions) EXPECT_EQ(version(c.output), c.found) << c.output;

    EXPECT_TRUE(signed_out("To get started with GitHub CLI, please run:  gh auth login\n"));
    EXPECT_TRUE(signed_out("To get started with GitHub CLI, please run: gh auth login\n"));
    EXPECT_TRUE(signed_out("\xff gh: Bad credentials (HTTP 401)\n"));
    EXPECT_FALSE(signed_out("gh: Not Found (HTTP 404)\n"));
    EXPECT_FALSE(signed_out(""));
}

TEST(Gh, DeviceCode) {
    const std::string url_line = "Open this URL to continue in your web browser: https://github.com/login/device\n";
    const Login found{.state = Login::State::device_code,
                      .verification_url = "https://github.com/login/device",
                      .user_code = "AB12-CD34"};
    struct Case {
        std::string output;
        std::optional<Login> login;
    };
    const std::vector<Case> cases{
        {"! First copy your one-time code: AB12-CD34\n" + url_line, found},
        // Colours, carriage returns and the URL line first.
        {"  " + url_line.substr(0, url_line.size() - 1) + "  \r\n\x1b[0;33m!\x1b[0m First copy your one-time code: "
         "\x1b[1mAB12-CD34\x1b[0m\r\n",
         found},
        {"! First copy your one-time code: AB", std::nullopt},
        {"! First copy your one-time code: AB12-CD34\n", std::nullopt},
        // Only the first code line counts.
        {"! First copy your one-time code: ab12-cd34\n! First copy your one-time code: AB12-CD34\n" + url_line,
         std::nullopt},
        {"! First copy your one-time code: AB12-CD345\n" + url_line, std::nullopt},
        {"! First copy your one-time code: AB12_CD34\n" + url_line, std::nullopt},
        {"! First copy your one-time code: AB12-CD34\n"
         "Open this URL to continue in your web browser: https://github.com.example/login/device\n",
         std::nullopt},
        {"! First copy your one-time code: AB12-CD34\n"
         "Open this URL to continue in your web browser: https://github.com/login/device?x\n",
         std::nullopt},
        {"\xff! First copy your one-time code: AB12-CD34\n" + url_line, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(device_code(c.output), c.login) << c.output;
}

}  // namespace
}  // namespace corvane::headless::github
