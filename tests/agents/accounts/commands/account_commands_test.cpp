// The account command on a real accounts file in a temporary data folder,
// with the readiness refresh running on a login shell without engines and
// recording doubles of the pages, the supervisor and the folder dialog.

#include "agents/accounts/commands/account_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/profiles/state.h"
#include "agents/capacity/energy/energy.h"
#include "agents/engines/state.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include <boost/asio/awaitable.hpp>
#include "agents/init/states.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/recording_entry.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using Json = nlohmann::ordered_json;

// Builds a new application for each test and replaces the neighbour hooks with recorders that
// write to log. Tests compare whole logs, so an unexpected call or a changed order fails them.
class AccountCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Comes before manage_states, which is given this runtime's address.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        shellenv::ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = std::string{home.path()}};
        // file() rebuilds the path of the accounts file from this data folder, so the two must
        // change together.
        manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                      StateDeps{.runtime = &app->state<rt::Runtime>(), .capture = [env] { return env; }});
        app->manage<machine::MachineState>();
        // An empty usage probe, so a readiness refresh that calls it does nothing there.
        app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
        auto& neighbours = account_neighbours(*app);
        neighbours.emit = [this](framework::App&, std::string event, Json payload) {
            log.add(event + " " + payload.dump());
        };
        neighbours.release_signed_out_naming = [this](framework::App&, std::string_view engine,
                                                      std::string_view account) {
            log.add("release_signed_out_naming " + std::string{engine} + " " + std::string{account});
        };
        neighbours.pick = [this](framework::App&, std::string window, PickKind) {
            log.add("pick " + window);
            return picked();
        };
    }
    // Stops the runtime while the members the hooks reach through this are still alive.
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    // Reads pick_answer when the coroutine runs, so a test sets it before calling set().
    boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> picked() {
        co_return pick_answer;
    }
    // Drives the set_profile coroutine on the test runtime and hands back its result, with a limit
    // of 60 seconds.
    std::expected<Json, std::string> set(ProfileChange change) {
        return support::run_task(app->state<rt::Runtime>(), set_profile(*app, std::move(change)),
                                 std::chrono::seconds{60});
    }
    AgentsState& agents() { return app->state<AgentsState>(); }
    SessionsState& sessions() { return app->state<SessionsState>(); }
    std::filesystem::path file() const { return home / "data" / "agents" / "profiles.json"; }
    // Returns a copy taken inside with(), so assertions hold no reference into the registry. An
    // engine without an entry gives an empty list, the same as one whose accounts are all gone.
    std::vector<profiles::Profile> accounts(std::string_view engine) {
        return app->state<profiles::ProfilesState>().profiles.with([&](const profiles::Profiles& registry) {
            const auto found = registry.by_engine.find(std::string{engine});
            return found == registry.by_engine.end() ? std::vector<profiles::Profile>{} : found->second;
        });
    }

    // Members are destroyed in reverse order, so app goes first, while the folder, the log and the
    // pick answer that its hooks use still exist.
    support::TempDir home{"corvane-accounts"};
    support::CallLog log;
    // Starts as a success holding no folders, the same value the adopt test uses for a picker
    // closed without a choice.
    std::expected<std::vector<std::filesystem::path>, std::string> pick_answer{};
    std::unique_ptr<framework::App> app;
};

TEST_F(AccountCommandsTest, RefusalsChangeNothing) {
    const std::string long_id(61, 'x');
    // Engine and op names are case-sensitive, and an unknown op is quoted back with its quotes,
    // backslashes and newlines escaped. A label of blanks counts as no name. The last case relies
    // on a fresh fixture: once an add has run, renaming the default account works, as
    // RenameAnswersThePublishedRow shows.
    const struct {
        ProfileChange change;
        std::string_view text;
    } cases[] = {
        {{.engine = "Claude", .op = "add", .label = "Work"}, "unknown engine Claude"},
        {{.engine = "codex", .op = "Add", .label = "Work"}, R"(unknown profile op "Add")"},
        {{.engine = "codex", .op = "a\"b\\\n", .label = "Work"}, R"(unknown profile op "a\"b\\\n")"},
        {{.engine = "gemini", .op = "add", .label = "Work"},
         "Gemini (Antigravity) keeps its sign-in in one place on this computer"},
        {{.engine = "grok", .op = "adopt", .label = "Work", .window = "main"},
         "Grok keeps its sign-in in one place on this computer"},
        {{.engine = "codex", .op = "add", .label = "   "}, "Give this account a name."},
        {{.engine = "codex", .op = "isolate", .id = "Default"}, "choose the shared Default account to make isolated"},
        {{.engine = "codex", .op = "adopt", .label = "Work"}, "adopting an account folder needs the window's picker"},
        {{.engine = "codex", .op = "adopt", .window = "main"}, "Give this account a name."},
        {{.engine = "codex", .op = "forget", .id = " "}, "unknown profile"},
        {{.engine = "codex", .op = "rename", .id = "default", .label = "Mine"},
         "AI Engine inventory is loading — retry Rename in a moment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(set(c.change), std::unexpected(std::string{c.text}));
    }
    // Covers the picker too: the adopt refusals come before any folder dialog is opened.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AccountCommandsTest, AnAddIsSavedBeforeItIsAnswered) {
    // The counter is shared by the whole process and other tests move it, so only the difference
    // is checked.
    const auto revision = energy::SOURCE_REVISION.load();
    // 59 letters, é and z make 61 characters in 62 bytes. Cutting to 60 characters drops the z and
    // keeps both bytes of é, where a cut at 60 bytes would split it. The blanks around the op and
    // the label must be trimmed first.
    const std::string label = std::string(59, 'a') + "éz";
    auto reply = set({.engine = "codex", .op = " add ", .label = "  " + label + "  "});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->at("id"), "codex");
    // The key is present with a null value; at() would throw if it were absent.
    EXPECT_EQ(reply->at("dropped"), nullptr);
    EXPECT_EQ(reply->at("orphaned").dump(), R"({"count":0,"sids":[]})");
    const auto added = accounts("codex");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(reply->at("created_profile"), added[0].id);
    EXPECT_FALSE(reply->contains("isolated_profile"));
    EXPECT_EQ(added[0].label, std::string(59, 'a') + "é");  // 60 characters
    EXPECT_TRUE(std::filesystem::is_directory(added[0].config_dir));
    // Loaded again from disk, which shows that the account was saved by the time the reply
    // arrived.
    EXPECT_EQ(profiles::Profiles::load(file()).by_engine.at("codex"), added);
    EXPECT_EQ(energy::SOURCE_REVISION.load(), revision + 1);
    // The add left a permit on the machine state's notifier; taking it here proves the kick
    // without a waiting task.
    EXPECT_TRUE(app->state<machine::MachineState>().kick_notifier().take_permit());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AccountCommandsTest, AnAddWhoseSaveFailsLeavesNoAccountAndNoFolder) {
    // A folder where the file goes: the save cannot replace it.
    std::filesystem::create_directories(file() / "held");
    const auto revision = energy::SOURCE_REVISION.load();
    auto reply = set({.engine = "claude-agent", .op = "add", .label = "Work"});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("write agents/profiles.json: ")) << reply.error();
    EXPECT_TRUE(accounts("claude-agent").empty());
    const auto made = home / "data" / "agents" / "profiles" / "claude-agent";
    // The engine's parent folder may remain, but no account folder may be left inside it.
    EXPECT_TRUE(!std::filesystem::exists(made) || std::filesystem::is_empty(made));
    // A failed add must not look like a change: the revision stays and no kick is left behind.
    EXPECT_EQ(energy::SOURCE_REVISION.load(), revision);
    EXPECT_FALSE(app->state<machine::MachineState>().kick_notifier().take_permit());
}

TEST_F(AccountCommandsTest, IsolateTellsThePagesBindingsChangedEachTime) {
    auto first = set({.engine = "claude-agent", .op = "isolate", .id = "default"});
    ASSERT_TRUE(first) << first.error();
    // Repeats the request with a padded id, which must be trimmed and lead to the same account.
    auto again = set({.engine = "claude-agent", .op = "isolate", .id = " default "});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(first->at("isolated_profile"), again->at("isolated_profile"));
    EXPECT_FALSE(first->contains("created_profile"));
    // Both calls notify, even though the second creates nothing. In each pair the bindings event
    // comes before the release.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"agent:bindings null", "release_signed_out_naming claude-agent default",
                                                      "agent:bindings null",
                                                      "release_signed_out_naming claude-agent default"}));
    // The isolated copy is the only entry, so the repeat reused it and the shared Default account
    // is not listed here.
    EXPECT_EQ(accounts("claude-agent").size(), 1u);
}

TEST_F(AccountCommandsTest, ForgetDropsTheAccountAndNamesItsSessions) {
    auto added = set({.engine = "codex", .op = "add", .label = "Work"});
    ASSERT_TRUE(added) << added.error();
    const std::string id = added->at("created_profile");
    // Three sessions carry the same account id, but s3 belongs to another engine. Matching on the
    // id alone would count it among the orphans.
    sessions().index.with([&](journal::Index& index) {
        const auto entry = [&](std::string sid, std::string engine) {
            journal::IndexEntry out;
            out.sid = std::move(sid);
            out.engine = std::move(engine);
            out.profile = id;
            return out;
        };
        index.sessions.push_back(entry("s1", "codex"));
        index.sessions.push_back(entry("s2", "codex"));
        index.sessions.push_back(entry("s3", "claude-agent"));
    });
    // The shared Default account cannot be forgotten, and the refused attempt must leave the added
    // account in place.
    EXPECT_FALSE(set({.engine = "codex", .op = "forget", .id = "default"}));
    EXPECT_EQ(accounts("codex").size(), 1u);
    auto forgot = set({.engine = "codex", .op = "forget", .id = id});
    ASSERT_TRUE(forgot) << forgot.error();
    EXPECT_EQ(forgot->at("dropped").at("id"), id);
    EXPECT_EQ(forgot->at("dropped").at("label"), "Work");
    // Only s1 and s2 match both engine and account, hence a count of 2.
    EXPECT_EQ(forgot->at("orphaned").dump(), R"({"count":2,"sids":["s1","s2"]})");
    EXPECT_TRUE(accounts("codex").empty());
    const auto saved = profiles::Profiles::load(file()).by_engine;
    // The saved file may either drop the engine's key or keep it with an empty list.
    EXPECT_TRUE(!saved.contains("codex") || saved.at("codex").empty());
    // The published engine rows must have lost the account as well, not just the registry and the
    // file.
    for (const auto& row : app->state<engines::EnginesState>().engines.copy()) EXPECT_EQ(row.profile(id), nullptr);
}

TEST_F(AccountCommandsTest, RenameAnswersThePublishedRow) {
    auto added = set({.engine = "codex", .op = "add", .label = "Work"});
    ASSERT_TRUE(added) << added.error();
    const std::string id = added->at("created_profile");
    // An id that matches no account is reported as a failed save, while a missing id is an unknown
    // profile. Both requests carry a label, so neither message comes from the name check.
    EXPECT_EQ(set({.engine = "codex", .op = "rename", .id = "nobody", .label = "Home"}).error(),
              "could not save the account name on this computer — the previous name is unchanged");
    EXPECT_EQ(set({.engine = "codex", .op = "rename", .label = "Home"}).error(), "unknown profile");
    EXPECT_EQ(set({.engine = "codex", .op = "rename", .id = id}).error(), "Give this account a name.");
    auto renamed = set({.engine = "codex", .op = "rename", .id = id, .label = "Home"});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->at("dropped"), nullptr);
    EXPECT_EQ(accounts("codex").at(0).label, "Home");
    EXPECT_EQ(profiles::Profiles::load(file()).by_engine.at("codex").at(0).label, "Home");
    // Searches by id because the reply may list other accounts too; it stays false when the
    // renamed one is absent.
    bool shown = false;
    for (const auto& account : renamed->at("profiles"))
        if (account.at("id") == id) shown = account.at("label") == "Home";
    EXPECT_TRUE(shown) << renamed->dump();
    auto defaulted = set({.engine = "codex", .op = "rename", .id = "default", .label = "Shared"});
    ASSERT_TRUE(defaulted) << defaulted.error();
    // The default account's name is kept per engine in default_labels, apart from the list of
    // added accounts.
    EXPECT_EQ(app->state<profiles::ProfilesState>().profiles.copy().default_labels.at("codex"), "Shared");
}

TEST_F(AccountCommandsTest, AdoptTakesTheFolderPickedInTheWindow) {
    // An empty pick is a cancelled dialog: the command succeeds with a JSON null and writes no
    // accounts file.
    pick_answer = std::vector<std::filesystem::path>{};
    EXPECT_EQ(set({.engine = "codex", .op = "adopt", .label = "Old", .window = "settings"}), Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(file()));

    const auto folder = home / "old-codex";
    std::filesystem::create_directories(folder);
    support::write_file(folder / "auth.json", "{}");
    pick_answer = std::vector<std::filesystem::path>{folder};
    auto adopted = set({.engine = "codex", .op = "adopt", .label = "Old", .window = "settings"});
    ASSERT_TRUE(adopted) << adopted.error();
    const auto saved = profiles::Profiles::load(file()).by_engine.at("codex");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].adopted);
    // The account points at the picked folder itself, not at a copy under the data folder.
    EXPECT_EQ(saved[0].config_dir, folder);
    EXPECT_EQ(adopted->at("created_profile"), saved[0].id);
    // One pick for each call, the cancelled one included, and no bindings event or release, unlike
    // isolate.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"pick settings", "pick settings"}));
}

}  // namespace
}  // namespace corvane::agents::commands
