// Google account keys against a real Secret Service on a private bus, key
// and token files in temporary folders, file faults through the durable
// layer's seam.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents/google/keys.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/keyring.h"

namespace corvane::agents::google {
namespace {

namespace fs = std::filesystem;

// Checks how an account's key moves between a keychain item and a key file in the account's
// folder, and what is left in each place when a step fails. Stashing goes from file to item,
// materializing goes from item to file, and the sweep deletes leftover key files, choosing folders
// by the shape of their names. The token tests judge a file's text and whether it holds still
// across a pause. Faults come from small subclasses of the file operations, passed as the last
// argument. The keychain tests share one item name, so an item left by one can meet the next.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

// Serves as both the keychain item's name and the account folder's name. Its form matters to the
// sweep: 32 lowercase hex digits.
constexpr std::string_view local = "0123456789abcdef0123456789abcdef";

using Got = std::expected<std::optional<std::string>, std::string>;

// The mask drops the file type bits, so a regular file's 0100600 compares equal to 0600. A failed
// stat is recorded without stopping the test, and the zeroed struct then gives mode 0.
mode_t mode_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every write of a file fails after its first byte, as on a full disk.
class TornWrites final : public durable::FileOps {
public:
    // The first call reports a short write of one byte, so a caller has to come back for the rest
    // and meets ENOSPC there. Content of one byte would pass whole, which is why the tests write
    // longer text. The flag is not reset, so each torn write needs a new object.
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        if (written_) {
            errno = ENOSPC;
            return -1;
        }
        written_ = true;
        return durable::FileOps::write(fd, bytes, size > 1 ? 1 : size);
    }

private:
    bool written_ = false;
};

// Puts a zero byte at the start and end and a byte that is not valid UTF-8 in the middle. Handling
// the key as a C string would cut it to nothing, and treating it as text could alter or refuse it.
std::string binary_key() {
    std::string key(33, '\x5a');
    key[0] = '\x00';
    key[16] = '\xff';
    key[32] = '\x00';
    return key;
}

TEST(AccountKeys, TravelByteForByteThroughTheKeychainIntoAPrivateFile) {
    support::TempDir data;
    Keychain keychain;
    const auto account = data / "accounts" / std::string{local};
    const auto direct = data / "direct" / std::string{local};
    fs::create_directories(direct);
    support::write_file(account / key_file_name, binary_key());

    ASSERT_EQ(stash_key(keychain, account, local), (std::expected<void, std::string>{}));
    EXPECT_FALSE(fs::exists(account / key_file_name));
    EXPECT_EQ(keychain.get(local), Got{binary_key()});

    // The result has three outcomes: true when a key file is in place, false when there is no key
    // to write, and an error when writing failed.
    ASSERT_EQ(materialize_key(keychain, direct, local), true);
    EXPECT_EQ(support::read_file(direct / key_file_name), binary_key());
    EXPECT_EQ(mode_of(direct / key_file_name), 0600);

    // A key file in place is taken as it is, whatever the keychain holds.
    ASSERT_EQ(keychain.remove(local), (std::expected<void, std::string>{}));
    // Removing an item that is already gone counts as success, so callers may remove without
    // looking first.
    EXPECT_EQ(keychain.remove(local), (std::expected<void, std::string>{}));
    EXPECT_EQ(materialize_key(keychain, direct, local), true);

    // No item, or an empty one: nothing written.
    fs::remove(direct / key_file_name);
    EXPECT_EQ(materialize_key(keychain, direct, local), false);
    // An item with an empty value exists in the keychain but counts as no key. Writing it out
    // would leave an empty file that a later run takes for a key in place.
    ASSERT_EQ(keychain.put(local, ""), (std::expected<void, std::string>{}));
    EXPECT_EQ(materialize_key(keychain, direct, local), false);
    EXPECT_FALSE(fs::exists(direct / key_file_name));
}

TEST(AccountKeys, AFailedStashSaysWhereTheKeyIs) {
    support::TempDir data;
    Keychain keychain;
    // Gives the item a known value, so a failed stash that still wrote to the keychain would show
    // as a changed "earlier".
    ASSERT_EQ(keychain.put(local, "earlier"), (std::expected<void, std::string>{}));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string_view error;
    };
    // A folder under the key file's name counts as no key, while an empty file gets its own error.
    // The case name also names the folder each case works in.
    const Case cases[] = {
        {"no key file", [](const fs::path&) {}, no_key_left},
        {"a folder", [](const fs::path& copy) { fs::create_directories(copy / key_file_name); }, no_key_left},
        {"an empty file", [](const fs::path& copy) { support::write_file(copy / key_file_name, ""); }, empty_key_left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = data / c.name;
        fs::create_directories(copy);
        c.make(copy);
        EXPECT_EQ(stash_key(keychain, copy, local), std::unexpected(std::string{c.error}));
        EXPECT_EQ(keychain.get(local), Got{"earlier"});
    }

    // Stored but not removed: the sentence says so, and the key is in both.
    class NoUnlink final : public durable::FileOps {
    public:
        int unlink(const fs::path&) override {
            errno = EBUSY;
            return -1;
        }
    } busy;
    const auto copy = data / "kept";
    support::write_file(copy / key_file_name, "new key");
    // The error comes from the removal, after the keychain has already replaced "earlier" with
    // "new key". Storing before deleting means that a failure between the two steps leaves two
    // copies rather than none.
    EXPECT_EQ(stash_key(keychain, copy, local, busy),
              std::unexpected(std::string{"could not remove the account key file: Device or resource busy"}));
    EXPECT_EQ(keychain.get(local), Got{"new key"});
    EXPECT_EQ(support::read_file(copy / key_file_name), "new key");
    // The keyring is set up for the whole run, not for this test, so the item is taken out again.
    ASSERT_EQ(keychain.remove(local), (std::expected<void, std::string>{}));
}

TEST(PrivateFiles, ReplaceWhateverStoodThereAndLeaveNothingWhenTheWriteFails) {
    support::TempDir dir;
    const auto path = dir / "token.json";
    support::write_file(path, "an older and longer content");
    // Starts from a wider mode, so the 0600 below shows that the replaced file's permissions are
    // not carried over.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(write_private(path, "new"));
    EXPECT_EQ(support::read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600);

    // A torn write: neither the target nor a temporary file stays behind,
    // so no later run takes half a key for one in place.
    TornWrites torn;
    const auto failed = write_private(path, "a key of some length", torn);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, durable::ErrorKind::storage_full);
    // The folder held the finished "new" file before this write, so a count of zero means the
    // earlier content is gone as well: a failed replacement does not fall back to it.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 0);

    // The same through materialize_key, with the error's text in its sentence.
    class OneKey final : public KeyStore {
    public:
        std::expected<std::optional<std::string>, std::string> get(std::string_view) override {
            return std::optional<std::string>{"a key of some length"};
        }
        std::expected<void, std::string> put(std::string_view, std::string_view) override { return {}; }
        std::expected<void, std::string> remove(std::string_view) override { return {}; }
    } store;
    TornWrites torn_again;
    EXPECT_EQ(materialize_key(store, dir.path(), local, torn_again),
              std::unexpected(std::string{"could not write the account key: No space left on device"}));
    EXPECT_FALSE(fs::exists(dir / key_file_name));
}

TEST(TokenFiles, ShapeTable) {
    const std::string a(32, 'a');
    const std::string b(32, 'B');
    const std::string c(64, '0');
    struct Case {
        std::string bytes;
        bool ok;
    };
    // The accepted shape is three hex parts joined by colons: 32 digits, 32 digits, then a
    // non-empty even number of digits, in either case. "ff" passes as the last part, while 63
    // zeros fail for being odd. Whitespace around the whole text is dropped, including the Unicode
    // spaces U+3000 and U+2028, but a space inside a part is refused.
    const Case cases[] = {
        {a + ":" + b + ":" + c + "\n", true},
        {" \t" + a + ":" + a + ":ff\r\n", true},
        {"\u3000" + a + ":" + a + ":ff\u2028", true},
        {a + ":" + b + ":" + c.substr(1), false},
        {a + ":" + b + ":", false},
        {a.substr(1) + ":" + b + ":" + c, false},
        {a + ":" + b + ":" + c + ":" + c, false},
        {a + ":" + b, false},
        {a + ":" + b + ":0g", false},
        {a + ":" + b + ": ff", false},
        {"{\"access_token\":\"" + a + ":" + b + ":" + c + "\"}", false},
        {a + ":" + b + ":ff\xff", false},
        {"", false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.bytes);
        EXPECT_EQ(token_shape_ok(one.bytes), one.ok);
    }
}

// Appends to the token file during the settling pause, once.
class GrowingToken final : public durable::FileOps {
public:
    explicit GrowingToken(fs::path path) : path_{std::move(path)} {}
    // Changes the file between the two looks a settling check takes. The flag keeps a second check
    // on the same object from seeing another change.
    void pause(std::chrono::milliseconds) override {
        if (grown_) return;
        grown_ = true;
        support::write_file(path_, support::read_file(path_) + "00");
    }

private:
    fs::path path_;
    bool grown_ = false;
};

// Skips the settling pause.
class NoPause final : public durable::FileOps {
public:
    void pause(std::chrono::milliseconds) override {}
};

TEST(TokenFiles, SettleOnlyWhenTheyStopChanging) {
    support::TempDir dir;
    const auto path = dir / token_file_name;
    const std::string token = std::string(32, '1') + ":" + std::string(32, '2') + ":abcd";
    NoPause still;

    EXPECT_EQ(settled_token(path, still), std::unexpected(TokenUnsettled::missing));
    fs::create_directories(dir / "folder");
    // A path that exists but cannot be read as a token is reported as not settled, distinct from a
    // missing one.
    EXPECT_EQ(settled_token(dir / "folder", still), std::unexpected(TokenUnsettled::not_settled));

    support::write_file(path, token);
    GrowingToken growing{path};
    // The last part grows from "abcd" to "abcd00", still an even number of hex digits, so the
    // refusal comes from the change and not from the shape. The next call sees no growth and
    // returns the longer text.
    EXPECT_EQ(settled_token(path, growing), std::unexpected(TokenUnsettled::not_settled));
    EXPECT_EQ(settled_token(path, growing), token + "00");

    support::write_file(path, "{}");
    // Holding still is not enough: the text must also have the token shape.
    EXPECT_EQ(settled_token(path, still), std::unexpected(TokenUnsettled::not_settled));
}

TEST(KeySweep, RemovesKeyFilesOfAccountFoldersOnly) {
    support::TempDir data;
    // A data folder without any account tree is no error and counts zero removals.
    EXPECT_EQ(sweep_keys(data.path()), 0u);

    const auto google = data / "google";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const std::string other = "fedcba9876543210fedcba9876543210";
    support::write_file(google / "accounts" / std::string{local} / key_file_name, "k1");
    support::write_file(google / "accounts" / std::string{local} / token_file_name, "t");
    support::write_file(google / "direct" / std::string{local} / key_file_name, "k2");
    support::write_file(google / "direct" / other / "dist" / "index.js", "");
    support::write_file(google / "accounts" / upper / key_file_name, "k3");
    support::write_file(google / "accounts" / "short" / key_file_name, "k4");
    support::write_file(google / "elsewhere" / key_file_name, "k5");
    // The link's own name has the account form, so this case depends on the sweep not following
    // links. Following it would delete k5 outside the account folders.
    fs::create_directory_symlink(google / "elsewhere", google / "accounts" / other);

    // The two removals are k1 and k2. Uppercase and short folder names do not match, and the
    // direct folder holding just a dist file adds nothing to the count.
    EXPECT_EQ(sweep_keys(data.path()), 2u);
    EXPECT_FALSE(fs::exists(google / "accounts" / std::string{local} / key_file_name));
    EXPECT_FALSE(fs::exists(google / "direct" / std::string{local} / key_file_name));
    EXPECT_TRUE(fs::exists(google / "accounts" / std::string{local} / token_file_name));
    EXPECT_TRUE(fs::exists(google / "accounts" / upper / key_file_name));
    EXPECT_TRUE(fs::exists(google / "accounts" / "short" / key_file_name));
    EXPECT_TRUE(fs::exists(google / "elsewhere" / key_file_name));
    EXPECT_EQ(sweep_keys(data.path()), 0u);
}

}  // namespace
}  // namespace corvane::agents::google
