// Engine accounts: add, adopt, rename, forget, lookups, labels, folders and
// the shared default conversion.

#include <fstream>

#include <gtest/gtest.h>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "agents/recovery/journal/journal.h"
#include "agents/accounts/profiles/profiles.h"
#include "support/core.h"

namespace corvane::agents::profiles {
namespace {

namespace fs = std::filesystem;

// Add, adopt and room_for share this sentence. The count of 8 leaves out the default account,
// which has no entry in the registry.
constexpr std::string_view limit_text =
    "There are already 8 extra accounts for this engine on this computer. Forget one before adding another.";

// Keeps the app's data and the person's home apart under one temporary folder. temp_ has to stay
// above data_ and home_, because their initialisers read its path. The registry lives in memory
// unless a test passes a file to a commit method.
class Accounts : public ::testing::Test {
protected:
    support::TempDir temp_{"accounts"};
    fs::path data_ = temp_.path() / "data";
    fs::path home_ = temp_.path() / "home";
    Profiles registry_;

    // Makes a folder under the fake home, with a small JSON file for each given name. Those names
    // let a test decide whether the folder looks signed in.
    fs::path folder(std::string_view name, std::initializer_list<std::string_view> files = {}) {
        const auto path = home_ / name;
        fs::create_directories(path);
        for (auto file : files) std::ofstream{path / file} << "{}";
        return path;
    }
};

TEST_F(Accounts, AddMakesAPrivateFolderAndKeepsTheLabelRule) {
    auto added = registry_.add(data_, "codex", "  Work\t");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->label, "Work");
    EXPECT_EQ(added->id.size(), 36u);
    // The folder is named by the id, not the label, so a later rename does not have to move it.
    EXPECT_EQ(added->config_dir, data_ / "agents/profiles/codex" / added->id);
    // Access is for the owner alone, since the folder is to hold sign-in files.
    EXPECT_EQ(fs::status(added->config_dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(added->created, added->last_used);
    EXPECT_TRUE(registry_.changed);

    const std::string seventy(70, 'x');
    EXPECT_EQ(registry_.add(data_, "codex", seventy)->label, std::string(60, 'x'));
    // Trimming comes before the cut to 60: 59 letters, a space and z make 61 characters, the z is
    // cut, and the space now at the end stays.
    EXPECT_EQ(registry_.add(data_, "codex", std::string(59, 'y') + " z")->label, std::string(59, 'y') + " ");
    // A no-break space counts as white space too, so this label is empty after trimming and is
    // refused.
    EXPECT_EQ(registry_.add(data_, "codex", " \u00a0 ").error(), "Give this account a name.");
    EXPECT_EQ(trimmed_label(std::nullopt), std::nullopt);
    // The limit counts characters, not bytes. 59 letters and one é are 60 characters in 61 bytes,
    // and the é is kept whole.
    EXPECT_EQ(trimmed_label(std::string(59, 'e') + "\u00e9\u00e9"), std::string(59, 'e') + "\u00e9");
}

// Created and adopted accounts count together, seven and one here. Conversion may go past the
// limit, since otherwise a full engine could not leave its shared default.
TEST_F(Accounts, EightIsTheLimitExceptForConversion) {
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(registry_.add(data_, "codex", "A"));
    EXPECT_TRUE(registry_.room_for("codex"));
    ASSERT_TRUE(registry_.adopt("codex", "B", folder("b")));
    EXPECT_EQ(registry_.room_for("codex").error(), limit_text);
    EXPECT_EQ(registry_.add(data_, "codex", "C").error(), limit_text);
    EXPECT_EQ(registry_.adopt("codex", "C", folder("c")).error(), limit_text);
    // The limit is per engine, so a full codex leaves gemini with room.
    EXPECT_TRUE(registry_.room_for("gemini"));
    // An agent on the default gives the conversion something to move. It is pushed straight into
    // the list to set the starting state.
    registry_.agent_bindings.push_back(AgentBinding{0, "o", 1, 2, 3, "codex", "default", {}, {}});
    auto successor = registry_.isolate_default(data_, "codex");
    ASSERT_TRUE(successor);
    // With no label stored for the default, the successor takes the engine's own name.
    EXPECT_EQ(successor->label, "Codex");
    EXPECT_EQ(registry_.by_engine["codex"].size(), 9u);
    // The binding is moved in the same call, so no agent is left on the converted default.
    EXPECT_EQ(registry_.agent_bindings[0].profile, successor->id);
    EXPECT_EQ(registry_.isolate_default(data_, "codex"), successor);  // asked twice: the same one
}

// The sentence depends on the first check that fails, so the order of checks matters as much as
// each rule. The account and shared-folder checks come before the look for sign-in files: both of
// those folders are empty, yet neither is told that it lacks files.
TEST_F(Accounts, AdoptableSaysWhyAFolderCannotBeAdopted) {
    const auto& claude = engines::spec(engines::EngineId::claude);
    const auto& gemini = engines::spec(engines::EngineId::gemini);
    const auto signed_in = folder("signed", {".credentials.json"});
    const auto bare = folder("bare");
    const auto taken = folder("taken");
    const auto shared = folder(".claude");
    // A link to a folder that is already an account must be seen as that folder, so adoptable has
    // to compare where paths lead and not how they are spelled.
    fs::create_symlink(taken, home_ / "link");
    std::ofstream{home_ / "file"} << "x";
    const std::vector<std::pair<std::string, fs::path>> existing{{"Work", taken}};
    struct Case {
        fs::path folder;
        const engines::EngineSpec* engine;
        std::expected<fs::path, std::string> result;
    };
    // Refusals that name a path show it as it was given, closing slash included, while an accepted
    // path comes back without the slash. The bare folder fails for Claude, which wants one of two
    // files, but passes for Gemini.
    const Case cases[] = {
        {"", &claude, std::unexpected("Choose the folder Claude Agent signs in from.")},
        {home_ / "nowhere/", &claude,
         std::unexpected((home_ / "nowhere/").string() + " does not exist. Choose a folder that does.")},
        {home_ / "file", &claude,
         std::unexpected((home_ / "file").string() +
                         " is a file, not a folder. Choose the folder Claude Agent signs in from.")},
        {"/", &claude,
         std::unexpected("The top of a drive is not a sign-in folder. Choose the folder Claude Agent signs in from.")},
        {home_.string() + "/", &claude,
         std::unexpected("Your home folder is not a sign-in folder. Choose Sign in instead to sign in to Claude Agent "
                         "in a folder of its own.")},
        {shared, &claude,
         std::unexpected(shared.string() +
                         " is where Claude Agent signs in for the rest of this computer, and My Corvane keeps its "
                         "accounts separate from it. Choose Sign in instead to sign in to Claude Agent in a folder of "
                         "its own.")},
        {home_ / "link/", &claude,
         std::unexpected("That folder is already the account \"Work\". Choose a different folder.")},
        {bare, &claude,
         std::unexpected(bare.string() + " does not look like a Claude Agent sign-in folder, because it holds no "
                                         ".claude.json or .credentials.json. Choose a folder Claude Agent has signed "
                                         "in from, or choose Sign in instead.")},
        {bare.string() + "/", &gemini, bare},
        {signed_in.string() + "/", &claude, signed_in},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        EXPECT_EQ(adoptable(c.folder, home_, {shared}, existing, *c.engine), c.result);
    }
}

// The search for a taken folder goes over all engines: a codex account blocks the same folder for
// claude-agent. Otherwise two accounts could write to one folder.
TEST_F(Accounts, AdoptRefusesAFolderAlreadyAnAccountOfAnyEngine) {
    auto work = registry_.adopt("codex", "Work", folder("acc"));
    ASSERT_TRUE(work);
    EXPECT_TRUE(work->adopted);
    fs::create_symlink(home_ / "acc", home_ / "alias");
    // Two other spellings of the same folder, one with a closing slash and one through a link.
    for (const auto& again : {fs::path{home_.string() + "/acc/"}, home_ / "alias"}) {
        SCOPED_TRACE(again.string());
        EXPECT_EQ(registry_.adopt("claude-agent", "Other", again).error(),
                  "That folder is already the account \"Work\". Choose a different folder.");
    }
    // The comparison also works for folders that are not on the disk; doubled and closing slashes
    // make no difference.
    EXPECT_TRUE(same_folder("/no/such//x/", "/no/such/x"));
    EXPECT_FALSE(same_folder("/no/such/x", "/no/such/y"));
}

TEST_F(Accounts, RenameForgetAndSignInRecords) {
    const auto id = registry_.add(data_, "codex", "Work")->id;
    registry_.changed = false;
    EXPECT_EQ(registry_.rename("codex", id, " Job "), (AccountLabel{id, "Job"}));
    // The default account has no entry in by_engine, but its label can still be changed.
    EXPECT_EQ(registry_.rename("codex", "default", "Home"), (AccountLabel{"default", "Home"}));
    // One step for each rename. The add above did not count, so the number tells of changed labels
    // and not of new accounts.
    EXPECT_EQ(registry_.label_revision, 2u);
    EXPECT_EQ(registry_.rename("codex", "nobody", "X").error(), "unknown profile");
    // Engine names are matched by case.
    EXPECT_EQ(registry_.rename("Codex", id, "X").error(), "unknown profile");
    // At the highest value the rename is refused. Counting on would wrap to 0, and a reader that
    // compares revisions would take the newer labels for older ones.
    registry_.label_revision = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(registry_.rename("codex", id, "X").error(), "account label revision exhausted");

    const std::string refusal = "\"default\" is the account this computer already had — it cannot be added or forgotten";
    EXPECT_EQ(registry_.forget("codex", "default").error(), refusal);
    EXPECT_EQ(registry_.set_sign_in("codex", "default", std::nullopt).error(), refusal);
    EXPECT_EQ(registry_.set_sign_in("codex", "nobody", std::nullopt).error(), "unknown profile");

    // The flag stays up once raised, so it is lowered before each step whose effect is checked.
    registry_.changed = false;
    ASSERT_TRUE(registry_.set_sign_in("codex", id, std::nullopt));
    EXPECT_FALSE(registry_.changed);  // equal to the stored value
    ASSERT_TRUE(registry_.set_sign_in("codex", id, SignIn{SignInKind::token, 1, 2, {}}));
    EXPECT_TRUE(registry_.changed);

    registry_.changed = false;
    // The default has no stored record and so no last use to update; touching it must not cause a
    // save.
    registry_.touch("codex", "default");
    EXPECT_FALSE(registry_.changed);

    // Read before the forget, because afterwards the id is unknown and no longer leads to a
    // folder.
    const auto dir = registry_.dir_of("codex", id);
    auto forgotten = registry_.forget("codex", id);
    ASSERT_TRUE(forgotten);
    // Forgetting the last account drops the engine's entry too, so no empty list stays behind.
    EXPECT_FALSE(registry_.by_engine.contains("codex"));
    // forget changes the registry and leaves the folder on the disk. Removing settings belongs to
    // commit_forget.
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(registry_.forget("codex", id).error(), "unknown profile");
}

TEST_F(Accounts, LookupsAndLabelsInTheEngineRows) {
    const auto id = registry_.add(data_, "codex", "Work")->id;
    // The default is known even for an engine with no accounts. It has a label but no Profile and
    // no folder, so get and dir_of answer with nothing and callers must handle that case.
    EXPECT_TRUE(registry_.known("grok", "default"));
    EXPECT_FALSE(registry_.known("codex", ""));
    EXPECT_EQ(registry_.label("codex", "default"), "Default");
    EXPECT_EQ(registry_.get("codex", "default"), std::nullopt);
    EXPECT_EQ(registry_.dir_of("codex", "default"), std::nullopt);
    EXPECT_EQ(registry_.label("codex", "nobody"), std::nullopt);
    EXPECT_EQ(registry_.shared_default("codex"), (AccountLabel{"default", "Default"}));

    // An empty text marks a default that was converted without a successor. It differs from a
    // missing entry, which means the default is still in use.
    registry_.default_conversions["claude-agent"] = "";
    registry_.label_revision = 4;
    std::vector<engines::EngineReadiness> rows(2);
    rows[0].id = engines::EngineId::claude;
    rows[0].profiles.resize(1);
    rows[0].profiles[0].id = "default";
    rows[1].id = engines::EngineId::codex;
    rows[1].profiles.resize(3);
    rows[1].profiles[0].id = "default";
    rows[1].profiles[1].id = "gone";
    rows[1].profiles[2].id = id;
    // apply_labels also removes profiles: the default of a converted engine and ids the registry
    // does not hold. Codex goes from three to two, as "gone" drops out, while claude-agent loses
    // its one default and has no shared default to offer.
    registry_.apply_labels(rows);
    EXPECT_EQ(rows[0].shared_default, std::nullopt);
    EXPECT_TRUE(rows[0].profiles.empty());
    EXPECT_EQ(registry_.label("claude-agent", "default"), "Default");
    ASSERT_EQ(rows[1].profiles.size(), 2u);
    EXPECT_EQ(rows[1].profiles[1].label, "Work");
    // Each row gets the revision its labels were taken at, so a receiver can tell which labels are
    // newer.
    EXPECT_EQ(rows[1].profile_labels_revision, 4u);

    // Entry b names no profile and is not counted for the account. The default has no orphans
    // either, even with entry c naming it outright.
    std::vector<journal::IndexEntry> index(3);
    index[0].sid = "a", index[0].engine = "codex", index[0].profile = id;
    index[1].sid = "b", index[1].engine = "codex";
    index[2].sid = "c", index[2].engine = "codex", index[2].profile = "default";
    EXPECT_EQ(orphaned(index, "codex", id), std::vector<std::string>{"a"});
    EXPECT_TRUE(orphaned(index, "codex", "default").empty());
}

// A created folder may be made again, with its parents, because it belongs to the app. An adopted
// one that is missing is reported and not made, since an empty folder in its place would hide that
// the real one is away.
TEST_F(Accounts, ProfileFoldersAndOperationWords) {
    Profile created{"p", "Work", temp_.path() / "made/p", 0, 0, false, {}};
    ASSERT_TRUE(ensure_profile_dir(created));
    EXPECT_TRUE(fs::is_directory(created.config_dir));
    Profile adopted{"q", "Mine", temp_.path() / "gone", 0, 0, true, {}};
    EXPECT_EQ(ensure_profile_dir(adopted).error(),
              "Mine's folder is not on this computer — reconnect it, or forget this account");
    EXPECT_FALSE(fs::exists(adopted.config_dir));
    // A plain file where a parent folder is needed makes the creation fail. The rest of the
    // sentence comes from the system, so the start alone is compared.
    std::ofstream{temp_.path() / "plain"} << "x";
    EXPECT_TRUE(ensure_dir(temp_.path() / "plain/sub").error().starts_with("create the account's config directory: "));

    EXPECT_EQ(Op::parse(" rename "), Op{Op::rename});
    EXPECT_EQ(Op::parse("Rename"), std::nullopt);
    EXPECT_EQ(Op::parse("delete"), std::nullopt);
    // The root keeps its slash, as stripping it would leave an empty path.
    EXPECT_EQ(strip_trailing_separator("/"), fs::path{"/"});
    EXPECT_EQ(strip_trailing_separator("/a/"), fs::path{"/a"});
}

// The commit methods also write the registry to file, so the closing load shows what reached the
// disk.
TEST_F(Accounts, CommittedForgetOfACreatedAccountRemovesItsSettings) {
    const auto file = data_ / "agents/profiles.json";
    auto added = registry_.commit_add(file, data_, "claude-agent", "Z");
    ASSERT_TRUE(added);
    std::ofstream{added->config_dir / "settings.json"} << "{}";
    std::ofstream{added->config_dir / "other"} << "x";
    auto adopted = registry_.commit_adopt(file, "claude-agent", "Mine", folder("own"));
    ASSERT_TRUE(adopted);
    std::ofstream{adopted->config_dir / "settings.json"} << "{}";

    // For a created account settings.json is removed with the registry entry. Other files stay, so
    // the folder may hold more than the app wrote.
    ASSERT_TRUE(registry_.commit_forget(file, "claude-agent", added->id));
    EXPECT_FALSE(fs::exists(added->config_dir / "settings.json"));
    EXPECT_TRUE(fs::exists(added->config_dir / "other"));
    ASSERT_TRUE(registry_.commit_forget(file, "claude-agent", adopted->id));
    EXPECT_TRUE(fs::exists(adopted->config_dir / "settings.json"));  // the person's own folder
    // Both accounts were the only ones of their engine, so the stored registry has no engine left.
    EXPECT_EQ(Profiles::load(file).by_engine.size(), 0u);
}

}  // namespace
}  // namespace corvane::agents::profiles
