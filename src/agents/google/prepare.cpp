#include "agents/google/prepare.h"

#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "log/log.h"

namespace corvane::agents::google {

namespace {

constexpr std::string_view prepare_log = "corvane::agents::google";

}  // namespace

std::expected<void, std::string> seed_direct(const std::filesystem::path& extension,
                                             const std::filesystem::path& account_copy,
                                             const std::filesystem::path& direct_copy) {
    if (!copy_present(account_copy) && !copy_present(direct_copy))
        return std::unexpected(std::string{"account_missing"});
    auto token = settled_token(account_copy / std::string{token_file_name});
    if (!token)
        return std::unexpected(std::string{token.error() == TokenUnsettled::missing ? "needs_sign_in" : "token_busy"});
    if (!copy_present(direct_copy)) {
        if (auto copied = install_copy(extension, direct_copy); !copied) {
            log::warn(prepare_log, "google: {}", copied.error());
            return std::unexpected(std::string{unavailable});
        }
    }
    if (!write_private(direct_copy / std::string{token_file_name}, *token))
        return std::unexpected(std::string{"seed_failed"});
    return {};
}

std::expected<std::filesystem::path, std::string> prepare_direct(const std::filesystem::path& data_dir,
                                                                 KeyStore& keys, std::string_view local) {
    const auto direct = direct_dir(data_dir, local);
    const auto account = account_dir(data_dir, local);
    if (!direct || !account) return std::unexpected(std::string{"bad_args"});
    std::error_code error;
    const bool seeded =
        copy_present(*direct) && std::filesystem::is_regular_file(*direct / std::string{token_file_name}, error);
    if (!seeded) {
        if (auto seed = seed_direct(ext_dir(data_dir), *account, *direct); !seed)
            return std::unexpected(std::move(seed.error()));
    }
    const auto key = materialize_key(keys, *direct, local);
    if (!key) {
        log::warn(prepare_log, "google: an account key could not be read for a direct call: {}", key.error());
        return std::unexpected(std::string{"key_unreadable"});
    }
    if (!*key) return std::unexpected(std::string{"needs_sign_in"});
    return *direct;
}

}  // namespace corvane::agents::google
