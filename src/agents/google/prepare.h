#pragma once

// An account's direct copy made ready for a run: the extension, a settled
// copy of the account's token file and the account key in place. Blocking
// file and keychain work: call from the blocking pool. Failures are words.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::agents::google {

class KeyStore;

// Seeds the direct copy from the extension folder and the account copy's
// settled token.
[[nodiscard]] std::expected<void, std::string> seed_direct(const std::filesystem::path& extension,
                                                           const std::filesystem::path& account_copy,
                                                           const std::filesystem::path& direct_copy);

// The direct copy's path once it holds the extension, the token and the key.
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare_direct(const std::filesystem::path& data_dir,
                                                                               KeyStore& keys,
                                                                               std::string_view local);

}  // namespace corvane::agents::google
