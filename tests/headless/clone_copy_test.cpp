// Repository copies with real parts: real git clones a bare repository that
// the temporary HOME's .gitconfig puts in the GitHub origin's place, a
// scripted `gh` and git wrappers on the login PATH, the real sign-in state,
// the agent side's state in a temporary data folder, and the orders' worker
// posting to the fake platform, its repository owner installed as start-up
// installs it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/disk/repo_space.h"
#include "agents/runtime/state/state.h"
#include "agents/orders/worker.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/clone/flight.h"
#include "headless/clone/names.h"
#include "headless/clone/order.h"
#include "headless/clone/registry.h"
#include "headless/clone/report.h"
#include "headless/clone/runner.h"
#include "headless/managed.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/recording_entry.h"
#include "support/tasks.h"

namespace corvane::headless::clone {
namespace {

[[maybe_unused]] auto& display_environment = support::add_display_environment();

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const Repository repo_r{.owner = "o", .name = "r"};
const Repository repo_s{.owner = "o", .name = "s"};

constexpr std::string_view gh_script = R"SH(PATH=/usr/bin:/bin
echo "gh $*" >> "$HOME/gh.log"
case "$1" in
  --version) echo "gh version 2.40.0 (2024-01-01)"; exit 0 ;;
  auth) if [ -f "$HOME/setup-fails" ]; then exit 1; fi; exit 0 ;;
  api)
    if [ "$4" = user ]; then
      if [ -f "$HOME/signed-out" ]; then echo "To get started with GitHub CLI, please run:  gh auth login" >&2; exit 4; fi
      echo octocat; exit 0
    fi
    if [ -f "$HOME/access-err" ]; then cat "$HOME/access-err" >&2; exit 1; fi
    if [ -f "$HOME/access-out" ]; then cat "$HOME/access-out"; exit 0; fi
    echo "${4#repos/}"; exit 0 ;;
esac
exit 2
)SH";

// Notes each run, then is git.
constexpr std::string_view git_script = R"SH(echo "git $*" >> "$HOME/git.log"
exec /usr/bin/git "$@"
)SH";

// Makes the partial folder, reports 10 % and waits for "git-go" (which may
// never come), then is git.
constexpr std::string_view waiting_git_script = R"SH(PATH=/usr/bin:/bin
echo $$ >> "$HOME/git.pids"
for last; do :; done
mkdir -p "$last"
echo "Receiving objects:  10% (1/10)" >&2
while [ ! -f "$HOME/git-go" ]; do sleep 0.05; done
exec /usr/bin/git "$@"
)SH";

class Copies : public ::testing::Test {
protected:
    void SetUp() override {
        logs.clear();
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        // The orders' folder check refuses a protected folder that does not
        // exist, so the sign-in file's folder is there.
        fs::create_directories(config_home / "my-corvane");
        fs::create_directories(bin);
        support::write_script(bin / "gh", gh_script);
        support::write_script(bin / "git", git_script);
        for (const auto& [repository, name] : {std::pair{repo_r, "r"}, std::pair{repo_s, "s"}}) {
            auto& source = sources.emplace_back(std::make_unique<support::GitRepo>());
            source->commit("first", {{"README", name}});
            const auto bare = source->add_bare_remote();
            gitconfig += fmt::format("[url \"file://{}\"]\n\tinsteadOf = {}\n", bare.string(), clone_url(repository));
        }
        support::write_file(home / ".gitconfig", gitconfig);
        build(false);
    }

    void build(bool headless) {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform.origin(),
                                     auth::AuthDeps{.runtime = &runtime, .clock = &clock, .client = std::move(*client),
                                                    .store = [] { return auth::CredsStore::file; }});
        auth().set_hooks(auth::SignInHooks{.clone = [this](bool) { on_auth_changed(*app); }});
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1",
                                                                .app_version = "1.1.0",
                                                                .client = machine::shared_client(runtime).value(),
                                                                .clock = &clock});
        app->manage<agents::AgentsState>(
            agents::Stores{.data_dir = data.path(), .home = home},
            agents::StateDeps{.runtime = &runtime, .capture = [this] { return shell(); }, .clock = &clock,
                              .headless = headless});
        auth::set_session(auth(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        agents::commands::account_neighbours(*app).clear_page_refusal = [this](framework::App&, std::string_view reason) {
            refusals.add(std::string{reason});
        };
    }

    void TearDown() override {
        // Every copy ends before the runtime goes.
        cancel();
        ASSERT_TRUE(support::wait_until([] { return permits().available() == copy_slots; }, std::chrono::seconds(30)));
        app->state<rt::Runtime>().shutdown();
    }

    agents::shellenv::ShellEnv shell() const {
        agents::shellenv::ShellEnv out;
        out.home = home.string();
        out.path.assign(path.begin(), path.end());
        out.user = "me";
        out.shell = "/bin/sh";
        return out;
    }

    auth::AuthState& auth() { return app->state<auth::AuthState>(); }
    auth::AuthContext context() { return auth().context().value(); }
    rt::Runtime& runtime() { return app->state<rt::Runtime>(); }
    fs::path landing(const Repository& repository) { return fs::canonical(home) / "corvane-repos" / repository.owner / repository.name; }

    // What `begin` puts in the table before a copy runs.
    void insert(const Repository& repository, std::uint64_t order) {
        const auto ctx = context();
        in_flight().with([&](FlightMap& map) {
            map.emplace(key_of(repository), InFlight{.api_base = ctx.api_base, .user_id = *ctx.user_id,
                                                     .auth_generation = ctx.generation, .dest = dest(home, repository),
                                                     .order = order});
        });
    }
    void remove(std::uint64_t order) {
        in_flight().with([&](FlightMap& map) { std::erase_if(map, [&](const auto& item) { return item.second.order == order; }); });
    }
    std::future<CopyOutcome> start_copy(const Repository& repository, std::uint64_t order) {
        insert(repository, order);
        return support::start(runtime(), run(*app, order, repository, context()));
    }
    CopyOutcome copy_now(const Repository& repository = repo_r, std::uint64_t order = 5) {
        auto outcome = start_copy(repository, order);
        if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the copy did not finish");
        remove(order);
        return outcome.get();
    }
    // The runner as `run` assembles it, with another limit or flag.
    Copier copier(const Repository& repository, std::uint64_t order, std::chrono::nanoseconds limit, bool headless,
                  std::vector<std::string> login_path) {
        auto env = shell();
        env.path.assign(login_path.begin(), login_path.end());
        std::optional<fs::path> git;
        if (auto found = agents::shellenv::which_in(env.path_string(), "git")) git = *found;
        return Copier{.env = git_env(github::child_env(env)), .home = home,
                      .protected_folders = protected_dirs(*app).value(), .git = git, .limit = limit,
                      .gh = github::Gh::make(env), .spawner = copy_spawner(*app, key_of(repository), order, context()),
                      .headless = headless};
    }
    CopyOutcome copy_with(const Copier& runner, const Repository& repository, std::uint64_t order) {
        insert(repository, order);
        auto outcome = support::run_task(runtime(),
                                         runner.copy(repository, order, nullptr,
                                                     copy_confirm(*app, key_of(repository), order, context())),
                                         std::chrono::seconds(60));
        remove(order);
        return outcome;
    }

    std::vector<pid_t> git_pids() const {
        std::vector<pid_t> out;
        for (const auto& line : support::read_lines(home / "git.pids")) out.push_back(std::stoi(line));
        return out;
    }
    bool git_ran() const { return fs::exists(home / "git.log") || fs::exists(home / "git.pids"); }
    static bool group_gone(pid_t group) {
        return support::wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; });
    }
    std::vector<fs::path> partials(const Repository& repository) const {
        return stale_partials(home / "corvane-repos" / repository.owner, repository.name);
    }

    support::TempDir config_home;
    support::TempDir data;
    support::TempDir root;
    fs::path home = root / "home";
    fs::path bin = root / "bin";
    std::vector<std::string> path{bin.string()};
    std::vector<std::unique_ptr<support::GitRepo>> sources;
    std::string gitconfig;
    support::FakePlatform platform;
    support::CallLog refusals;
    support::LogCapture& logs = support::LogCapture::install();
    std::unique_ptr<framework::App> app;
    rt::ManualClock clock;
};

// ---- the runner

TEST_F(Copies, ARealCloneLandsAndIsFoundAgain) {
    const auto made = copy_now();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (Copied{.folder = landing(repo_r), .reused = false}));
    EXPECT_EQ(support::read_file(landing(repo_r) / "README"), "r");
    EXPECT_TRUE(partials(repo_r).empty());
    const auto gh_calls = support::read_lines(home / "gh.log");
    EXPECT_EQ(gh_calls, (std::vector<std::string>{"gh --version", "gh api --hostname github.com user --jq .login",
                                                  "gh api --hostname github.com repos/o/r --jq .full_name"}));
    const auto git_calls = support::read_lines(home / "git.log");
    ASSERT_EQ(git_calls.size(), 1u);
    EXPECT_EQ(git_calls[0], fmt::format("git clone -c credential.https://github.com.helper= -c "
                                        "credential.https://github.com.helper=!'{}/gh' auth git-credential "
                                        "--filter=blob:none --no-recurse-submodules --progress -- "
                                        "https://github.com/o/r.git {}/.r.partial-5",
                                        bin.string(), landing(repo_r).parent_path().string()));

    // The copy is there: reused, without git.
    fs::remove(home / "git.log");
    EXPECT_EQ(copy_now(repo_r, 6), (CopyOutcome{Copied{.folder = landing(repo_r), .reused = true}}));
    EXPECT_FALSE(git_ran());
}

TEST_F(Copies, TheAccessCheckIgnoresLetterCaseAndPartialsOfEarlierRunsGo) {
    support::write_file(home / "access-out", "O/R\n");
    fs::create_directories(home / "corvane-repos" / "o" / ".r.partial-3" / "junk");
    const auto made = copy_now();
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(partials(repo_r).empty());
}

TEST_F(Copies, TheRunnersWords) {
    const fs::path quoted = root / "q'uote";
    fs::create_directories(quoted);
    support::write_script(quoted / "gh", gh_script);
    support::write_script(quoted / "git", git_script);
    const struct {
        std::string_view name;
        std::function<void()> arrange;
        std::function<CopyOutcome()> copy;
        std::string_view want;
        bool git_runs;
    } cases[] = {
        {"no gh", [&] { fs::remove(bin / "gh"); }, [&] { return copy_now(); }, "github_cli_missing", false},
        {"signed out", [&] { support::write_file(home / "signed-out", ""); }, [&] { return copy_now(); },
         "github_not_connected", false},
        {"SAML with 403",
         [&] { support::write_file(home / "access-err", "gh: Resource protected by organization SAML enforcement. (HTTP 403)"); },
         [&] { return copy_now(); }, "repository_sso", false},
        {"404", [&] { support::write_file(home / "access-err", "gh: Not Found (HTTP 404)"); }, [&] { return copy_now(); },
         "repository_not_readable", false},
        {"another name", [&] { support::write_file(home / "access-out", "o/renamed\n"); }, [&] { return copy_now(); },
         "repository_not_readable", false},
        {"access refused signed out", [&] { support::write_file(home / "access-err", "HTTP error (HTTP 401)"); },
         [&] { return copy_now(); }, "github_not_connected", false},
        {"access fails otherwise", [&] { support::write_file(home / "access-err", "boom"); }, [&] { return copy_now(); },
         "github_check_failed", false},
        {"no git", [&] { fs::remove(bin / "git"); }, [&] { return copy_now(); }, "git_missing", false},
        {"a link at the destination",
         [&] {
             fs::create_directories(home / "corvane-repos" / "o");
             fs::create_directory_symlink(root.path(), home / "corvane-repos" / "o" / "r");
         },
         [&] { return copy_now(); }, "folder_taken", false},
        {"headless auth setup-git failing", [&] { support::write_file(home / "setup-fails", ""); },
         [&] { return copy_with(copier(repo_r, 5, copy_limit, true, path), repo_r, 5); }, "github_check_failed", false},
        {"a quote in gh's path", [] {},
         [&] { return copy_with(copier(repo_r, 5, copy_limit, false, {quoted.string()}), repo_r, 5); },
         "github_cli_missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto outcome = c.copy();
        EXPECT_EQ(outcome, (CopyOutcome{std::unexpected(c.want)}));
        EXPECT_EQ(git_ran(), c.git_runs);
        // Put everything back for the next case.
        for (const auto* left : {"signed-out", "access-err", "access-out", "setup-fails", "git.log", "gh.log"})
            fs::remove(home / left);
        fs::remove_all(home / "corvane-repos");
        support::write_script(bin / "gh", gh_script);
        support::write_script(bin / "git", git_script);
    }
}

TEST_F(Copies, HeadlessSetsGitUpThroughGh) {
    const auto made = copy_with(copier(repo_r, 5, copy_limit, true, path), repo_r, 5);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(support::read_lines(home / "gh.log").back(), "gh auth setup-git --hostname github.com");
}

TEST_F(Copies, ASignOutWhileGitRunsStopsItsGroup) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1 && !partials(repo_r).empty(); }));
    ASSERT_TRUE(support::wait_until(
        [] { return in_flight().with([](FlightMap& map) { return map.at("o/r").percent.has_value(); }); }));
    EXPECT_EQ(in_flight().with([](FlightMap& map) { return map.at("o/r").percent; }), std::optional<std::uint8_t>{10});
    auth::set_session(auth(), std::nullopt);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), (CopyOutcome{std::unexpected(std::string_view{"auth_changed"})}));
    EXPECT_TRUE(partials(repo_r).empty());
    EXPECT_FALSE(fs::exists(landing(repo_r)));
    EXPECT_TRUE(group_gone(git_pids().at(0)));
    EXPECT_TRUE(in_flight().with([](FlightMap& map) { return map.empty(); }));
}

TEST_F(Copies, ATokenRefreshWhileGitRunsKeepsTheCopy) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1; }));
    const auto before = context().generation;
    auth::set_session(auth(), auth::Session{.token = "tok2", .user = {{"id", 7}}});
    EXPECT_EQ(in_flight().with([](FlightMap& map) { return map.at("o/r").auth_generation; }), before + 1);
    support::write_file(home / "git-go", "");
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    remove(5);
    const auto made = outcome.get();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->folder, landing(repo_r));
    EXPECT_EQ(support::read_file(landing(repo_r) / "README"), "r");
}

TEST_F(Copies, AnotherUserSignedInStopsTheCopy) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1; }));
    auth::set_session(auth(), auth::Session{.token = "tok2", .user = {{"id", 8}}});
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), (CopyOutcome{std::unexpected(std::string_view{"auth_changed"})}));
    EXPECT_TRUE(group_gone(git_pids().at(0)));
}

TEST_F(Copies, TheTimeLimit) {
    support::write_script(bin / "git", waiting_git_script);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = copy_with(copier(repo_r, 5, std::chrono::seconds(1), false, path), repo_r, 5);
    EXPECT_EQ(outcome, (CopyOutcome{std::unexpected(std::string_view{"copy_timed_out"})}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(partials(repo_r).empty());
    EXPECT_TRUE(group_gone(git_pids().at(0)));
}

TEST_F(Copies, CancelKillsEveryGroup) {
    support::write_script(bin / "git", waiting_git_script);
    auto first = start_copy(repo_r, 5);
    auto second = start_copy(repo_s, 6);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 2; }));
    cancel();
    for (auto* outcome : {&first, &second}) {
        ASSERT_EQ(outcome->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(outcome->get(), (CopyOutcome{std::unexpected(std::string_view{"auth_changed"})}));
    }
    for (const auto pid : git_pids()) EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(partials(repo_r).empty());
    EXPECT_TRUE(partials(repo_s).empty());
}

TEST_F(Copies, SomethingAtTheDestinationWhenGitEndsTakesIt) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1; }));
    fs::create_directories(landing(repo_r));
    support::write_file(home / "git-go", "");
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    remove(5);
    EXPECT_EQ(outcome.get(), (CopyOutcome{std::unexpected(std::string_view{"folder_taken"})}));
    EXPECT_TRUE(partials(repo_r).empty());
}

// ---- the order

class CopyOrders : public Copies {
protected:
    std::vector<Json> posts() const {
        std::vector<Json> out;
        for (const auto& request : platform.requests())
            if (request.path() == agents::orders::result_path) out.push_back(Json::parse(request.body));
        return out;
    }
    void beat(std::vector<agents::orders::Order> orders) {
        support::run_task(runtime(), agents::orders::work(*app, std::move(orders), context()), std::chrono::seconds(30));
    }
    static agents::orders::Order clone_order(std::uint64_t id, std::string_view args) {
        return agents::orders::Order{.id = id, .kind = "repo_clone", .args = Json::parse(args)};
    }
    // The answers posted, and every copy task and answer done with.
    bool answered(std::size_t count) {
        return support::wait_until(
            [&] {
                return posts().size() >= count && permits().available() == copy_slots &&
                       agents::orders::orders_state(*app).worker.available() == 1;
            },
            std::chrono::seconds(60));
    }
    Json repos_file() const { return Json::parse(support::read_file(data / "agents" / "repos.json")); }
    void SetUp() override {
        Copies::SetUp();
        agents::repo_space::install_repository_orders(*app);
        platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    }
};

TEST_F(CopyOrders, ACopyIsAnsweredLaterRecordedAndJoinedThenReused) {
    beat({clone_order(1, R"({"repository":"o/r","group":7})")});
    ASSERT_TRUE(answered(1));
    const auto folder = landing(repo_r).string();
    EXPECT_EQ(posts().at(0), Json::parse(fmt::format(
                                 R"({{"uid":"m-1","id":1,"ok":true,"result":{{"path":"{}","repository":"o/r","reused":false}}}})",
                                 folder)));
    const auto file = data / "headless" / "repositories.json";
    EXPECT_EQ(support::read_file(file),
              fmt::format(R"({{"copies":[{{"origin":"{}","owner":7,"repository":"o/r","path":"{}"}}]}})",
                          platform.origin(), folder));
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(repos_file()["mappings"]["workspace:7"][0]["path"], folder);
    EXPECT_EQ(refusals.lines(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(in_flight().with([](FlightMap& map) { return map.empty(); }));
    const auto messages = logs.take_messages();
    EXPECT_NE(std::ranges::find(messages, "headless copy: order 1 answered done"), messages.end());

    // Again: at once, from the recorded folder.
    fs::remove(home / "git.log");
    beat({clone_order(2, R"({"repository":"o/r","group":7})")});
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(posts().at(1), Json::parse(fmt::format(
                                 R"({{"uid":"m-1","id":2,"ok":true,"result":{{"path":"{}","repository":"o/r","reused":true}}}})",
                                 folder)));
    EXPECT_FALSE(git_ran());
    const auto again = logs.take_messages();
    EXPECT_NE(std::ranges::find(again, "headless copy: order 2 reuses a recorded folder"), again.end());
    EXPECT_EQ(refusals.lines(), std::vector<std::string>{"folder"});  // already joined
}

TEST_F(CopyOrders, RefusalsAtOnce) {
    support::write_script(bin / "git", waiting_git_script);
    beat({clone_order(1, R"({"repository":"o/r"})"), clone_order(2, R"({"repository":"o/r","group":3})"),
          clone_order(3, R"({"repository":"O/r"})")});
    ASSERT_TRUE(support::wait_until([&] { return posts().size() >= 2; }));
    EXPECT_EQ(posts().at(0), Json::parse(R"({"uid":"m-1","id":2,"ok":false,"error":"copy_in_progress"})"));
    EXPECT_EQ(posts().at(1), Json::parse(R"({"uid":"m-1","id":3,"ok":false,"error":"bad_args"})"));
    support::write_file(home / "git-go", "");
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(posts().at(2)["ok"], true);
}

TEST_F(CopyOrders, TwoRunAtATimeAndTheReportShowsAllThree) {
    support::write_script(bin / "git", waiting_git_script);
    for (const auto* name : {"t"}) {
        auto& source = sources.emplace_back(std::make_unique<support::GitRepo>());
        source->commit("first", {{"README", name}});
        gitconfig += fmt::format("[url \"file://{}\"]\n\tinsteadOf = https://github.com/o/{}.git\n",
                                 source->add_bare_remote().string(), name);
    }
    support::write_file(home / ".gitconfig", gitconfig);
    beat({clone_order(1, R"({"repository":"o/r"})"), clone_order(2, R"({"repository":"o/s"})"),
          clone_order(3, R"({"repository":"o/t"})")});
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 2; }));
    ASSERT_TRUE(support::wait_until([] {
        return in_flight().with([](FlightMap& map) {
            return std::ranges::count_if(map, [](const auto& item) { return item.second.percent.has_value(); }) == 2;
        });
    }));
    const auto rows = report(*app);
    ASSERT_EQ(rows.size(), 3u);
    std::size_t waiting = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(row["state"], "copying");
        if (row["percent"].is_null())
            ++waiting;
        else
            EXPECT_EQ(row["percent"], 10);
    }
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(rows[0]["repository"], "o/r");
    EXPECT_EQ(rows[0]["path"], (home / "corvane-repos" / "o" / "r").string());
    EXPECT_EQ(git_pids().size(), 2u);

    support::write_file(home / "git-go", "");
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(git_pids().size(), 3u);
    for (const auto& post : posts()) EXPECT_EQ(post["ok"], true) << post.dump();
    // All three are ready now.
    const auto ready = report(*app);
    ASSERT_EQ(ready.size(), 3u);
    for (const auto& row : ready) {
        EXPECT_EQ(row["state"], "ready");
        EXPECT_TRUE(row["percent"].is_null());
    }
}

TEST_F(CopyOrders, AnOrderThatNamesItsUserReusesOnlyItsWorkspacesFolders) {
    ASSERT_TRUE(copy_now(repo_r, 5));
    // Recorded under another key only.
    app->state<agents::AgentsState>().repos.with([&](agents::repos::Repos& record) {
        record.add_at("workspace:9", landing(repo_r), 1);
    });
    fs::remove(home / "git.log");
    app->manage<managed::ManagedGroups>();
    managed::set(*app, {7});
    auto by = clone_order(1, R"({"repository":"o/r","group":7})");
    by.workspace = 7;
    by.by = agents::orders::By{.id = 3, .name = "Ann"};
    beat({by});
    ASSERT_TRUE(answered(1));
    // Not reused from the record, but found at the destination by the runner.
    EXPECT_EQ(posts().at(0)["result"]["reused"], true);
    EXPECT_TRUE(fs::exists(home / "gh.log"));
    EXPECT_FALSE(git_ran());
}

TEST_F(CopyOrders, TheReportListsThisSignInsCopiesAtMost64) {
    Registry registry;
    for (int i = 0; i < 70; ++i) {
        const auto folder = home / fmt::format("f{}", i);
        fs::create_directories(folder);
        registry.copies.push_back(
            Entry{.origin = platform.origin(), .owner = 7, .repository = fmt::format("o/r{}", i), .path = folder});
    }
    registry.copies.push_back(Entry{.origin = platform.origin(), .owner = 8, .repository = "o/x", .path = home});
    support::write_file(data / "headless" / "repositories.json", registry.serialized());
    // A copy in flight under an older generation hides its ready row too.
    const auto ctx = context();
    in_flight().with([&](FlightMap& map) {
        map.emplace("o/r0", InFlight{.api_base = ctx.api_base, .user_id = 7, .auth_generation = ctx.generation - 1,
                                     .dest = "/d", .order = 1});
    });
    const auto rows = report(*app);
    ASSERT_EQ(rows.size(), 64u);
    EXPECT_EQ(rows[0], Json::parse(fmt::format(R"({{"repository":"o/r1","path":"{}","state":"ready","percent":null}})",
                                               (home / "f1").string())));
    for (const auto& row : rows) EXPECT_NE(row["repository"], "o/r0");
    cancel();
    EXPECT_EQ(report(*app)[0]["repository"], "o/r0");
}

TEST_F(CopyOrders, ASignInWithoutAUserIdIsRefused) {
    auth::set_session(auth(), auth::Session{.token = "tok2", .user = {{"id", "seven"}}});
    EXPECT_EQ(begin(*app, 1, "o/r", std::nullopt, false, context()),
              Begun{agents::orders::Answer::refused("auth_changed")});
    EXPECT_EQ(begin(*app, 1, "o/R", std::nullopt, false, context()), Begun{agents::orders::Answer::refused("bad_args")});
    EXPECT_TRUE(report(*app).empty());
}

}  // namespace
}  // namespace corvane::headless::clone
