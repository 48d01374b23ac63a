// The folder commands and the picker on a real "agents/repos.json", with
// the owned agents from the fake platform, a picker seam answering for the
// person, real git repositories for a swap, and one real dialog under Xvfb.

#include "agents/accounts/commands/folders.h"

#include <gtk/gtk.h>

#include "accounts_fixture.h"
#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/commands/owned_reads.h"
#include "agents/accounts/commands/picker.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "framework/app.h"
#include "rt/spawn.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/git_repo.h"

namespace corvane::agents::commands {
namespace {

namespace fs = std::filesystem;

TEST(FolderKeys, PageKeysAndOperationWords) {
    using Target = std::expected<std::optional<FolderTarget>, std::string>;
    struct Case {
        std::string_view key;
        Target want;
    };
    // There are three outcomes. A well-formed agent key gives a target, and a key that starts like
    // an agent's but is wrong gives an error. Anything else gives no target and no error, so
    // "workspace:3" can be handled as a plain key. Numbers may carry a plus sign; the twenty-digit
    // epoch is refused because it does not fit in 64 bits, and group 0 is refused although it
    // parses.
    const Case cases[] = {
        {"agent:3:9:0", FolderTarget{.group = 3, .agent = 9, .ownership_epoch = 0}},
        {"agent:+3:9:2", FolderTarget{.group = 3, .agent = 9, .ownership_epoch = 2}},
        {"agent:3:9", std::unexpected(std::string{"update My Corvane to choose this agent's folder"})},
        {"agent:3:9:0:1", std::unexpected(std::string{"update My Corvane to choose this agent's folder"})},
        {"agent:x:9:0", std::unexpected(std::string{"invalid folder workspace"})},
        {"agent:3::0", std::unexpected(std::string{"invalid folder agent"})},
        {"agent:3:9:-1", std::unexpected(std::string{"invalid ownership epoch"})},
        {"agent:3:9:99999999999999999999", std::unexpected(std::string{"invalid ownership epoch"})},
        {"agent:0:9:0", std::unexpected(std::string{"invalid agent folder key"})},
        {"owned-agent:{}", std::unexpected(std::string{"private folder key"})},
        {"agent", std::nullopt},
        {"agents:3", std::nullopt},
        {"workspace:3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(folder_agent_target(c.key), c.want);
    }
    // Blanks are trimmed, and an operation that is empty after that becomes the default given
    // second. The word is matched by case, and the error quotes it with inner quotes escaped.
    EXPECT_EQ(repo_op("  ", "set", {"set", "primary", "remove"}).value(), "set");
    EXPECT_EQ(repo_op(" remove ", "set", {"set", "primary", "remove"}).value(), "remove");
    EXPECT_EQ(repo_op("Primary", "set", {"set", "primary", "remove"}).error(), R"(unknown repo op "Primary")");
    EXPECT_EQ(repo_op("a\"b", "add", {"add"}).error(), R"(unknown repo op "a\"b")");
    // The result is the refusal text, or nothing when the folder fits. A folder without a remote
    // is refused like one with the wrong remote; letter case, the form of the address and a ".git"
    // ending do not matter.
    EXPECT_EQ(swap_holds("me/app", std::nullopt).value(), "That folder holds a different repository.");
    EXPECT_EQ(swap_holds("me/app", "git@github.com:me/other.git").value(), "That folder holds a different repository.");
    EXPECT_FALSE(swap_holds("me/app", "https://github.com/Me/App.git"));
}

// Tests choose folders by filling `picks` before a command runs. The seam below answers with it,
// so everything but the dialog is the real path from command to repos.json.
class FoldersTest : public AccountsFixture {
protected:
    void SetUp() override {
        AccountsFixture::SetUp();
        sign_in();
        owns(Json::array({row(9)}));
        // Captures the fixture, not a copy of the paths, so it answers with whatever `picks` holds
        // at the moment of the call.
        account_neighbours(*app).pick = [this](framework::App&, std::string window, PickKind kind)
            -> boost::asio::awaitable<std::expected<std::vector<fs::path>, std::string>> {
            log.add(fmt::format("pick {} {}", window, kind == PickKind::folder ? "folder" : "files"));
            co_return picks;
        };
        for (const char* name : {"app", "lib", "other"}) fs::create_directories(data / "code" / name);
    }
    // Resolves links, as the stored paths are compared with this form. The folder must still
    // exist, since canonical throws otherwise.
    fs::path folder(const char* name) const { return fs::canonical(data / "code" / name); }
    fs::path repos_file() const { return data / "agents" / "repos.json"; }
    std::expected<Json, std::string> pick_files(std::vector<fs::path> chosen, std::string kind = "folder") {
        picks = std::move(chosen);
        return run(agent_pick_files(*app, "main", std::move(kind)));
    }
    std::expected<Json, std::string> repo_pick(std::vector<fs::path> chosen, RepoPick pick) {
        picks = std::move(chosen);
        return run(agent_repo_pick(*app, std::move(pick)));
    }
    std::expected<Json, std::string> repo_set(std::string key, const fs::path& path, std::optional<std::string> op = {}) {
        return run(agent_repo_set(*app, std::move(key), path.string(), std::move(op)));
    }
    // Within this class the name hides the fixture's static listing(Json). Passing nullopt asks
    // without a group.
    std::expected<Json, std::string> listing(std::optional<std::uint64_t> group = 5) {
        clock.advance(std::chrono::seconds{16});  // a fresh owned-agents read each time
        return run(agent_repos(*app, group));
    }

    // Stays in force until the next helper replaces it; empty stands for a closed dialog.
    std::vector<fs::path> picks;
};

TEST_F(FoldersTest, PickingAFolderRemembersItOnce) {
    EXPECT_EQ(pick_files({}, "Folder").error(), "unknown picker kind Folder");
    EXPECT_EQ(pick_files({}).value(), Json::array());
    EXPECT_FALSE(fs::exists(repos_file()));

    // The test's data folder counts as the home folder here. The refusal comes before anything is
    // recorded, so the file is still missing.
    EXPECT_EQ(pick_files({data.path()}).error(), "your home folder cannot be a session folder — pick a repository inside it");
    EXPECT_FALSE(fs::exists(repos_file()));

    // The trailing "/." is resolved away, so this pick and the later one of the same folder count
    // as one entry.
    ASSERT_EQ(pick_files({data / "code" / "app" / "."}).value(), Json::array({folder("app").string()}));
    ASSERT_TRUE(pick_files({folder("lib")}));
    ASSERT_TRUE(pick_files({folder("app")}));
    const auto record = repos::Repos::load(repos_file());
    // The picks were app, lib, app. The repeat moves app back to the front instead of adding a
    // third entry.
    ASSERT_EQ(record.recent.size(), 2u);
    EXPECT_EQ(record.recent[0].path, folder("app"));
    EXPECT_TRUE(recorded_dir(app->state<repos::ReposState>(), folder("app").string()));

    // Files come back as chosen and are not recorded.
    EXPECT_EQ(pick_files({"/etc/hostname", "/no/such"}, "files").value(), Json::array({"/etc/hostname", "/no/such"}));
    // Still two, although the files picker returned two more paths, one of which does not exist.
    EXPECT_EQ(repos::Repos::load(repos_file()).recent.size(), 2u);
    EXPECT_EQ(take().back(), "pick main files");
}

TEST_F(FoldersTest, AnAgentsFoldersAreSetUnderItsPageKey) {
    EXPECT_EQ(repo_set("agent:5:9", folder("app")).error(), "update My Corvane to choose this agent's folder");
    EXPECT_EQ(repo_set("owned-agent:{}", folder("app")).error(), "private folder key");
    EXPECT_EQ(repo_set("  ", folder("app")).error(), "a repository mapping needs a key");
    // The key is good, but this folder has not been picked yet. A path sent by the page is
    // accepted only once the picker has recorded it, which the pick below does.
    EXPECT_EQ(repo_set("agent:5:9:0", folder("app")).error(), "choose that folder with the repository picker first");
    // The epoch in the key must match the agent's current one, which is 0.
    EXPECT_EQ(repo_set("agent:5:9:3", folder("app")).error(), "agent ownership changed — reopen setup");
    EXPECT_EQ(repo_set("agent:5:9:0", folder("app"), "Primary").error(), R"(unknown repo op "Primary")");

    ASSERT_TRUE(pick_files({folder("app")}));
    static_cast<void>(take());
    auto set = repo_set("agent:5:9:0", folder("app"), "  ");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->at("name"), "app");
    // On disk the folders are kept under a key made from the full binding key, with origin and
    // owner, not under the page's "agent:5:9:0". The listing must translate it back, so the
    // storage key may not appear there.
    const auto storage = folder_storage_key(
        profiles::BindingKey{.ownership_epoch = 0, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
    EXPECT_EQ(take(), (std::vector<std::string>{"invalidate_folders " + storage, "clear_page_refusal folder"}));
    EXPECT_EQ(repos::Repos::load(repos_file()).mappings.at(storage).front().path, folder("app"));

    auto listed = listing();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->at("scoped_agents").get<bool>());
    const auto& mappings = listed->at("mappings");
    ASSERT_TRUE(mappings.contains("agent:5:9:0"));
    EXPECT_FALSE(mappings.contains(storage));
    EXPECT_EQ(mappings.at("agent:5:9:0").at(0).at("path"), folder("app").string());
    // Without a group no agent's folders are shown.
    EXPECT_TRUE(listing(std::nullopt)->at("mappings").empty());

    // Removing the only folder removes the key.
    EXPECT_EQ(repo_set("agent:5:9:0", folder("lib"), "remove").error(), "that folder is not in this workspace's folders");
    // Removing the last folder drops the whole key, so the page sees no empty list left behind.
    ASSERT_TRUE(repo_set("agent:5:9:0", folder("app"), "remove"));
    EXPECT_FALSE(listing()->at("mappings").contains("agent:5:9:0"));
}

TEST_F(FoldersTest, UnchangedListingsWriteAtMostOnce) {
    ASSERT_TRUE(pick_files({folder("app")}));
    // With no operation given, the picked folder is set for the key.
    ASSERT_TRUE(repo_pick({folder("lib")}, RepoPick{.window = "main", .key = "workspace:5"}));
    // Deletes the folder behind the record's back. The next listing finds it gone, names its key
    // under "dropped" and saves the record without it.
    fs::remove_all(data / "code" / "lib");
    auto first = listing();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("dropped"), Json::array({"workspace:5"}));
    EXPECT_FALSE(repos::Repos::load(repos_file()).mappings.contains("workspace:5"));

    // With the file removed, a write would bring it back. Two listings that have nothing to drop
    // leave it missing, so reading alone does not save.
    fs::remove(repos_file());
    ASSERT_TRUE(listing());
    ASSERT_TRUE(listing());
    EXPECT_FALSE(fs::exists(repos_file()));
}

TEST_F(FoldersTest, ASwapNeedsTheSameRepository) {
    support::GitRepo repo;
    // Only the remote's address is read for the comparison; nothing needs to be fetched from it.
    static_cast<void>(repo.must(repo.path(), {"remote", "add", "origin", "git@github.com:me/app.git"}));
    const auto clone = fs::canonical(repo.path());
    ASSERT_TRUE(repo_pick({folder("app")}, RepoPick{.window = "main", .key = "workspace:5"}));
    // The blanks around the repository's name are deliberate: they are trimmed before it is
    // compared.
    const RepoPick swap{.window = "main", .key = "workspace:5", .op = "swap", .repository = " me/app ",
                        .from = folder("app").string()};

    EXPECT_EQ(repo_pick({}, RepoPick{.window = "main", .key = "workspace:5", .op = "swap"}).error(),
              "a Change names the folder set, the repository and the folder it replaces");
    auto bad = swap;
    // Capitals are refused in the requested name, whereas the case of the folder's own remote is
    // ignored.
    bad.repository = "Me/App";
    EXPECT_EQ(repo_pick({}, bad).error(), "not a GitHub repository");
    auto elsewhere = swap;
    // The clone holds the right repository, so the refusal can only come from the replaced folder,
    // which is not in the set.
    elsewhere.from = folder("other").string();
    EXPECT_EQ(repo_pick({clone}, elsewhere).error(), "that folder is not in this workspace's folders");
    EXPECT_EQ(repo_pick({folder("lib")}, swap).error(), "That folder holds a different repository.");

    auto swapped = repo_pick({clone}, swap);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(swapped->at("path"), clone.string());
    const auto record = repos::Repos::load(repos_file());
    // Still one folder: the clone took the place of the old one and was not added beside it.
    ASSERT_EQ(record.mappings.at("workspace:5").size(), 1u);
    EXPECT_EQ(record.mappings.at("workspace:5")[0].path, clone);

    // A closed dialog answers null and changes nothing.
    const auto bytes = support::read_file(repos_file());
    // A closed dialog gives null here, while agent_pick_files gives an empty array.
    EXPECT_EQ(repo_pick({}, RepoPick{.window = "main", .key = "workspace:5"}).value(), Json(nullptr));
    EXPECT_EQ(support::read_file(repos_file()), bytes);
}

TEST_F(FoldersTest, OrdersSetAndClearAnAgentsFolders) {
    auto read = run(lookup_owned_agents(*app, 5));
    ASSERT_TRUE(read) << read.error();
    auto& [context, owned] = *read;
    // These functions return plain results, not tasks, so they run on the blocking pool. The jobs
    // capture by reference, which holds because run() waits for them to finish.
    auto blocking = [&](auto job) { return run(rt::blocking(app->state<rt::Runtime>(), job)); };
    EXPECT_EQ(blocking([&] { return set_folder_by_order(*app, context, owned, 9, 1, {folder("app")}, false); }).error(),
              "agent ownership changed — reopen setup");
    // Three paths with one repeated are stored as two. None of them was picked first, so an order
    // does not need the picker's record as repo_set does.
    auto replaced = blocking(
        [&] { return set_folder_by_order(*app, context, owned, 9, 0, {folder("app"), folder("lib"), folder("app")}, true); });
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->size(), 2u);
    EXPECT_EQ(blocking([&] { return clear_folder_by_order(*app, context, owned, 9, 0); }).value(), true);
    fs::remove(repos_file());
    // Nothing is left to clear, so the answer is false, yet the file is written again, unlike
    // after an unchanged listing.
    EXPECT_EQ(blocking([&] { return clear_folder_by_order(*app, context, owned, 9, 0); }).value(), false);
    EXPECT_TRUE(fs::exists(repos_file()));
}

TEST_F(FoldersTest, TheNativeDialogAnswersThroughItsSignal) {
    // No session bus for the dialog's settings and file system helpers to
    // start: one started here would end with the display and take this
    // process with it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    // Started without waiting, because the dialog needs this thread to keep turning the GTK loop;
    // blocking on the answer here would stall it.
    auto answer = support::start(app->state<rt::Runtime>(), pick_native(*app, "main", PickKind::folder));
    GtkWidget* shown = nullptr;
    ASSERT_TRUE(support::pump_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                shown = GTK_WIDGET(item->data);
        // Frees the list alone; the windows in it belong to GTK.
        g_list_free(windows);
        return shown != nullptr;
    }));
    // Sends the same response signal as the Cancel button would.
    gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
    // A wait of zero seconds merely polls, so the loop keeps turning until the answer is ready and
    // get() cannot block.
    ASSERT_TRUE(support::pump_until(
        [&] { return answer.wait_for(std::chrono::seconds{0}) == std::future_status::ready; }));
    auto chosen = answer.get();
    ASSERT_TRUE(chosen) << chosen.error();
    // Cancelling is a success with no paths, not an error.
    EXPECT_TRUE(chosen->empty());
}

}  // namespace
}  // namespace corvane::agents::commands
