// A direct copy made ready for a run: the words of each missing piece, and
// what a ready copy holds.

#include "agents/google/prepare.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "support/core.h"
#include "support/google_account.h"
#include "support/log_capture.h"
#include "text/digest.h"

namespace corvane::agents::google {
namespace {

namespace fs = std::filesystem;

// The store a run reads the key from, kept in memory so a case can hold no
// key or fail.
class MemoryKeys final : public KeyStore {
public:
    // The two layers keep two outcomes apart: an error means the store itself failed, an empty
    // optional means it works but holds no such key. prepare_direct answers them with different
    // words, so a fake that merged them could not serve the last case below.
    std::expected<std::optional<std::string>, std::string> get(std::string_view local) override {
        // Counted before the failure check, so a refused read counts too and a count of zero
        // proves the store was not asked at all.
        ++gets;
        if (broken) return std::unexpected(std::string{"the store is locked"});
        const auto it = keys.find(std::string{local});
        if (it == keys.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    std::expected<void, std::string> put(std::string_view local, std::string_view key) override {
        keys[std::string{local}] = std::string{key};
        return {};
    }
    std::expected<void, std::string> remove(std::string_view local) override {
        keys.erase(std::string{local});
        return {};
    }
    std::map<std::string, std::string> keys;
    bool broken = false;
    int gets = 0;
};

// Thirty-two lowercase hex digits, a form the account functions accept; the short "0011" below is
// refused as bad_args.
constexpr std::string_view local = "00112233445566778899aabbccddeeff";
const std::string token{support::sample_token};

class PrepareDirect : public ::testing::Test {
protected:
    // The archive goes in under the digest of its own bytes, so the install sees a matching sum. A
    // failed ASSERT_TRUE leaves this helper but not the test that called it.
    void install_extension() {
        const auto bytes = support::google_release();
        support::write_file(data / "release.tar.gz", bytes);
        ASSERT_TRUE(install_archive(data / "release.tar.gz", text::sha256_hex(bytes), ext_dir(data.path())));
    }
    // Copies from the installed extension, so install_extension has to run first. With nullopt the
    // copy is whole but has no token file, which is how an account looks before its sign-in.
    void account_copy(std::optional<std::string> with_token) {
        ASSERT_TRUE(install_copy(ext_dir(data.path()), account()));
        if (with_token) support::write_file(account() / std::string{token_file_name}, *with_token);
    }
    // Dereferenced without a check, which holds because local is well formed; a case with a
    // malformed name must look at the result of account_dir first.
    fs::path account() const { return *account_dir(data.path(), local); }
    fs::path direct() const { return *direct_dir(data.path(), local); }

    support::TempDir data{"corvane-google-prepare"};
    MemoryKeys keys;
};

// Each step supplies what the step before lacked, so the answers also pin the order of the checks:
// the name, the account copy, its token, then the extension.
TEST_F(PrepareDirect, EachMissingPieceHasItsWord) {
    auto& capture = support::LogCapture::install();
    // The key is there from the start, so none of the refusals below can come from a missing key.
    keys.keys[std::string{local}] = "key";
    EXPECT_EQ(prepare_direct(data.path(), keys, "0011"), std::unexpected(std::string{"bad_args"}));
    EXPECT_EQ(prepare_direct(data.path(), keys, local), std::unexpected(std::string{"account_missing"}));

    install_extension();
    account_copy(std::nullopt);
    EXPECT_EQ(prepare_direct(data.path(), keys, local), std::unexpected(std::string{"needs_sign_in"}));
    // A token file that exists but holds just an access token gives token_busy, not needs_sign_in,
    // so a present file is told apart from an absent one.
    support::write_file(account() / std::string{token_file_name}, R"({"access_token":"x"})");
    EXPECT_EQ(prepare_direct(data.path(), keys, local), std::unexpected(std::string{"token_busy"}));
    // The four refusals so far came before anything was created for the direct copy.
    EXPECT_FALSE(fs::exists(direct()));

    support::write_file(account() / std::string{token_file_name}, token);
    // The token is good by now and the account copy has its own files, so removing the installed
    // extension leaves that as the one missing piece.
    fs::remove_all(ext_dir(data.path()));
    capture.clear();
    EXPECT_EQ(prepare_direct(data.path(), keys, local), std::unexpected(std::string{"extension_unavailable"}));
    EXPECT_EQ(capture.take_messages(), std::vector<std::string>{"google: the extension is not installed"});
    // None of the five calls reached the key store: the key is read after all the other checks
    // have passed.
    EXPECT_EQ(keys.gets, 0);
}

TEST_F(PrepareDirect, AReadyCopyHoldsTheExtensionTheTokenAndThePrivateKey) {
    install_extension();
    account_copy(token);
    // The length is needed because the text starts with a zero byte: without it the string would
    // end there and be empty, and an empty key is refused. The bytes also show that the key is
    // written unchanged, not as text.
    keys.keys[std::string{local}] = std::string("\x00\xff", 2);
    const auto ready = prepare_direct(data.path(), keys, local);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(*ready, direct());
    EXPECT_TRUE(copy_present(direct()));
    EXPECT_EQ(support::read_file(direct() / std::string{token_file_name}), token);
    EXPECT_EQ(support::read_file(direct() / std::string{key_file_name}), std::string("\x00\xff", 2));
    struct stat info {};
    ASSERT_EQ(::stat((direct() / std::string{key_file_name}).c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving read and write for the
    // owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(fs::status(direct()).permissions(), fs::perms::owner_all);

    // Seeded once: a later token of the account copy is not copied again,
    // and a key in place is not asked for.
    support::write_file(account() / std::string{token_file_name}, "changed");
    // With the store failing, the second call can succeed only by leaving the store alone, and the
    // count stays at the 1 of the first call.
    keys.broken = true;
    EXPECT_TRUE(prepare_direct(data.path(), keys, local));
    EXPECT_EQ(support::read_file(direct() / std::string{token_file_name}), token);
    EXPECT_EQ(keys.gets, 1);
}

// Goes through the three ways a key can be lacking: absent, empty and unreadable. The first two
// ask for a new sign-in, while a failing store has its own word and a log line, since signing in
// again would not unlock it.
TEST_F(PrepareDirect, AKeyTheStoreCannotGiveStopsTheRun) {
    auto& capture = support::LogCapture::install();
    install_extension();
    account_copy(token);
    EXPECT_EQ(prepare_direct(data.path(), keys, local), std::unexpected(std::string{"needs_sign_in"}));
    // An empty key is found by the store, yet it is treated like no key.
    keys.keys[std::string{local}] = "";
    EXPECT_EQ(prepare_direct(data.path(), keys, local), std::unexpected(std::string{"needs_sign_in"}));
    keys.broken = true;
    // Drops what the two earlier calls may have logged, because the whole list of messages is
    // compared below.
    capture.clear();
    EXPECT_EQ(prepare_direct(data.path(), keys, local), std::unexpected(std::string{"key_unreadable"}));
    EXPECT_EQ(capture.take_messages(),
              std::vector<std::string>{"google: an account key could not be read for a direct call: the store is locked"});
    // All three calls got as far as the key, and none left an empty or partial key file that a
    // later run would take as a key in place.
    EXPECT_FALSE(fs::exists(direct() / std::string{key_file_name}));
}

}  // namespace
}  // namespace corvane::agents::google
