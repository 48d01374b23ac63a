// The setup report: its bytes from copied facts, its fingerprint, and the
// program's beats on the fake platform, which carry it only while it differs
// from the one the platform last accepted. The binary runs with --headless.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/commands/account_neighbours.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/refresh.h"
#include "app/constants/constants.h"
#include "app/program.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/setup.h"
#include "headless/setup_build.h"
#include "machine/presence.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::headless::setup {
namespace {

using Json = nlohmann::ordered_json;
namespace profiles = agents::profiles;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

constexpr std::string_view origin = "https://corvane.test";

Json claude_row(std::string_view adapter_state, std::string_view adapter_version) {
    return Json{{"id", "claude-agent"},
                {"cli", nullptr},
                {"bundled_cli", {{"version", "2.1.0"}}},
                {"profiles", Json::array()},
                {"adapter", {{"state", adapter_state}, {"version", adapter_version}}},
                {"node", {{"major", 22u}}}};
}

profiles::BindingKey key(std::string_view at, std::uint64_t owner, std::uint64_t group, std::uint64_t agent) {
    return {.ownership_epoch = 1, .origin = std::string{at}, .owner = owner, .group = group, .agent = agent};
}

std::string folder_key(const profiles::BindingKey& of) { return "owned-agent:" + profiles::compact_text(of); }

profiles::Profiles registry(std::vector<profiles::AgentBinding> bindings,
                            std::vector<profiles::WorkspaceAccounts> workspace_accounts) {
    profiles::Profiles out;
    out.agent_bindings = std::move(bindings);
    out.workspace_accounts = std::move(workspace_accounts);
    return out;
}

profiles::FallbackAccount account(std::string engine, std::string profile, std::optional<std::string> follow) {
    return {.follow = std::move(follow), .engine = std::move(engine), .profile = std::move(profile)};
}

// A desktop computer with the step adapter, two engines' accounts, and a
// row of every kind that must not be reported.
Facts desktop_facts() {
    Json claude = claude_row("installed", "0.99.1");
    claude["profiles"] = Json::parse(R"([
        {"id":"default","label":"Work","signed_in":{"state":"yes"},
         "sign_in_term":{"kind":"token","expires_at":1700000000,"estimated":true,"warn":"yes"}},
        {"id":"p2","label":null,"signed_in":{"state":"no"},"sign_in_term":{"kind":"api_key"}},
        {"id":5,"label":"not a string id"}])");
    Facts facts{
        .app_version = "1.2.3",
        .update = std::optional<std::string>{"1.3.0"},
        .origin = std::string{origin},
        .owner = 7,
        .engine_rows =
            {claude, Json::parse(R"({"id":"gemini","profiles":[{"id":"g"}],"adapter":{"state":"installed"}})"),
             Json::parse(R"({"id":"codex","cli":{"path":"/bin/codex","version":"0.5.0"},"bundled_cli":null,
                 "profiles":[{"id":"default","label":"Codex","signed_in":{"state":"yes"},
                              "sign_in_term":{"kind":"browser","expires_at":-5,"warn":true}}],
                 "adapter":{"state":"not_required"},"node":{"major":21}})")},
        .login = [](std::string_view engine, std::string_view profile, bool signed_in) -> std::optional<Json> {
            if (engine == "claude-agent" && profile == "default" && signed_in) return Json{{"state", "signed_in"}};
            return std::nullopt;
        },
        .engine_step_models = Json::parse(R"({"claude-agent":{"default":{"models":[{"id":"opus","label":"Opus"}]}}})"),
        .accounts = registry(
            {{.origin = std::string{origin}, .owner = 7, .group = 3, .agent = 4, .engine = "claude-agent",
              .profile = "default",
              .fallbacks = {account("codex", "default", "\"type\""), account("claude-agent", "p2", "\"pin\"")}},
             {.origin = "https://elsewhere.test", .owner = 7, .group = 3, .agent = 5, .engine = "codex"},
             {.origin = std::string{origin}, .owner = 8, .group = 3, .agent = 6, .engine = "codex"},
             {.origin = std::string{origin}, .owner = 7, .group = 9, .agent = 1, .engine = "codex",
              .profile = "default"}},
            {{.origin = std::string{origin},
              .owner = 7,
              .group = 3,
              .accounts = {account("claude-agent", "default", "\"type\""), account("codex", "default", "\"type\""),
                           account("claude-agent", "p2", std::nullopt)}},
             {.origin = std::string{origin}, .owner = 8, .group = 4, .accounts = {}}}),
        .preferences = {{{3, 4}, "ask"}, {{3, 6}, "full"}},
        .folders = {{.key = folder_key(key(origin, 7, 3, 4)), .path = "/w/a", .exists = true},
                    {.key = "workspace:3", .path = "/w/b", .exists = true},
                    {.key = "owned-agent:{not json", .path = "/w/c", .exists = true},
                    {.key = folder_key(key(origin, 8, 3, 6)), .path = "/w/d", .exists = true},
                    {.key = folder_key(key(origin, 7, 9, 1)), .path = "/w/\xff", .exists = false}},
        .github = Json{{"capability", 1}, {"state", "unknown"}},
        .repositories = {Json::parse(R"({"repository":"o/n","path":"/r","state":"ready","percent":null})")},
        .managed_groups = {3, 9},
        .headless = false,
        .google_accounts = Json::array(),
    };
    return facts;
}

TEST(SetupReport, DesktopReportHasEveryMemberInOrder) {
    EXPECT_EQ(build(desktop_facts()).dump(),
              R"({"app_version":"1.2.3","update":{"available":true,"version":"1.3.0"},)"
              R"("accounts":[)"
              R"({"engine":"claude-agent","profile":"default","name":"Work","signed_in":true,"method":"token",)"
              R"("term":{"expires_at":1700000000,"estimated":true,"warn":false},"login":{"state":"signed_in"}},)"
              R"({"engine":"claude-agent","profile":"p2","name":null,"signed_in":false},)"
              R"({"engine":"codex","profile":"default","name":"Codex","signed_in":true,"method":"browser",)"
              R"("term":{"expires_at":null,"estimated":false,"warn":true}}],)"
              R"("bindings":[)"
              R"({"group":3,"agent":4,"engine":"claude-agent","profile":"default","permission_preference":"ask",)"
              R"("fallbacks":[{"engine":"codex","profile":"default","follow":"type"},)"
              R"({"engine":"claude-agent","profile":"p2","follow":null}]},)"
              R"({"group":9,"agent":1,"engine":"codex","profile":"default","permission_preference":null,"fallbacks":[]}],)"
              R"("folders":[{"group":3,"agent":4,"path":"/w/a","exists":true},)"
              "{\"group\":9,\"agent\":1,\"path\":\"/w/\xef\xbf\xbd\",\"exists\":false}],"
              R"("engines":[{"engine":"claude-agent","installed":true,"version":"2.1.0","latest":null,"node_ok":true},)"
              R"({"engine":"codex","installed":false,"version":"0.5.0","latest":null,"node_ok":false}],)"
              R"("github":{"capability":1,"state":"unknown"},)"
              R"("bindings_capability":1,"repo_clone_capability":1,)"
              R"("repositories":[{"repository":"o/n","path":"/r","state":"ready","percent":null}],)"
              R"("workspace_code_capability":1,"repo_usage_capability":1,"workspace_accounts_capability":1,)"
              R"("workspace_accounts":[{"group":3,"accounts":[{"engine":"claude-agent","profile":"default"},)"
              R"({"engine":"codex","profile":"default","follow":"type"},{"engine":"claude-agent","profile":"p2"}]}],)"
              R"("agent_orders_capability":1,"folder_paths_capability":1,"engine_step_capability":1,)"
              R"("engine_step_engines":["claude-agent"],)"
              R"("engine_step_models":{"claude-agent":{"default":{"models":[{"id":"opus","label":"Opus"}]}}},)"
              R"("managed_capability":1,"managed_groups":[3,9],"engine_step_images":1,"engine_step_tools":1,)"
              R"("token_sign_in_capability":1,"google_capability":2,"google_accounts":[]})");
}

TEST(SetupReport, HeadlessReportWithoutStepsLeavesTheirMembersOut) {
    const Facts facts{.app_version = "1.2.3",
                      .origin = std::string{origin},
                      .owner = 7,
                      .engine_rows = {claude_row("installed", "0.99.0")},
                      .github = Json{{"state", "unknown"}},
                      .headless = true};
    EXPECT_EQ(build(facts).dump(),
              R"({"app_version":"1.2.3","update":{"available":false,"version":null},"accounts":[],"bindings":[],)"
              R"("folders":[],"engines":[{"engine":"claude-agent","installed":true,"version":"2.1.0","latest":null,)"
              R"("node_ok":true}],"github":{"state":"unknown"},"bindings_capability":1,"repo_clone_capability":1,)"
              R"("repositories":[],"workspace_code_capability":1,"repo_usage_capability":1,)"
              R"("workspace_accounts_capability":1,"workspace_accounts":[],"agent_orders_capability":1,)"
              R"("folder_paths_capability":1,"engine_step_capability":1,"engine_step_engines":[],)"
              R"("engine_step_models":{},"managed_capability":1,"managed_groups":[],"token_sign_in_capability":1})");
}

// What the person must change on a headless computer: run as root it cannot
// start Claude agents at all, and its Shell may not load the top-bar
// indicator. The report says so, and what to do.
TEST(SetupReport, AHeadlessComputerNotesWhatStandsInItsWay) {
    const Json note = Json::array(
        {"Claude agents cannot start on this computer: Claude Code does not offer Full Access to the root account, "
         "and a headless computer runs agents only with Full Access. Run the headless service as an ordinary "
         "account."});
    Json codex = claude_row("installed", "2.1.0");
    codex["id"] = "codex";
    const std::string shell = "GNOME Shell 43 cannot load the ReDezidid Headless indicator, which needs GNOME Shell 46.";
    Json both = note;
    both.push_back(shell);
    struct Case {
        std::string_view name;
        bool headless;
        bool root;
        Json row;
        std::optional<std::string> indicator;
        Json notes;  // null: no member
    };
    const Case cases[] = {
        {"headless as root", true, true, claude_row("installed", "0.99.0"), std::nullopt, note},
        {"headless, ordinary account", true, false, claude_row("installed", "0.99.0"), std::nullopt, nullptr},
        {"desktop as root", false, true, claude_row("installed", "0.99.0"), std::nullopt, nullptr},
        {"headless as root without Claude", true, true, codex, std::nullopt, nullptr},
        {"an indicator that will not load", true, false, codex, shell, Json::array({shell})},
        {"both", true, true, claude_row("installed", "0.99.0"), shell, both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report =
            build(Facts{.engine_rows = {c.row}, .headless = c.headless, .root = c.root, .indicator = c.indicator});
        EXPECT_EQ(report.contains("notes") ? report["notes"] : Json(nullptr), c.notes);
        if (c.notes.is_array()) {
            EXPECT_EQ(std::prev(report.end()).key(), "notes");  // written last
        }
    }
}

// Only the Claude adapter installed at exactly the step version offers steps.
TEST(SetupReport, StepsNeedTheClaudeAdapterAtItsExactVersion) {
    Json stale = claude_row("stale", "");
    stale["adapter"] = Json{{"state", "stale"}, {"installed", "0.99.1"}, {"pinned", "0.99.1"}};
    Json codex = claude_row("installed", "0.99.1");
    codex["id"] = "codex";
    struct Case {
        std::string_view name;
        Json row;
        bool steps;
    };
    const Case cases[] = {
        {"installed 0.99.1", claude_row("installed", "0.99.1"), true},
        {"installed 0.99.10", claude_row("installed", "0.99.10"), false},
        {"installed 1.0.0", claude_row("installed", "1.0.0"), false},
        {"stale", stale, false},
        {"codex at 0.99.1", codex, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = build(Facts{.engine_rows = {c.row}, .headless = true});
        EXPECT_EQ(report["engine_step_engines"], c.steps ? Json::array({"claude-agent"}) : Json::array());
        EXPECT_EQ(report.contains("engine_step_images"), c.steps);
        EXPECT_EQ(report.contains("engine_step_tools"), c.steps);
    }
}

// The report names the engines machine orders may name, and judges each
// one's Node.js by its own floor.
TEST(SetupReport, EnginesAreTheOrderableRowsWithTheirOwnNodeFloor) {
    for (const auto& engine : agents::engines::all_specs()) {
        SCOPED_TRACE(engine.wire);
        const auto floor = engine.min_node();
        const std::uint64_t at = floor.value_or(1);
        for (const std::uint64_t major : {at - 1, at}) {
            SCOPED_TRACE(major);
            Json row{{"id", engine.wire}, {"profiles", Json::array()}, {"node", {{"major", major}}}};
            const auto engines = build(Facts{.engine_rows = {row}, .headless = true})["engines"];
            ASSERT_EQ(engines.size(), engine.in_orders ? 1u : 0u);
            if (engine.in_orders) {
                EXPECT_EQ(engines[0]["node_ok"], !floor || major >= *floor);
            }
        }
    }
}

TEST(SetupReport, FingerprintHashesTheCompactText) {
    EXPECT_EQ(fingerprint(Json::parse(R"({ "name" : "Café", "n" : [1, null] })")),
              "262f8c4b5f82fe3a1ba7acacf39a0a327e71bce2eea7763c13a01bc0032e1df7");
}

// ---- the program's beats

constexpr std::string_view register_path = "/api/corvane/machine/register";
constexpr std::string_view heartbeat_path = "/api/corvane/machine/heartbeat";
constexpr std::uint64_t user = 7;

class SetupBeats : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        platform_.respond("POST", std::string{register_path}, [this](const support::RecordedRequest&) {
            {
                std::lock_guard held{times_mutex_};
                registered_at_.push_back(std::chrono::steady_clock::now());
            }
            return support::FakeReply{.body = registered_};
        });
        // The first beat that carries a report fails; every other one is taken.
        platform_.respond("POST", std::string{heartbeat_path}, [this](const support::RecordedRequest& request) {
            {
                std::lock_guard held{times_mutex_};
                beat_times_.push_back(std::chrono::steady_clock::now());
            }
            if (Json::parse(request.body).contains("setup") && !failed_one_.exchange(true))
                return support::FakeReply{.status = 500};
            return support::FakeReply{.body = R"({"status":true,"data":{}})"};
        });
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        if (shell_running_) params.shell.running = [version = *shell_running_] { return std::optional{version}; };
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        app_ = &program_->app();
    }
    void TearDown() override { program_.reset(); }

    void sign_in(std::string token) {
        auth::set_session(*app_, auth::Session{.token = std::move(token), .user = Json{{"id", user}}});
    }
    // The beats sent under `token`, in order.
    [[nodiscard]] std::vector<Json> beats(std::string_view token) const {
        std::vector<Json> out;
        for (const auto& request : platform_.requests())
            if (request.path() == heartbeat_path && request.header("Authorization") == "Bearer " + std::string{token})
                out.push_back(Json::parse(request.body));
        return out;
    }
    // Kicks beats until `done`. A kick may wake a loop that a sign-out
    // already ended, so every look that finds it not done kicks again.
    [[nodiscard]] bool beat_until(std::string_view token, const std::function<bool(const std::vector<Json>&)>& done) {
        return support::pump_until([&] {
            if (done(beats(token))) return true;
            machine::kick_now(*app_);
            return false;
        }, std::chrono::seconds{60});
    }

    // When each beat arrived, in order.
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> beat_times() const {
        std::lock_guard held{times_mutex_};
        return beat_times_;
    }

    // When each registration arrived, in order.
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> registration_times() const {
        std::lock_guard held{times_mutex_};
        return registered_at_;
    }

    support::TempDir home_{"corvane-setup"};
    std::atomic<bool> failed_one_{false};  // read by the platform's thread
    // The registration's answer; set before SetUp.
    std::string registered_ = R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})";
    // The running GNOME Shell's version, as the report's check sees it; none
    // without one. Set before SetUp.
    std::optional<std::string> shell_running_;
    mutable std::mutex times_mutex_;
    std::vector<std::chrono::steady_clock::time_point> beat_times_;     // guarded by times_mutex_
    std::vector<std::chrono::steady_clock::time_point> registered_at_;  // guarded by times_mutex_
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
};

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [name, value] : object.items()) out.push_back(name);
    return out;
}

TEST_F(SetupBeats, AReportTravelsUntilAcceptedAndAgainAfterASignOut) {
    ASSERT_TRUE(support::pump_until([&] { return agents::readiness_known(*app_); }, std::chrono::seconds{60}));
    app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        registry.agent_bindings.push_back(profiles::AgentBinding{
            .origin = platform_.origin(), .owner = user, .group = 3, .agent = 4, .engine = "codex", .profile = "default"});
    });
    // As the owned-agents listing tells it.
    agents::commands::account_neighbours(*app_).note_preference(3, 4, "ask");

    sign_in("t-1");
    const auto carrying = [](const std::vector<Json>& sent) {
        return std::ranges::count_if(sent, [](const Json& beat) { return beat.contains("setup"); });
    };
    // The failed one, the one taken, then beats whose report is unchanged.
    ASSERT_TRUE(beat_until("t-1", [&](const std::vector<Json>& sent) {
        return carrying(sent) >= 2 && !sent.back().contains("setup");
    }));
    const auto sent = beats("t-1");
    const auto first_report = std::ranges::find_if(sent, [](const Json& beat) { return beat.contains("setup"); });
    ASSERT_NE(first_report + 1, sent.end());
    EXPECT_TRUE((first_report + 1)->contains("setup")) << "the failed beat's report did not travel again";
    std::optional<std::string> accepted;
    bool failed_seen = false;
    for (const auto& beat : sent) {
        if (!beat.contains("setup")) continue;
        const auto print = fingerprint(beat["setup"]);
        EXPECT_NE(print, accepted) << "a report the platform took travelled again";
        if (failed_seen) accepted = print;
        failed_seen = true;
    }
    const Json& first = *first_report;
    auto leading = keys(first);
    leading.resize(std::min<std::size_t>(leading.size(), 4));
    EXPECT_EQ(leading, (std::vector<std::string>{"uid", "status", "headless", "setup"}));
    EXPECT_EQ(first["headless"], true);
    const Json& report = first["setup"];
    std::vector<std::string> members{
        "app_version", "update", "accounts", "bindings", "folders", "engines", "github",
        "bindings_capability", "repo_clone_capability", "repositories", "workspace_code_capability",
        "repo_usage_capability", "workspace_accounts_capability", "workspace_accounts",
        "agent_orders_capability", "folder_paths_capability", "engine_step_capability",
        "engine_step_engines", "engine_step_models", "managed_capability", "managed_groups",
        "token_sign_in_capability"};
    // Run as root, as CI runs, the headless program cannot start Claude agents.
    if (::geteuid() == 0) members.emplace_back("notes");
    EXPECT_EQ(keys(report), members);
    if (::geteuid() == 0) {
        EXPECT_EQ(report["notes"][0].get<std::string>().substr(0, 45), "Claude agents cannot start on this computer: ");
    }
    EXPECT_EQ(report["bindings"], Json::parse(R"([{"group":3,"agent":4,"engine":"codex","profile":"default",
                                                   "permission_preference":"ask","fallbacks":[]}])"));

    // The sign-out forgets what was taken, so the next sign-in reports again.
    ASSERT_TRUE(accepted);
    const auto& sent_state = app_->state<Sent>();
    EXPECT_FALSE(sent_state.due(*accepted));
    auth::set_session(*app_, std::nullopt);
    ASSERT_TRUE(support::pump_until([&] { return sent_state.due(*accepted); }));
    sign_in("t-2");
    ASSERT_TRUE(beat_until("t-2", [](const std::vector<Json>& again) { return !again.empty(); }));
    EXPECT_TRUE(beats("t-2").front().contains("setup"));
}

// A headless start refreshes engine readiness while it registers. Those
// refreshes wake the loop without asking for a beat at once: the settle
// window gathers them into one beat, 5 s after the beat before it.
class StartBeats : public SetupBeats {
protected:
    StartBeats() { failed_one_ = true; }  // every beat is taken
};

TEST_F(StartBeats, ReadinessRefreshesAfterTheRegistrationShareOneSettledBeat) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(support::pump_until([&] { return agents::readiness_known(*app_); }, std::chrono::seconds{60}));
    sign_in("t-1");
    // The first beat, then the GitHub check's report, which goes at once.
    const auto github_checked = [&] {
        return std::ranges::any_of(beats("t-1"), [](const Json& beat) {
            return beat.value("setup", Json::object()).value("github", Json::object()).value("state", "") == "missing";
        });
    };
    ASSERT_TRUE(support::pump_until(github_checked, std::chrono::seconds{60}));
    const auto before = beat_times().size();
    auto& runtime = app_->state<rt::Runtime>();
    // Checked afresh, as at a start: a pass that only keeps what a recent
    // check answered tells nobody.
    for (int i = 0; i < 2; ++i) {
        agents::gate::Pass checked{.engines = {agents::engines::EngineId::codex}, .target = std::nullopt, .force = false};
        static_cast<void>(support::run_task(runtime, agents::refresh_engines(*app_, std::move(checked))));
    }
    ASSERT_TRUE(support::pump_until([&] { return beat_times().size() > before; }, std::chrono::seconds{60}));
    // The window is over 10 s after the first beat.
    const auto first = beat_times().front();
    ASSERT_TRUE(support::pump_until([&] { return std::chrono::steady_clock::now() - first >= 10s; },
                                    std::chrono::seconds{60}));
    const auto times = beat_times();
    EXPECT_GE(times[before] - times[before - 1], 4500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(times[before] - times[before - 1]).count() << " ms";
    // In the first 10 s after the registration: the first beat, the GitHub
    // check's, and the gathered one (later still on a slow computer).
    EXPECT_LE(std::ranges::count_if(times, [&](auto at) { return at - first < 10s; }), 3);
}

// With the least interval, 5 s: whatever asks for a beat once the computer
// is registered (the registration, the readiness refreshes, the GitHub
// check's report, a beat at once), the platform gets one beat, then one per
// interval, never two closer than the loop's 5 s.
class Cadence : public StartBeats {
protected:
    Cadence() {
        registered_ = R"({"status":true,"data":{"machine":{"id":41,"name":"desk"},"heartbeat_interval":5}})";
    }
};

TEST_F(Cadence, OneBeatAfterTheRegistrationThenOnePerInterval) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(support::pump_until([&] { return agents::readiness_known(*app_); }, std::chrono::seconds{60}));
    sign_in("t-1");
    ASSERT_TRUE(support::pump_until([&] { return !beat_times().empty(); }, std::chrono::seconds{60}));
    machine::kick_now(*app_);
    // Two intervals past the first beat, and the beat after them.
    ASSERT_TRUE(support::pump_until([&] { return beat_times().size() >= 3; }, std::chrono::seconds{60}));
    const auto times = beat_times();
    const auto ms = [](auto gap) { return std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(); };
    const auto registered = registration_times().front();
    // The loop starts its beats 5 s apart; what a beat gathers before it
    // posts can take a while on a busy computer, so the posts are held to
    // half the gap, far from the burst of two posts milliseconds apart.
    constexpr auto min_gap = 2500ms;
    EXPECT_LT(times[0] - registered, 30s) << ms(times[0] - registered) << " ms";
    for (std::size_t at = 1; at < times.size(); ++at)
        EXPECT_GE(times[at] - times[at - 1], min_gap) << "beat " << at << " came " << ms(times[at] - times[at - 1])
                                                      << " ms after the one before";
}

// The report asks the running Shell whether the installed indicator loads.
class ShellBeats : public StartBeats {
protected:
    ShellBeats() { shell_running_ = "48.1"; }
};

TEST_F(ShellBeats, AnInstalledIndicatorTheShellWillNotLoadIsNoted) {
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr);
    const auto folder = std::filesystem::path{data} / "gnome-shell/extensions" /
                        ("headless@" + std::string{app::constants::maker_web_host});
    support::write_file(folder / "extension.js", "");
    const std::string out_of_date =
        "GNOME Shell 48 does not load extensions made for GNOME 46. To load the ReDezidid Headless indicator anyway, "
        "turn the Shell's version check off: gsettings set org.gnome.shell disable-extension-version-validation true";
    ASSERT_TRUE(support::pump_until([&] { return agents::readiness_known(*app_); }, std::chrono::seconds{60}));
    sign_in("t-1");
    ASSERT_TRUE(beat_until("t-1", [](const std::vector<Json>& sent) {
        return std::ranges::any_of(sent, [](const Json& beat) { return beat.contains("setup"); });
    }));
    const auto sent = beats("t-1");
    const auto report = std::ranges::find_if(sent, [](const Json& beat) { return beat.contains("setup"); });
    const auto notes = report->at("setup").value("notes", Json::array());
    EXPECT_TRUE(std::ranges::find(notes, Json(out_of_date)) != notes.end()) << notes.dump();
}

}  // namespace
}  // namespace corvane::headless::setup
