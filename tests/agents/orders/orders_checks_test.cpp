// The folder, account and agent checks of orders, and the routines that
// rely on them.

#include <filesystem>

#include "orders_fixture.h"

#include <fmt/format.h>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/orders/frame/checks.h"
#include "agents/orders/frame/frame.h"
#include "agents/orders/owners.h"
#include "agents/engines/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "support/tasks.h"

namespace corvane::agents::orders {
namespace {

namespace fs = std::filesystem;

// Checks what orders refuse, from single checks on real temporary folders up to whole orders sent
// through run. The later tests set the scene from three sides: owns gives the platform's list of
// agents, holds adds accounts to the engines' state, and replaced hooks answer for neighbouring
// code or log that they were called. Several inputs break more than one rule, so the exact word of
// a refusal also shows which check came first.
TEST(OrderChecks, FoldersAnAgentMayBeGiven) {
    support::TempDir root;
    const auto home = root.path() / "home";
    const auto guarded = home / "data";
    fs::create_directories(home / "work" / "inner");
    fs::create_directories(guarded / "deep");
    fs::create_directories(root.path() / "outside");
    support::write_file(home / "file", "x");
    // One link leads from outside to the home, the other from inside the home to a folder outside.
    // Both look harmless or wrong by their text alone, so the check has to resolve a folder before
    // it compares it.
    fs::create_directory_symlink(home, root.path() / "home-link");
    fs::create_directory_symlink(root.path() / "outside", home / "away");
    struct Case {
        fs::path folder;
        std::vector<fs::path> guarded;
        std::expected<fs::path, std::string_view> result;
    };
    // A missing folder outside the home is "no_such_folder", so existence is checked before place.
    // The guard works both ways: a folder inside a guarded one is refused, and so is one that
    // contains it, as work contains inner. A guarded folder that does not exist, such as gone,
    // refuses the order too, since it cannot be shown to lie elsewhere. An accepted folder comes
    // back canonical, here without its "." part.
    const std::vector<Case> cases{
        {"work", {guarded}, std::unexpected(std::string_view{"not_absolute"})},
        {home / "missing", {guarded}, std::unexpected(std::string_view{"no_such_folder"})},
        {root.path() / "missing", {guarded}, std::unexpected(std::string_view{"no_such_folder"})},
        {home / "file", {guarded}, std::unexpected(std::string_view{"not_a_directory"})},
        {home, {guarded}, std::unexpected(std::string_view{"home_itself"})},
        {root.path() / "home-link", {guarded}, std::unexpected(std::string_view{"home_itself"})},
        {home / "away", {guarded}, std::unexpected(std::string_view{"outside_home"})},
        {guarded, {guarded}, std::unexpected(std::string_view{"app_data"})},
        {guarded / "deep", {guarded}, std::unexpected(std::string_view{"app_data"})},
        {home / "work", {home / "work" / "inner"}, std::unexpected(std::string_view{"app_data"})},
        {home / "work", {home / "gone"}, std::unexpected(std::string_view{"app_data"})},
        {home / "work" / "." / "inner", {guarded}, fs::canonical(home / "work" / "inner")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        const auto checked = check_folder(c.folder, home, c.guarded);
        using Shown = std::expected<fs::path, std::string_view>;
        // Brings both outcomes into one type, with the error as its word, so that a single
        // comparison covers every case.
        const Shown shown = checked ? Shown{*checked} : std::unexpected(to_message(checked.error()));
        EXPECT_EQ(shown, c.result);
    }
    // Doubled and trailing slashes do not make a folder distinct: the third path equals the first
    // and is dropped, and the rest keep their order.
    EXPECT_EQ(distinct_folders({"/a/b", "/c", "/a//b/"}), (std::vector<fs::path>{"/a/b", "/c"}));
}

TEST(OrderChecks, APersonsFolderMustBeTheWorkspaces) {
    support::TempDir root;
    fs::create_directories(root.path() / "w");
    fs::create_directory_symlink(root.path() / "w", root.path() / "link");
    const auto canonical = fs::canonical(root.path() / "w");
    repos::Repos records;
    // The record names the folder through a link, and beside it one that does not exist. The match
    // has to follow the link and must not fail on the missing entry.
    records.mappings["workspace:4"] = {repos::RepoEntry{.path = root.path() / "link", .name = {}},
                                       repos::RepoEntry{.path = root.path() / "gone", .name = {}}};
    // No value means no refusal. Workspace 4 has the folder on record through the link; workspace
    // 5 has no record at all, so the same folder is refused there. With the first argument false
    // the records do not matter, and workspace 5 passes too.
    EXPECT_EQ(managed_folder_allowed(true, records, 4, root.path() / "w", canonical), std::nullopt);
    EXPECT_EQ(managed_folder_allowed(true, records, 5, root.path() / "w", canonical), "not_managed");
    EXPECT_EQ(managed_folder_allowed(false, records, 5, root.path() / "w", canonical), std::nullopt);
    EXPECT_EQ(to_json(folder_result({repos::RepoEntry{.path = "/p", .name = {}}})).dump(),
              R"({"ok":true,"result":{"path":"/p","paths":["/p"]}})");
    // An empty list is a failed answer, not a success with no paths.
    EXPECT_EQ(folder_result({}), Answer::failed("no folder was set"));
}

class OrderRoutines : public OrdersFixture {
public:
    static Json listing(Json rows) { return Json{{"status", true}, {"data", {{"agents", std::move(rows)}}}}; }
    // The owner is fixed as user 7, so the tests vary just the id, the epoch and the engine.
    static Json row(std::uint64_t id, std::uint64_t epoch, std::string engine) {
        return Json{{"id", id}, {"is_owner", true}, {"owner", {{"id", 7}}}, {"engine", std::move(engine)},
                    {"ownership_epoch", epoch}};
    }
    void owns(Json rows) {
        platform.reply("GET", "/api/corvane/workspace/agents", 200, listing(std::move(rows)).dump());
    }
    // Each call adds a codex row of its own with one profile. Two calls leave two rows of the same
    // engine, and a lookup that stopped at the first would miss the second account.
    void holds(std::string account) {
        app->state<engines::EnginesState>().engines.with([&](std::vector<engines::EngineReadiness>& rows) {
            engines::EngineReadiness row;
            row.id = engines::EngineId::codex;
            engines::ProfileReadiness held;
            held.id = std::move(account);
            row.profiles.push_back(std::move(held));
            rows.push_back(std::move(row));
        });
    }
    // The group is fixed at 4 and the expected epoch at 3, so a listed agent with any other epoch
    // is stale. The result holds either the agent's key or the refusal.
    std::variant<profiles::BindingKey, Answer> checked(std::uint64_t agent, std::optional<std::string> engine,
                                                       bool home) {
        return support::run_task(app->state<rt::Runtime>(), agent_checked_at(*app, 4, agent, 3, std::move(engine), home));
    }
    // Runs a whole order under the current session and waits for its end. Without a value for by,
    // the order names nobody as its sender.
    std::optional<Answer> run_order(std::string kind, Json args, std::optional<By> by = std::nullopt) {
        return support::run_task(
            app->state<rt::Runtime>(),
            run(*app, Order{.id = 1, .kind = order_kind_of(kind), .args = std::move(args), .by = std::move(by)},
                auth().context().value()));
    }
};

TEST_F(OrderRoutines, AccountsHeldHereAreTheReadinessRowsOnes) {
    EXPECT_FALSE(holds_profile(*app, "codex", "default"));
    holds("default");
    holds("a1");
    EXPECT_TRUE(holds_profile(*app, "codex", "a1"));
    // An account belongs to its engine: the same id under another engine is not held.
    EXPECT_FALSE(holds_profile(*app, "claude-agent", "a1"));
    const std::vector<profiles::FallbackAccount> backups{{.engine = "codex", .profile = "a1"},
                                                         {.engine = "codex", .profile = "missing"}};
    // The backups are checked as well as the main account. "default" and "a1" are held, so it is
    // "missing" that causes the refusal, and with the first backup alone the check passes.
    EXPECT_EQ(accounts_held(*app, "codex", "default", backups), "unknown_profile");
    EXPECT_EQ(accounts_held(*app, "codex", "default", {backups[0]}), std::nullopt);
    // An unknown account is refused before the platform is asked about the agent.
    EXPECT_EQ(run_order("binding_set", Json{{"group", 4}, {"agent", 2}, {"ownership_epoch", 3}, {"engine", "codex"},
                                            {"profile", "nope"}}),
              Answer::refused("unknown_profile"));
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(OrderRoutines, TheAgentCheckDecidesInOrder) {
    auto& neighbours = commands::account_neighbours(*app);
    neighbours.policy_home = [](framework::App&, std::uint64_t agent) -> std::optional<bool> { return agent == 9; };
    struct Case {
        std::uint64_t agent;
        std::optional<std::string> engine;
        bool home;
        std::optional<std::string> refusal;  // none: the key
    };
    // Each case gets one check further than the one before. Agent 9 is homed here but not listed.
    // Agent 2 has epoch 1 and also another engine, and the epoch is what is reported. Agent 5 has
    // the right epoch but runs claude-agent, not codex; with the right engine it fails on its
    // home, as policy_home is true for 9 alone. When the home is not asked for, it gets its key.
    const Case cases[] = {
        {9, std::nullopt, true, "not_owner"},
        {2, "codex", true, "stale_epoch"},
        {5, "codex", true, "engine_mismatch"},
        {5, "claude-agent", true, "not_homed_here"},
        {5, "claude-agent", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        owns(Json::array({row(2, 1, "claude-agent"), row(5, 3, "claude-agent")}));
        const auto result = checked(c.agent, c.engine, c.home);
        if (c.refusal) {
            EXPECT_EQ(std::get<Answer>(result), Answer::refused(*c.refusal));
        } else {
            EXPECT_EQ(std::get<profiles::BindingKey>(result).agent, c.agent);
        }
    }
}

TEST_F(OrderRoutines, AFolderOrderRecordsTheCheckedFolderOnce) {
    // Every agent counts as homed here, so the home check cannot be what decides this order.
    commands::account_neighbours(*app).policy_home = [](framework::App&, std::uint64_t) -> std::optional<bool> {
        return true;
    };
    commands::account_neighbours(*app).clear_page_refusal = [this](framework::App&, std::string_view reason) {
        log.add(fmt::format("clear_page_refusal {}", reason));
    };
    const auto work = home.path() / "work";
    fs::create_directories(work);
    fs::create_directory_symlink(work, home.path() / "link");
    owns(Json::array({row(5, 3, "codex")}));
    owns(Json::array({row(5, 3, "codex")}));
    // Both paths lead to the same folder, one of them through the link. They become equal once
    // resolved, so the answer lists one path.
    const auto answer = run_order("folder_set", Json{{"paths", Json::array({work.string(), (home.path() / "link").string()})},
                                                     {"group", 4}, {"agent", 5}, {"ownership_epoch", 3}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(to_json(*answer).dump(),
              fmt::format(R"({{"ok":true,"result":{{"path":"{0}","paths":["{0}"]}}}})", fs::canonical(work).string()));
    // The page's refusal is cleared once for the order, not once for each path given.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"clear_page_refusal folder"});
}

class OrderRoutinesOnADesktop : public OrderRoutines {
public:
    void SetUp() override { build(false); }
};

TEST_F(OrderRoutinesOnADesktop, AFolderNotRecordedIsRefused) {
    fs::create_directories(home.path() / "work");
    // The folder exists inside the home, so this is not the folder check's refusal. It is named by
    // "path" here, the single form of "paths".
    EXPECT_EQ(run_order("folder_set", Json{{"path", (home.path() / "work").string()}, {"group", 4}, {"agent", 5},
                                           {"ownership_epoch", 3}}),
              Answer::refused("not_recorded"));
}

// Another person's account is refused before its watch is touched.
TEST_F(OrderRoutinesOnADesktop, AnotherPersonsDisconnectLeavesTheWatchAlone) {
    auto& google = order_owners(*app).google;
    google.present = true;
    google.held_elsewhere = [this](framework::App&, const std::string& local, const std::string&, std::uint64_t owner) {
        log.add(fmt::format("held_elsewhere {} {}", local.substr(0, 4), owner));
        return true;
    };
    // Logs its call, so that a watch stopped by mistake would show as an extra line in the final
    // comparison.
    google.stop_watch = [this](framework::App&, const std::string& local) { log.add("stop_watch " + local); };
    const auto answer = run_order("google_disconnect", Json{{"account", 4}, {"local", "0123456789abcdef0123456789abcdef"}});
    EXPECT_EQ(answer, Answer::refused("not_owner"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"held_elsewhere 0123 7"});
}

}  // namespace
}  // namespace corvane::agents::orders
