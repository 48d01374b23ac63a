// The record of folders on real files, and the remote helpers on real git
// repositories.

#include "agents/disk/repos/repos.h"
#include "headless/clone/repository/repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/core.h"
#include "support/git_repo.h"

namespace corvane::agents::repos {
namespace {

namespace fs = std::filesystem;

// Keeps order and exact spelling, so the tests can tell /w/b/ from /w/b although the record treats
// them as one folder.
std::vector<std::string> paths(const std::vector<RepoEntry>& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.path.string());
    return out;
}

TEST(Repos, TheEmptyRecordAndItsFile) {
    support::TempDir dir;
    // The agents folder does not exist yet. Loading then gives the empty record, and saving has to
    // create the folder.
    const auto file = dir / "agents" / "repos.json";
    const auto empty = Repos::load(file);
    EXPECT_EQ(empty.version, 1u);
    ASSERT_TRUE(empty.save(file));
    // The exact bytes are compared: two spaces of indent, this order of keys and no newline at the
    // end.
    EXPECT_EQ(support::read_file(file), "{\n  \"version\": 1,\n  \"mappings\": {},\n  \"recent\": []\n}");

    Repos repos;
    // The braces in the key are plain text and have to reach the file unchanged.
    static_cast<void>(repos.set_at("owned-agent:{}", "/w/app", 7));
    ASSERT_TRUE(repos.save(file));
    // One set_at writes the folder in two places, under its key and in recent, with the name taken
    // from the last part of the path.
    EXPECT_EQ(support::read_file(file), R"({
  "version": 1,
  "mappings": {
    "owned-agent:{}": [
      {
        "path": "/w/app",
        "name": "app",
        "last_used": 7
      }
    ]
  },
  "recent": [
    {
      "path": "/w/app",
      "name": "app",
      "last_used": 7
    }
  ]
})");
    // What was saved must load back equal, braces in the key included.
    EXPECT_EQ(Repos::load(file).mappings, repos.mappings);
}

TEST(Repos, LoadingConvertsOlderShapes) {
    support::TempDir dir;
    const auto file = dir / "repos.json";
    // The three older shapes are a single entry in place of a list, one folder under two
    // spellings, and an empty list. /w//b/ and /w/./a are the same folders as /w/b and /w/a once
    // normalized.
    support::write_file(file, R"({"version":3,"extra":true,"mappings":{
        "one":{"path":"/w/a","name":"a","last_used":1},
        "twice":[{"path":"/w/b","name":"b","last_used":1},{"path":"/w//b/","name":"b","last_used":2}],
        "none":[]},
      "recent":[{"path":"/w/a","name":"a","last_used":1},{"path":"/w/./a","name":"a","last_used":1}]})");
    const auto repos = Repos::load(file);
    // The version is carried through as read, not reset to 1, and the unknown field extra does not
    // make the load fail.
    EXPECT_EQ(repos.version, 3u);
    EXPECT_EQ(repos.rewritten, 3u);  // the single entry and two repeats; the empty list is not counted
    // The key with the empty list is dropped, which leaves one and twice.
    ASSERT_EQ(repos.mappings.size(), 2u);
    EXPECT_EQ(paths(repos.mappings.at("one")), std::vector<std::string>{"/w/a"});
    // Of two entries for one folder, the first spelling stays.
    EXPECT_EQ(paths(repos.mappings.at("twice")), std::vector<std::string>{"/w/b"});
    EXPECT_EQ(repos.recent.size(), 1u);
    ASSERT_TRUE(repos.save(file));
    EXPECT_EQ(nlohmann::ordered_json::parse(support::read_file(file)).at("version"), 3);

    // The one-folder file of earlier builds holds only start stamps: empty.
    support::write_file(file, R"({"version":1,"folders":{"workspace:3":"/w/a"},"used":{"/w/a":5}})");
    const auto earlier = Repos::load(file);
    EXPECT_TRUE(earlier.mappings.empty());
    EXPECT_TRUE(earlier.recent.empty());
}

TEST(Repos, ListOperations) {
    Repos repos;
    const std::string key = "k";
    // set_at puts a folder first in the key's list and add_at appends it. Both also move it to the
    // front of recent, so the two lists run in opposite orders here.
    static_cast<void>(repos.set_at(key, "/w/a", 1));
    static_cast<void>(repos.add_at(key, "/w/b", 2));
    static_cast<void>(repos.add_at(key, "/w/c", 3));
    EXPECT_EQ(paths(repos.mappings.at(key)), (std::vector<std::string>{"/w/a", "/w/b", "/w/c"}));
    EXPECT_EQ(paths(repos.recent), (std::vector<std::string>{"/w/c", "/w/b", "/w/a"}));

    // Adding a listed folder again replaces it in place.
    EXPECT_EQ(repos.add_at(key, "/w/b/", 4).last_used, 4u);
    // Folders are compared in normal form but stored as last given, so the slash shows up at the
    // old position.
    EXPECT_EQ(paths(repos.mappings.at(key)), (std::vector<std::string>{"/w/a", "/w/b/", "/w/c"}));
    // Setting a listed folder first removes its other entry.
    static_cast<void>(repos.set_at(key, "/w/c", 5));
    EXPECT_EQ(paths(repos.mappings.at(key)), (std::vector<std::string>{"/w/c", "/w/b/"}));

    // promote moves the entry to the front and returns it with its stored spelling, not the one
    // asked for.
    EXPECT_EQ(repos.promote(key, "/w/b")->path, "/w/b/");
    EXPECT_EQ(paths(repos.mappings.at(key)), (std::vector<std::string>{"/w/b/", "/w/c"}));
    // An unknown key and a folder that is not listed both give nothing and leave the list as it
    // was.
    EXPECT_FALSE(repos.promote("other", "/w/b"));
    EXPECT_FALSE(repos.promote(key, "/w/z"));

    // Swaps: in place; onto a listed folder; onto the first folder.
    EXPECT_FALSE(repos.swap_at(key, "/w/z", "/w/y", 6));
    static_cast<void>(repos.swap_at(key, "/w/c", "/w/d", 6));
    EXPECT_EQ(paths(repos.mappings.at(key)), (std::vector<std::string>{"/w/b/", "/w/d"}));
    static_cast<void>(repos.add_at(key, "/w/e", 7));
    // /w/e is already third in the list. It takes the first place from /w/b and its later entry
    // goes, so b, d, e becomes e, d.
    static_cast<void>(repos.swap_at(key, "/w/b", "/w/e", 8));
    EXPECT_EQ(paths(repos.mappings.at(key)), (std::vector<std::string>{"/w/e", "/w/d"}));
    // Here the new folder is already first, so /w/d just disappears and one entry is left.
    static_cast<void>(repos.swap_at(key, "/w/d", "/w/e", 9));
    EXPECT_EQ(paths(repos.mappings.at(key)), (std::vector<std::string>{"/w/e"}));

    // Replacing: in order, a repeat once, the first ends newest.
    const auto list = repos.replace_at(key, {"/w/x", "/w/y", "/w/x/"}, 10);
    EXPECT_EQ(paths(list), (std::vector<std::string>{"/w/x", "/w/y"}));
    EXPECT_EQ(repos.recent.front().path, "/w/x");
    // An empty replacement changes nothing and returns the list as it stands, so it cannot be used
    // to clear a key.
    EXPECT_EQ(paths(repos.replace_at(key, {}, 11)), (std::vector<std::string>{"/w/x", "/w/y"}));

    EXPECT_TRUE(repos.is_recorded("/w//y"));
    EXPECT_TRUE(repos.is_recorded("/w/a"));  // in recent only
    // Spelling is normalized but letter case is not folded.
    EXPECT_FALSE(repos.is_recorded("/w/A"));
    // remove returns the entry it took out. When the last one goes the key goes too, so no empty
    // list stays behind.
    EXPECT_EQ(repos.remove(key, "/w/x")->path, "/w/x");
    EXPECT_EQ(repos.remove(key, "/w/y")->path, "/w/y");
    EXPECT_FALSE(repos.mappings.contains(key));
    EXPECT_FALSE(repos.remove(key, "/w/y"));

    // Twenty different folders push recent to its limit. The newest stays in front and older ones
    // fall off the end.
    for (int i = 0; i < 20; ++i) static_cast<void>(repos.touch_at(fmt::format("/r/{}", i), 20));
    EXPECT_EQ(repos.recent.size(), recent_limit);
    EXPECT_EQ(repos.recent.front().path, "/r/19");
    // The root has no last part, so the whole path serves as its name. A slash at the end is
    // ignored when the name is taken.
    EXPECT_EQ(entry_at("/", 1).name, "/");
    EXPECT_EQ(entry_at("/w/app/", 1).name, "app");
}

TEST(Repos, PruneReportsKeysThatLostTheirWorkingFolder) {
    support::TempDir dir;
    for (const char* name : {"b", "c", "keep"}) fs::create_directories(dir / name);
    Repos repos;
    // Folders are recorded without a check that they exist, which lets the test list missing ones.
    static_cast<void>(repos.replace_at("lost-first", {dir / "gone", dir / "b", dir / "c"}, 1));
    static_cast<void>(repos.replace_at("lost-extra", {dir / "keep", dir / "gone2"}, 1));
    static_cast<void>(repos.replace_at("all-gone", {dir / "gone3"}, 1));
    // The first folder of a list is the working one. lost-extra loses its second folder and is not
    // reported, while all-gone and lost-first are, in key order and not in the order they were
    // added.
    EXPECT_EQ(repos.prune(), (std::vector<std::string>{"all-gone", "lost-first"}));
    EXPECT_EQ(paths(repos.mappings.at("lost-first")), (std::vector<std::string>{(dir / "b").string(), (dir / "c").string()}));
    EXPECT_EQ(repos.mappings.at("lost-extra").size(), 1u);
    EXPECT_FALSE(repos.mappings.contains("all-gone"));
    // is_recorded also looks at recent, so this shows that prune cleared the missing folder there
    // as well.
    EXPECT_FALSE(repos.is_recorded(dir / "gone"));
}

TEST(Repos, CommitKeepsOnlySavedCopies) {
    support::TempDir dir;
    const auto file = dir / "agents" / "repos.json";
    Repos repos;
    using Result = std::expected<RepoEntry, std::string>;
    // commit runs the change on a copy, and the record takes the copy over once the file is saved.
    // The result of the change is handed back to the caller.
    auto kept = repos.commit(file, [](Repos& copy) -> Result { return copy.set_at("k", "/w/a", 1); });
    ASSERT_TRUE(kept) << kept.error();
    const auto bytes = support::read_file(file);

    // The change alters its copy before it refuses. Neither the record nor the file may show /w/b
    // afterwards.
    auto refused = repos.commit(file, [](Repos& copy) -> Result {
        static_cast<void>(copy.set_at("k", "/w/b", 2));
        return std::unexpected(std::string{"no"});
    });
    EXPECT_EQ(refused.error(), "no");
    EXPECT_EQ(paths(repos.mappings.at("k")), std::vector<std::string>{"/w/a"});
    EXPECT_EQ(support::read_file(file), bytes);

    // A folder where the file's folder should be: the save fails, nothing moves.
    support::write_file(dir / "blocked", "");
    auto failed = repos.commit(dir / "blocked" / "repos.json",
                               [](Repos& copy) -> Result { return copy.set_at("k", "/w/c", 3); });
    ASSERT_FALSE(failed);
    // Just the beginning is compared, since the rest of the text depends on the system.
    EXPECT_TRUE(failed.error().starts_with("create the agents directory: ")) << failed.error();
    EXPECT_EQ(paths(repos.mappings.at("k")), std::vector<std::string>{"/w/a"});
}

TEST(Repos, StoredShapes) {
    // A key given twice keeps its later value; a value of neither shape does not parse.
    const auto stored = parse_stored(R"({"version":2,"mappings":{
        "k":{"path":"/w/a","name":"a","last_used":1},"k":[{"path":"/w/b","name":"b","last_used":2}]}})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 2u);
    ASSERT_EQ(stored->mappings.size(), 1u);
    // Parsing leaves each value in the shape it was stored in, a single entry or a list; get_if
    // gives null for the other shape. Turning single entries into lists is left to the load.
    const auto* list = std::get_if<std::vector<RepoEntry>>(&stored->mappings.at("k"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(paths(*list), std::vector<std::string>{"/w/b"});
    // In turn: no version, a bare string as value, an entry without last_used, and a negative
    // time.
    for (const char* bad : {R"({"mappings":{}})", R"({"version":1,"mappings":{"k":"/w/a"}})",
                            R"({"version":1,"mappings":{"k":[{"path":"/w/a","name":"a"}]}})",
                            R"({"version":1,"recent":[{"path":"/w/a","name":"a","last_used":-1}]})"})
        EXPECT_FALSE(parse_stored(bad)) << bad;
}

TEST(Repos, PathsThatAreNotUtf8) {
    // The byte E9 alone is not valid UTF-8, though a file system may well hold such a name. For
    // display it becomes the replacement character, bytes EF BF BD.
    const fs::path odd = "/w/caf\xE9";
    EXPECT_EQ(display_name(odd), "caf\xEF\xBF\xBD");
    // A path that ends in two dots has no name of its own to show, so it is shown whole.
    EXPECT_EQ(display_name("/w/a/.."), "/w/a/..");
    // JSON text is UTF-8, so this path could not be written without changing its bytes. The same
    // letter as C3 A9 can.
    EXPECT_FALSE(savable(odd));
    EXPECT_TRUE(savable("/w/caf\xC3\xA9"));

    // The change is refused at the save: the file keeps its bytes whole.
    support::TempDir dir;
    const auto file = dir / "agents" / "repos.json";
    Repos repos;
    using Result = std::expected<RepoEntry, std::string>;
    ASSERT_TRUE(repos.commit(file, [](Repos& copy) -> Result { return copy.set_at("k", "/w/a", 1); }));
    const auto bytes = support::read_file(file);
    // The change itself succeeds on the copy; it is the save that refuses, so /w/a stays the one
    // entry in memory.
    auto failed = repos.commit(file, [&](Repos& copy) -> Result { return copy.add_at("k", odd, 2); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(support::read_file(file), bytes);
    EXPECT_EQ(paths(repos.mappings.at("k")), std::vector<std::string>{"/w/a"});
}

TEST(Repos, Views) {
    Repos repos;
    static_cast<void>(repos.replace_at("owned-agent:a", {"/w/a", "/w/b", "/w/c"}, 1));
    static_cast<void>(repos.replace_at("workspace:7", {"/w/x", "/w/b"}, 1));
    static_cast<void>(repos.touch_at("/w/r", 2));

    // The first folder of a key is its working folder, and the rest are the additional ones.
    EXPECT_EQ(repos.additional_folders("owned-agent:a"), (std::vector<fs::path>{"/w/b", "/w/c"}));
    EXPECT_TRUE(repos.additional_folders("workspace:8").empty());
    // The lists come in key order, then recent from newest to oldest, with repeats kept. Recent
    // was a, b, c after the first call and x, b, a, c after the second, and touching r put it in
    // front.
    EXPECT_EQ(repos.recorded_paths(),
              (std::vector<fs::path>{"/w/a", "/w/b", "/w/c", "/w/x", "/w/b", "/w/r", "/w/x", "/w/b", "/w/a", "/w/c"}));

    // The callback chooses the rows: a key for which it returns nothing is skipped.
    const auto rows = repos.setup_rows([](const std::string& key, const std::vector<RepoEntry>& list) {
        return key.starts_with("workspace:") ? std::optional{fmt::format("{}={}", key, list.size())} : std::nullopt;
    });
    EXPECT_EQ(rows, std::vector<std::string>{"workspace:7=2"});

    // The workspace's own folders first, then the other keys and recent.
    std::vector<fs::path> asked;
    const auto holds = [&](const fs::path& folder) {
        asked.push_back(folder);
        return folder == "/w/b" || folder == "/w/r";
    };
    EXPECT_EQ(headless::clone::recorded_for(repos, 7, false, holds), fs::path{"/w/b"});
    // The search stops at the first folder that fits, so nothing after /w/b is asked about.
    EXPECT_EQ(asked, (std::vector<fs::path>{"/w/x", "/w/b"}));
    const auto only_r = [](const fs::path& folder) { return folder == "/w/r"; };
    // None of the keys has /w/r. It is found at the end of the search, in recent.
    EXPECT_EQ(headless::clone::recorded_for(repos, 7, false, only_r), fs::path{"/w/r"});
    // With true the search stays within the workspace's own folders, so /w/r is not reached.
    // Without a workspace there is then nothing to search at all.
    EXPECT_EQ(headless::clone::recorded_for(repos, 7, true, only_r), std::nullopt);
    EXPECT_EQ(headless::clone::recorded_for(repos, std::nullopt, true, holds), std::nullopt);
    // The list still holds the folders from the earlier search.
    asked.clear();
    EXPECT_EQ(headless::clone::recorded_for(repos, std::nullopt, false, holds), fs::path{"/w/b"});
    // Without a workspace the search starts at the first key in order, which is owned-agent:a.
    EXPECT_EQ(asked, (std::vector<fs::path>{"/w/a", "/w/b"}));
}

TEST(RepoRemotes, NormalizeAndParse) {
    struct Case {
        std::string remote;
        std::optional<std::string> want;
    };
    // Case is folded, and outer spaces, a trailing slash and .git are removed. In the second case
    // the slash has to go before .git can be seen at the end. A host such as github-work counts as
    // an alias, but with nothing after the hyphen it does not. Other hosts, a port, a third path
    // part, a space and an overlong name all give nothing.
    const Case cases[] = {
        {"https://github.com/Owner/Repo.git", "owner/repo"},
        {"  git@github.com:o/r.git/  ", "o/r"},
        {"ssh://git@github.com/o/r", "o/r"},
        {"git@github-work:o/r.git", "o/r"},
        {"git@github-:o/r", std::nullopt},
        {"git@github-Work:o/r", "o/r"},  // folded before the alias is read
        {"https://gitlab.com/o/r", std::nullopt},
        {"https://github.com:443/o/r", std::nullopt},
        {"https://github.com/o/r/extra", std::nullopt},
        {"https://github.com/o r/x", std::nullopt},
        {"", std::nullopt},
        {"https://github.com/o/" + std::string(290, 'r'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(headless::clone::normalize_remote(c.remote), c.want);
    }
    // Unlike normalize_remote this folds nothing, so a capital letter is refused. An owner may not
    // begin or end with a hyphen or be too long. A name may not be one or two dots or end in .git,
    // and there must be exactly one slash.
    for (std::string_view bad : {"Ab/c", "-a/b", "a-/b", "a/.", "a/..", "a/b.git", "a/b/c", "ab",
                                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(headless::clone::parse_repository(bad).error(), "bad_args");
    }
    // A doubled hyphen inside the owner is fine, and names may hold dots, underscores and hyphens.
    EXPECT_EQ(headless::clone::parse_repository("o--o/r_e.p-o").value(),
              (headless::clone::Repository{.owner = "o--o", .name = "r_e.p-o"}));
    EXPECT_FALSE(headless::clone::parse_repository("a/" + std::string(101, 'b')));
}

TEST(RepoRemotes, OriginOfARealRepository) {
    support::GitRepo repo;
    EXPECT_EQ(headless::clone::origin_url(repo.path()), std::nullopt);
    static_cast<void>(repo.must(repo.path(), {"remote", "add", "upstream", "https://github.com/x/up.git"}));
    // Only the remote called origin counts; a repository with just upstream gives nothing.
    EXPECT_EQ(headless::clone::origin_url(repo.path()), std::nullopt);
    static_cast<void>(repo.must(repo.path(), {"remote", "add", "origin", "git@github.com:me/app.git"}));
    // The address comes back as written in the settings, not in the owner/name form.
    EXPECT_EQ(headless::clone::origin_url(repo.path()), "git@github.com:me/app.git");

    // A linked worktree's .git is a file.
    repo.commit("first");
    const auto worktree = repo.add_worktree("side", "side");
    // The main folder has an origin by now, yet the same question asked of its worktree gives
    // nothing.
    EXPECT_EQ(headless::clone::origin_url(worktree), std::nullopt);
    // A folder that does not exist gives nothing as well, not an error.
    EXPECT_EQ(headless::clone::origin_url(repo.root() / "nothing"), std::nullopt);
}

}  // namespace
}  // namespace corvane::agents::repos
