#pragma once

// Google account keys. The extension keeps an account's key in a file of the
// folder it runs in; the key rests only in the keychain, is written into a
// helper folder just before a run needs it, and every such file is removed
// at the next start. The token file beside it is copied, never moved.
//
// Every function blocks on file or keychain work: call them on the blocking
// pool. Neither the key nor the token ever appears in an error text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "durable/durable.h"

namespace corvane::agents::google {

inline constexpr std::string_view keychain_service = "com.harbrook.redezidid.google";
inline constexpr std::string_view key_file_name = ".gemini-cli-workspace-master-key";
inline constexpr std::string_view token_file_name = "gemini-cli-workspace-token.json";

inline constexpr std::string_view no_key_left = "the sign-in left no account key";
inline constexpr std::string_view empty_key_left = "the sign-in left an empty account key";

// Where account keys are kept, by the account's local name. Errors are the
// store's own texts.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // None when the store holds no item for the name.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get(std::string_view local) = 0;
    // Creates the item or replaces its secret.
    [[nodiscard]] virtual std::expected<void, std::string> put(std::string_view local, std::string_view key) = 0;
    // A missing item counts as removed.
    [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view local) = 0;

protected:
    KeyStore() = default;
    KeyStore(const KeyStore&) = default;
    KeyStore& operator=(const KeyStore&) = default;
};

// The desktop keychain: service `keychain_service`, user the local name, the
// key's bytes stored and returned unchanged.
class Keychain final : public KeyStore {
public:
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> get(std::string_view local) override;
    [[nodiscard]] std::expected<void, std::string> put(std::string_view local, std::string_view key) override;
    [[nodiscard]] std::expected<void, std::string> remove(std::string_view local) override;
};

// After a sign-in: moves the key file of the account copy into the store. A
// failed put leaves the file where it is.
[[nodiscard]] std::expected<void, std::string> stash_key(KeyStore& store, const std::filesystem::path& account_copy,
                                                         std::string_view local,
                                                         durable::FileOps& ops = durable::system_ops());

// Before a run: true when the key file is in `folder` (left as it is when
// already there), false when the store has no usable key (nothing written).
[[nodiscard]] std::expected<bool, std::string> materialize_key(KeyStore& store, const std::filesystem::path& folder,
                                                               std::string_view local,
                                                               durable::FileOps& ops = durable::system_ops());

// A file readable by its owner only, holding exactly `bytes`. Whatever stood
// at the path is gone first, and the bytes go in under a fresh temporary name
// that is renamed into place, so a failed write leaves no file there.
[[nodiscard]] std::expected<void, durable::IoError> write_private(const std::filesystem::path& path,
                                                                  std::string_view bytes,
                                                                  durable::FileOps& ops = durable::system_ops());

// Why a token file cannot be copied now.
enum class TokenUnsettled { missing, not_settled };

// How long a token file must read the same before it counts as written out.
inline constexpr std::chrono::milliseconds token_settle_gap{50};

// The token's bytes when the file reads the same twice, `token_settle_gap`
// apart (waited through `ops.pause`), and has the token's shape.
[[nodiscard]] std::expected<std::string, TokenUnsettled> settled_token(const std::filesystem::path& path,
                                                                       durable::FileOps& ops = durable::system_ops());

// Three ":"-separated hexadecimal pieces once white space is trimmed: 32
// digits, 32 digits, then an even number of at least two.
[[nodiscard]] bool token_shape_ok(std::string_view bytes);

// Removes the key file of every account copy and direct copy (folders named
// by a valid local name, links not followed); gives how many went.
[[nodiscard]] std::uint64_t sweep_keys(const std::filesystem::path& data_dir);

}  // namespace corvane::agents::google
