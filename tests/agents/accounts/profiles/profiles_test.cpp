// The accounts registry: its file, commits, records and keys.

#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/sign_in.h"
#include "durable/durable.h"
#include "durable/file_ops.h"
#include "support/core.h"

namespace corvane::agents::profiles {
namespace {

namespace fs = std::filesystem;

// Makes the parent folder first, since opening a stream does not create folders. The temporary
// stream closes at the end of the statement, so the bytes are in the file when this returns.
void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << bytes;
}

// Fails every rename of the durable layer, the last step of a save.
class FailingRename : public durable::FileOps {
public:
    // Sets errno as a failed system call does, so the caller has a reason to report. The other
    // operations are inherited and still work, which means a save gets as far as its last step.
    int rename(const fs::path&, const fs::path&) override {
        errno = EIO;
        return -1;
    }
};

class RegistryFile : public ::testing::Test {
protected:
    // Must stay above the two paths: members are initialised in the order they are declared, and
    // both paths are built from this folder.
    support::TempDir temp_{"profiles"};
    fs::path data_ = temp_.path();
    fs::path file_ = data_ / "agents/profiles.json";
};

TEST_F(RegistryFile, EmptyRegistryHasThreeKeysAndNoFinalNewline) {
    // Nothing has made the agents folder yet, so the save has to create it.
    ASSERT_TRUE(Profiles{}.save(file_));
    EXPECT_EQ(support::read_file(file_), "{\n  \"version\": 1,\n  \"by_engine\": {},\n  \"label_revision\": 0\n}");
    // A missing file is not an error; it loads as an empty registry.
    EXPECT_EQ(Profiles::load(data_ / "agents/absent.json"), Profiles{});
}

TEST_F(RegistryFile, WritesEveryRecordInItsOrder) {
    Profiles registry;
    // The sign-in has its last field empty, and the expected text has no key for it.
    registry.by_engine["codex"].push_back(Profile{"p1", "Work", "/acc", 5, 6, false, SignIn{SignInKind::token, 1, 2, {}}});
    registry.default_labels["codex"] = "Home";
    registry.default_conversions["claude-agent"] = "";
    AgentBinding binding{0, "o", 1, 2, 3, "codex", "p1", {FallbackAccount{"\"type\"", "codex", "default", {}, {}}}, {}};
    registry.agent_bindings.push_back(binding);
    registry.workspace_accounts.push_back(WorkspaceAccounts{"o", 1, 2, {FallbackAccount{{}, "codex", "p1", "m", {}}}});
    ASSERT_TRUE(registry.save(file_));
    // Pins the whole layout: key order, two-space indent and no final newline. The follow value is
    // stored as JSON text and written as it stands, so "type" appears with one pair of quotes.
    // Empty follow, model and effort are left out, but an empty capacity_models is written as
    // null.
    EXPECT_EQ(support::read_file(file_), R"({
  "version": 1,
  "by_engine": {
    "codex": [
      {
        "id": "p1",
        "label": "Work",
        "config_dir": "/acc",
        "created": 5,
        "last_used": 6,
        "adopted": false,
        "sign_in": {
          "kind": "token",
          "created": 1,
          "expires_at": 2
        }
      }
    ]
  },
  "default_labels": {
    "codex": "Home"
  },
  "default_conversions": {
    "claude-agent": ""
  },
  "label_revision": 0,
  "agent_bindings": [
    {
      "capacity_models": null,
      "ownership_epoch": 0,
      "origin": "o",
      "owner": 1,
      "group": 2,
      "agent": 3,
      "engine": "codex",
      "profile": "p1",
      "fallbacks": [
        {
          "follow": "type",
          "engine": "codex",
          "profile": "default"
        }
      ]
    }
  ],
  "workspace_accounts": [
    {
      "origin": "o",
      "owner": 1,
      "group": 2,
      "accounts": [
        {
          "engine": "codex",
          "profile": "p1",
          "model": "m"
        }
      ]
    }
  ]
})");
    // Fields left out of the text must read back as empty, or this comparison fails.
    EXPECT_EQ(Profiles::load(file_), registry);
}

// A sign-in kind of a newer build is kept and written back as it was.
TEST_F(RegistryFile, KeepsASignInKindItDoesNotKnow) {
    // The text has exactly the layout that a save writes; otherwise the byte comparison at the end
    // could not hold.
    constexpr std::string_view bytes = R"({
  "version": 1,
  "by_engine": {
    "codex": [
      {
        "id": "p1",
        "label": "Work",
        "config_dir": "/acc",
        "created": 5,
        "last_used": 6,
        "adopted": false,
        "sign_in": {
          "kind": "passkey",
          "witnessed_at": 3
        }
      }
    ]
  },
  "label_revision": 0
})";
    write(file_, bytes);
    const auto registry = Profiles::load(file_);
    const auto* account = registry.find("codex", "p1");
    ASSERT_NE(account, nullptr);
    // A kind that is not known must not be taken for a token.
    EXPECT_FALSE(signs_in_by_token(*account));
    ASSERT_TRUE(registry.save(file_));
    EXPECT_EQ(support::read_file(file_), bytes);
}

TEST_F(RegistryFile, KeepsAnyVersionAndDropsUnknownKeysAtTheNextCommit) {
    // Besides the unknown keys, this text lacks adopted and label_revision and gives expires_at as
    // null. All of that is accepted, and adopted then reads as false.
    write(file_, R"({"extra": [1], "version": 7, "by_engine": {"codex": [{"id": "p", "label": "L",
        "config_dir": "/x", "created": 1, "last_used": 2, "more": true, "sign_in": {"kind": "browser",
        "expires_at": null}}]}})");
    auto registry = Profiles::load(file_);
    EXPECT_EQ(registry.version, 7u);
    const auto* account = registry.find("codex", "p");
    ASSERT_NE(account, nullptr);
    EXPECT_FALSE(account->adopted);
    EXPECT_EQ(account->sign_in, (SignIn{SignInKind::browser, {}, {}, {}}));
    // The change alters nothing and returns false, yet the commit still writes the file. That
    // rewrite is what drops the unknown keys, while version 7 stays and is not set back to 1.
    ASSERT_TRUE(registry.commit(file_, [](Profiles&) { return std::expected<bool, std::string>{false}; }));
    const auto bytes = support::read_file(file_);
    EXPECT_NE(bytes.find("\"version\": 7"), std::string::npos);
    EXPECT_EQ(bytes.find("extra"), std::string::npos);
    EXPECT_EQ(bytes.find("more"), std::string::npos);
}

TEST_F(RegistryFile, UnusableContentStartsEmpty) {
    // One fault spoils the whole file, even deep inside a record: the second case lacks only the
    // created time of one account. A repeated key and text after the closing brace count as faults
    // too.
    const std::string_view cases[] = {
        R"({"by_engine": {}})",                                                             // no version
        R"({"version": 1, "by_engine": {"codex": [{"id": "p", "label": "L", "config_dir": "/x", "last_used": 1}]}})",
        R"({"version": 1, "by_engine": {"codex": [{"id": "p", "label": "L", "config_dir": "/x", "created": 1,
            "last_used": 1, "sign_in": {"created": 1}}]}})",                                 // sign-in without kind
        R"({"version": 1, "version": 1})",
        R"({"version": 1} x)",
        R"({"version": 1, "agent_bindings": [{"origin": "o", "owner": 1, "group": 2, "engine": "e",
            "profile": "p"}]})",                                                            // binding without agent
    };
    for (const auto bytes : cases) {
        SCOPED_TRACE(bytes);
        write(file_, bytes);
        // Takes away a backup that may lie beside the file, so each case is decided by its own
        // bytes. Removing a file that does not exist is not an error.
        fs::remove(file_.string() + ".bak");
        EXPECT_EQ(Profiles::load(file_), Profiles{});
        // The unusable content is kept under another name, where a person can still look at it.
        EXPECT_TRUE(fs::exists(file_.string() + ".unreadable"));
        // Cleared so that the next case has to produce its own copy.
        fs::remove(file_.string() + ".unreadable");
    }
}

TEST_F(RegistryFile, FailedChangeOrSaveLeavesFileAndRegistryAsTheyWere) {
    Profiles registry;
    // A successful commit first, so that there is an account and a file which the failures below
    // could damage.
    ASSERT_TRUE(registry.commit_add(file_, data_, "codex", "Work"));
    const auto before_bytes = support::read_file(file_);
    const auto before = registry;

    // The change works on a copy. When it fails, its error is passed on as it is and the copy is
    // dropped.
    auto refused = registry.commit(file_, [](Profiles& copy) { return copy.rename("codex", "nobody", "X"); });
    EXPECT_EQ(refused.error(), "unknown profile");

    FailingRename failing;
    const auto id = registry.by_engine["codex"][0].id;
    // Here the change itself succeeds on the copy and the save fails, so the live registry must
    // not take over the new label. Only the start of the error is compared, because the system's
    // own text follows it.
    auto unsaved = registry.commit(file_, [&](Profiles& copy) { return copy.rename("codex", id, "New"); }, failing);
    ASSERT_FALSE(unsaved);
    EXPECT_TRUE(unsaved.error().starts_with("write agents/profiles.json: ")) << unsaved.error();
    EXPECT_EQ(registry, before);
    EXPECT_EQ(support::read_file(file_), before_bytes);

    // A direct save keeps `changed` until a save succeeds.
    registry.touch("codex", id);
    EXPECT_FALSE(registry.save_live(file_, failing));
    EXPECT_TRUE(registry.changed);
    EXPECT_TRUE(registry.save_live(file_));
    EXPECT_FALSE(registry.changed);
}

TEST_F(RegistryFile, AFileUnreadableAtLaunchIsNeverOverwritten) {
    write(file_, R"({"version": 1})");
    // Puts the path in the refused state directly; the file itself holds valid content here.
    durable::refuse_saves(file_);
    Profiles registry;
    // The account's folder is made before the registry is saved, so a refused save has to undo it.
    auto added = registry.commit_add(file_, data_, "codex", "Work");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), fmt::format("write agents/profiles.json: {}", durable::refusal_text));
    EXPECT_TRUE(registry.by_engine.empty());
    // The check throws if the engine's folder is missing, so that folder must remain; only the
    // account's folder inside it is removed.
    EXPECT_TRUE(fs::is_empty(data_ / "agents/profiles/codex"));  // the folder it made is gone
}

TEST(BindingKeys, ReadAndWriteTheirTexts) {
    // The fields are, in order, ownership epoch, origin, owner, group and agent.
    const BindingKey key{0, "o", 1, 2, 3};
    EXPECT_EQ(compact_text(key), R"({"ownership_epoch":0,"origin":"o","owner":1,"group":2,"agent":3})");
    EXPECT_EQ(read_key(compact_text(key)), key);

    struct Case {
        std::string_view text;
        std::expected<BindingKey, std::string> read;
    };
    // A key reads from an object or from an array in field order, with white space around it
    // allowed. A missing epoch reads as 0 and unknown fields are skipped, but names must match in
    // case and may not repeat. With owner and agent both missing, the error names owner, the
    // earlier field. An array needs all five elements, the epoch included.
    const Case cases[] = {
        {R"({"origin":"o","owner":1,"group":2,"agent":3,"x":[]})", key},
        {" [4, \"o\", 1, 2, 3]\n", BindingKey{4, "o", 1, 2, 3}},
        {"{\"origin\":\"o\",\"owner\":0,\"group\":2,\"agent\":3}\r\n", BindingKey{0, "o", 0, 2, 3}},
        {R"({"Origin":"o","owner":1,"group":2,"agent":3})", std::unexpected("missing field `origin`")},
        {R"({"origin":"o","owner":1,"owner":1,"group":2,"agent":3})", std::unexpected("duplicate field `owner`")},
        {R"({"origin":"o","group":2})", std::unexpected("missing field `owner`")},
        {R"([1, "o", 1, 2])", std::unexpected("invalid length 4, expected struct BindingKey with 5 elements")},
        {R"("o")", std::unexpected("invalid type: string \"o\", expected struct BindingKey")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_key(c.text), c.read);
    }
    // An owner has to be a whole number of zero or more: a negative, a fraction and a number in
    // quotes are all refused.
    for (const auto owner : {"-1", "1.5", "\"1\""}) {
        SCOPED_TRACE(owner);
        // The doubled braces are how fmt writes a single brace; the lone pair takes the owner.
        EXPECT_FALSE(read_key(fmt::format(R"({{"origin":"o","owner":{},"group":2,"agent":3}})", owner)));
    }
    // Text after a complete key makes the whole key invalid.
    EXPECT_FALSE(read_key(compact_text(key) + "x"));
}

TEST(BindingRecords, CompactFormsRoundTrip) {
    // Every optional field is filled here, and the follow is an array, to show that any JSON value
    // in it survives and not just "type".
    AgentBinding binding{7, "o", 1, 2, 3, "codex", "p", {FallbackAccount{"[1]", "gemini", "default", "m", "e"}},
                         std::vector<std::string>{"a"}};
    const auto text = compact_text(binding);
    EXPECT_EQ(text, R"({"capacity_models":["a"],"ownership_epoch":7,"origin":"o","owner":1,"group":2,"agent":3,)"
                    R"("engine":"codex","profile":"p","fallbacks":[{"follow":[1],"engine":"gemini","profile":"default",)"
                    R"("model":"m","effort":"e"}]})");
    EXPECT_EQ(read_binding(text), binding);
    // Fallbacks, capacity_models and the epoch may all be absent from a binding; the engine, as
    // the next case shows, may not.
    auto bare = read_binding(R"({"origin":"o","owner":1,"group":2,"agent":3,"engine":"codex","profile":"p"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->fallbacks.empty());
    EXPECT_FALSE(bare->capacity_models);
    EXPECT_EQ(read_binding(R"({"origin":"o","owner":1,"group":2,"agent":3,"profile":"p"})").error(),
              "missing field `engine`");
    // A null follow reads the same as one that is not there.
    EXPECT_EQ(read_fallback(R"({"follow":null,"engine":"codex","profile":"p"})")->follow, std::nullopt);
    // Unlike the fallbacks of a binding, the accounts list is required.
    EXPECT_EQ(read_workspace_accounts(R"({"origin":"o","owner":1,"group":2})").error(), "missing field `accounts`");
}

}  // namespace
}  // namespace corvane::agents::profiles
