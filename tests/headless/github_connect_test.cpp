// The GitHub connection with real parts: a scripted `gh` on the login PATH
// whose answers follow files in its HOME, real process groups, the real
// sign-in state and the agent side's state, the heartbeat against the fake
// platform, and the login's deadline on a manual clock.

#include "headless/github.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/init/states.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/beat.h"
#include "machine/loop.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::headless::github {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Logs each run; its answers follow the files of $HOME. The login prints
// its code in two pieces, split in the middle of the code.
constexpr std::string_view gh_script = R"SH(PATH=/usr/bin:/bin
echo "$*" >> "$HOME/gh.log"
case "$1" in
  --version) echo "gh version 2.45.0 (2024-03-04)"; exit 0 ;;
  api)
    if [ -f "$HOME/api-broken" ]; then echo "gh: Server Error (HTTP 500)" >&2; exit 1; fi
    if [ -f "$HOME/user" ]; then cat "$HOME/user"; exit 0; fi
    echo "To get started with GitHub CLI, please run:  gh auth login" >&2; exit 4 ;;
esac
case "$2" in
  login)
    echo $$ > "$HOME/login.pid"
    if [ -f "$HOME/flood" ]; then head -c 9000 /dev/zero | tr '\0' x >&2; fi
    printf '! First copy your one-time code: AB' >&2
    touch "$HOME/half"
    while [ ! -f "$HOME/go" ]; do sleep 0.02; done
    printf 'CD-1234\nOpen this URL to continue in your web browser: https://github.com/login/device\n' >&2
    while [ ! -f "$HOME/approve" ]; do sleep 0.02; done
    if [ -f "$HOME/approved-user" ]; then cp "$HOME/approved-user" "$HOME/user"; fi
    exit "$(cat "$HOME/approve")" ;;
  setup-git) exit 0 ;;
  logout)
    if [ -f "$HOME/logout-fails" ]; then exit 1; fi
    if [ -f "$HOME/after-logout" ]; then mv "$HOME/after-logout" "$HOME/user"; else rm -f "$HOME/user"; fi
    exit 0 ;;
esac
exit 2
)SH";

constexpr std::string_view default_report =
    R"({"capability":1,"installed":false,"version":null,"state":"unknown","username":null,"checked_at":null,)"
    R"("login":{"state":"idle","verification_url":null,"user_code":null}})";
constexpr std::string_view version_run = "--version";
constexpr std::string_view user_run = "api --hostname github.com user --jq .login";
constexpr std::string_view login_run = "auth login --hostname github.com --git-protocol https --web";

enum class Beats { off, on };

class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        fs::create_directories(home);
        fs::create_directories(bin);
        support::write_script(bin / "gh", gh_script);
    }

    void TearDown() override { stop(); }

    void start(bool headless, Beats beats = Beats::off) {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform.origin(),
                                     auth::AuthDeps{.runtime = &runtime, .clock = &auth_clock,
                                                    .client = std::move(*client),
                                                    .store = [] { return auth::CredsStore::file; }});
        app->manage<machine::MachineState>(machine::MachineDeps{
            .machine_uid = "m-1",
            .app_version = "1.1.0",
            .client = machine::shared_client(runtime).value(),
            .clock = &beat_clock,
            .owners = machine::Owners{.setup_report = [this]() -> std::optional<machine::SetupReport> {
                return machine::SetupReport{.report = {{"github", current(*app)}}, .fingerprint = "f"};
            }}});
        agents::manage_states(
            *app, agents::Stores{.data_dir = root / "data", .home = home},
            agents::StateDeps{.runtime = &runtime, .capture = [this] { return shell(); }, .clock = &clock,
                              .headless = headless});
        auth::SignInHooks hooks{.github = [this](bool) { on_auth_changed(*app); }};
        if (beats == Beats::on) hooks.machine = [this](bool in) { machine::on_auth_changed(*app, in); };
        auth().set_hooks(std::move(hooks));
    }

    void stop() {
        if (!app) return;
        cancel();
        app->state<rt::Runtime>().shutdown();
        // Kept until the clocks are gone: their sleepers still reach the runtime.
        retired.push_back(std::move(app));
    }

    agents::shellenv::ShellEnv shell() const {
        agents::shellenv::ShellEnv out;
        out.home = home.string();
        out.path = {bin.string()};
        out.user = "me";
        out.shell = "/bin/sh";
        return out;
    }

    auth::AuthState& auth() { return app->state<auth::AuthState>(); }
    auth::AuthContext context() { return auth().context().value(); }
    void sign_in(std::string token = "tok") {
        auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", 7}}});
    }

    std::expected<void, std::string> order(std::string kind) { return order_as(context(), std::move(kind)); }
    std::expected<void, std::string> order_as(auth::AuthContext as, std::string kind) {
        return support::run_task(app->state<rt::Runtime>(), apply(*app, std::move(as), agents::orders::order_kind_of(kind)),
                                 60s);
    }

    static Runtime held() {
        return runtime().copy();
    }
    // The job ended with this login state.
    static bool settled(std::string_view login) {
        return support::wait_until([&] {
            const auto now = held();
            return !now.busy && now.report.checked_at && login_words.to_word(now.report.login.state) == login;
        }, 30s);
    }
    void touch(std::string_view name, std::string_view bytes = {}) { support::write_file(home / name, bytes); }
    [[nodiscard]] bool shows(std::string_view name) const {
        return support::wait_until([&] { return fs::exists(home / name); }, 30s);
    }
    // The login child leads its group, so its id names the group.
    pid_t login_group() {
        // The shell creates the file before it writes the number: wait for the whole line.
        std::string line;
        EXPECT_TRUE(support::wait_until([&] {
            line = fs::exists(home / "login.pid") ? support::read_file(home / "login.pid") : std::string{};
            return line.ends_with('\n');
        }, 30s));
        return line.empty() ? -1 : std::stoi(line);
    }
    static bool group_gone(pid_t group) {
        return support::wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 30s);
    }
    [[nodiscard]] std::vector<std::string> runs() const { return support::read_lines(home / "gh.log"); }
    void clear_home() {
        fs::remove_all(home);
        fs::create_directories(home);
    }

    support::TempDir root;
    fs::path home = root / "home";
    fs::path bin = root / "bin";
    support::FakePlatform platform;
    std::vector<std::unique_ptr<framework::App>> retired;
    std::unique_ptr<framework::App> app;
    rt::ManualClock auth_clock;
    rt::ManualClock beat_clock;
    rt::ManualClock clock;  // the agent side's: the login's deadline
};

TEST_F(Connection, TheLoginCodeGoesOutInAnImmediateBeatWhileOtherJobsWait) {
    platform.reply("POST", std::string{machine::register_path}, 200,
                   R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
    platform.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
    start(true, Beats::on);
    sign_in();
    ASSERT_TRUE(support::wait_until([&] { return !platform.requests().empty(); }));

    ASSERT_TRUE(order("github_connect"));
    ASSERT_TRUE(shows("half"));
    EXPECT_EQ(held().report.login, Login{.state = Login::State::starting});
    EXPECT_EQ(order("github_check").error(), "github_busy_or_cancelled");

    // The beat clock moves only past the gap after the connect's beat: only
    // the publication's kick sends the next one.
    ASSERT_TRUE(support::wait_until([&] {
        return std::ranges::any_of(platform.requests(),
                                   [](const auto& request) { return request.path() == machine::heartbeat_path; });
    }));
    beat_clock.advance(machine::fast_timing.after_beat);
    touch("go");
    const std::string code =
        R"("login":{"state":"device_code","verification_url":"https://github.com/login/device","user_code":"ABCD-1234"})";
    EXPECT_TRUE(support::wait_until([&] {
        for (const auto& request : platform.requests())
            if (request.path() == machine::heartbeat_path && request.body.find(code) != std::string::npos) return true;
        return false;
    }, 30s));
    EXPECT_EQ(runs(), (std::vector<std::string>{std::string{version_run}, std::string{user_run},
                                                std::string{login_run}}));
}

TEST_F(Connection, ADisconnectEndsAWaitingLoginForGood) {
    start(true);
    sign_in();
    touch("user", "octocat\n");
    ASSERT_TRUE(order("github_connect"));
    const pid_t group = login_group();
    const auto connect_ticket = held().ticket;

    ASSERT_TRUE(order("github_disconnect"));
    EXPECT_TRUE(group_gone(group));
    // The watch's deadline is gone with it.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 0; }));
    const auto after = held();
    EXPECT_FALSE(after.busy);
    EXPECT_EQ(report_words.to_word(after.report.state), "signed_out");
    EXPECT_EQ(after.report.login, Login{});
    const std::vector<std::string> expected{std::string{version_run}, std::string{user_run}, std::string{login_run},
                                            std::string{version_run}, std::string{user_run},
                                            "auth logout --hostname github.com --user octocat",
                                            std::string{version_run}, std::string{user_run}};
    EXPECT_EQ(runs(), expected);

    // The superseded job starts nothing more.
    auto command = Gh::make(shell()).command({"--version"});
    ASSERT_TRUE(command);
    EXPECT_EQ(support::run_task(app->state<rt::Runtime>(), spawn_checked(*app, context(), connect_ticket, *command))
                  .error(),
              "github_cancelled");
    EXPECT_EQ(runs(), expected);
    EXPECT_EQ(held().report, after.report);
}

TEST_F(Connection, AnUnapprovedCodeIsAbandonedAfterTheLimit) {
    start(true);
    sign_in();
    touch("go");
    ASSERT_TRUE(order("github_connect"));
    const pid_t group = login_group();
    ASSERT_TRUE(support::wait_until([] { return held().report.login.state == Login::State::device_code; }, 30s));

    clock.advance(login_limit);
    EXPECT_TRUE(settled("abandoned"));
    EXPECT_TRUE(group_gone(group));
}

TEST_F(Connection, LoginOutcomes) {
    struct Case {
        std::string name;
        bool headless;
        std::vector<std::pair<std::string, std::string>> files;
        std::string login;
        bool git_set_up;
    };
    const std::vector<Case> cases{
        {"headless", true, {{"go", ""}, {"approve", "0"}, {"approved-user", "octocat\n"}}, "signed_in", true},
        {"desktop", false, {{"go", ""}, {"approve", "0"}, {"approved-user", "octocat\n"}}, "signed_in", false},
        {"still signed out", true, {{"go", ""}, {"approve", "0"}}, "failed", false},
        {"refused", true, {{"go", ""}, {"approve", "1"}}, "failed", false},
        {"too much before the code", true, {{"flood", ""}}, "failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_home();
        for (const auto& [name, bytes] : c.files) touch(name, bytes);
        start(c.headless);
        sign_in();
        ASSERT_TRUE(order("github_connect"));
        EXPECT_TRUE(settled(c.login));
        const auto setup_git = std::ranges::count(runs(), "auth setup-git --hostname github.com");
        EXPECT_EQ(setup_git, c.git_set_up ? 1 : 0);
        EXPECT_EQ(held().report.username, c.login == "signed_in" ? std::optional<std::string>{"octocat"} : std::nullopt);
        stop();
    }
}

TEST_F(Connection, OrderAnswers) {
    struct Case {
        std::string kind;
        std::vector<std::pair<std::string, std::string>> files;
        std::string error;  // empty: success
        std::string state;
        std::optional<std::string> username{};
        bool without_gh = false;
    };
    const std::vector<Case> cases{
        {"github_check", {{"user", "octocat\n"}}, "", "signed_in", "octocat"},
        {"github_disconnect", {{"user", "octocat\n"}}, "", "signed_out"},
        {"github_disconnect", {}, "", "signed_out"},
        {"github_disconnect", {{"user", "octocat\n"}, {"logout-fails", ""}}, "github_disconnect_failed", "signed_in",
         "octocat"},
        {"github_disconnect", {{"user", "octocat\n"}, {"after-logout", "octocat\n"}}, "github_disconnect_unconfirmed",
         "signed_in", "octocat"},
        {"github_disconnect", {{"user", "octocat\n"}, {"after-logout", "hubot\n"}}, "", "signed_in", "hubot"},
        {"github_disconnect", {{"api-broken", ""}}, "github_identity_unknown", "unknown"},
        {"github_connect", {{"api-broken", ""}}, "github_check_failed", "unknown"},
        {"github_connect", {}, "github_cli_missing: install GitHub CLI (gh) on this computer, then check the connection",
         "missing", std::nullopt, true},
    };
    start(true);
    sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.error);
        clear_home();
        for (const auto& [name, bytes] : c.files) touch(name, bytes);
        if (c.without_gh) fs::rename(bin / "gh", bin / "gh.off");
        const auto answer = order(c.kind);
        if (c.without_gh) fs::rename(bin / "gh.off", bin / "gh");
        EXPECT_EQ(answer ? std::string{} : answer.error(), c.error);
        const auto after = held();
        EXPECT_FALSE(after.busy);
        EXPECT_EQ(report_words.to_word(after.report.state), c.state);
        EXPECT_EQ(after.report.username, c.username);
    }
    EXPECT_EQ(order("github_frobnicate").error(), "unknown_kind");
    auto no_user = context();
    no_user.user_id.reset();
    EXPECT_EQ(order_as(no_user, "github_check").error(), "not_owner");
}

TEST_F(Connection, TheFirstReportOfASignInStartsOneCheck) {
    start(true);
    EXPECT_EQ(current(*app).dump(), default_report);
    sign_in();
    touch("user", "octocat\n");
    EXPECT_EQ(current(*app).dump(), default_report);
    EXPECT_TRUE(settled("idle"));
    // The beat is kicked once the fenced change is made, not with it.
    EXPECT_TRUE(support::wait_until([&] { return app->state<machine::MachineState>().take_kick_now(); }));
    EXPECT_NE(current(*app).dump().find(R"("state":"signed_in","username":"octocat")"), std::string::npos);
    EXPECT_EQ(runs().size(), 2u);

    // A sign-in change during a connect ends the login; the next report
    // starts over.
    ASSERT_TRUE(order("github_connect"));
    const pid_t group = login_group();
    sign_in("tok-2");
    EXPECT_TRUE(group_gone(group));
    EXPECT_EQ(current(*app).dump(), default_report);
    EXPECT_TRUE(settled("idle"));
    EXPECT_EQ(runs().size(), 7u);
}

}  // namespace
}  // namespace corvane::headless::github
