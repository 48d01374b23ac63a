#include "agents/google/keys.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agents/google/names/names.h"
#include "rt/random_id.h"
#include "sys/keychain.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "web/text.h"

namespace corvane::agents::google {
namespace {

namespace fs = std::filesystem;

sys::keychain::Entry key_item(std::string_view local) { return {keychain_service, local}; }

bool hex_digits(std::string_view piece) {
    return std::ranges::all_of(piece, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

std::expected<std::optional<std::string>, std::string> Keychain::get(std::string_view local) {
    auto loaded = sys::keychain::load_bytes(key_item(local));
    if (!loaded) return std::unexpected(std::move(loaded.error().text));
    return std::move(*loaded);
}

std::expected<void, std::string> Keychain::put(std::string_view local, std::string_view key) {
    if (auto stored = sys::keychain::store_bytes(key_item(local), key); !stored)
        return std::unexpected(std::move(stored.error().text));
    return {};
}

std::expected<void, std::string> Keychain::remove(std::string_view local) {
    if (auto removed = sys::keychain::remove(key_item(local)); !removed)
        return std::unexpected(std::move(removed.error().text));
    return {};
}

std::expected<void, std::string> stash_key(KeyStore& store, const fs::path& account_copy, std::string_view local,
                                           durable::FileOps& ops) {
    const auto file = account_copy / key_file_name;
    auto key = durable::read(file, ops);
    if (!key) return std::unexpected(std::string{no_key_left});
    if (key->empty()) return std::unexpected(std::string{empty_key_left});
    if (auto put = store.put(local, *key); !put) return std::unexpected(std::move(put.error()));
    if (ops.unlink(file) != 0)
        return std::unexpected(
            fmt::format("could not remove the account key file: {}", std::generic_category().message(errno)));
    return {};
}

std::expected<bool, std::string> materialize_key(KeyStore& store, const fs::path& folder, std::string_view local,
                                                 durable::FileOps& ops) {
    const auto file = folder / key_file_name;
    std::error_code error;
    if (fs::is_regular_file(file, error)) return true;
    auto key = store.get(local);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key || (*key)->empty()) return false;
    if (auto written = write_private(file, **key, ops); !written)
        return std::unexpected(fmt::format("could not write the account key: {}", written.error().text));
    return true;
}

std::expected<void, durable::IoError> write_private(const fs::path& path, std::string_view bytes,
                                                    durable::FileOps& ops) {
    // Gone first, so a failed write leaves nothing a later run could take
    // for a key or token in place.
    ops.unlink(path);
    const durable::ExactWrite how{
        .mode = 0600,
        .temporary = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().native(), rt::random_hex())};
    return durable::write_atomic(path, bytes, how, ops);
}

std::expected<std::string, TokenUnsettled> settled_token(const fs::path& path, durable::FileOps& ops) {
    auto first = durable::read(path, ops);
    if (!first) {
        if (first.error().kind == durable::ErrorKind::not_found) return std::unexpected(TokenUnsettled::missing);
        return std::unexpected(TokenUnsettled::not_settled);
    }
    // The extension may still be writing it.
    ops.pause(token_settle_gap);
    auto second = durable::read(path, ops);
    if (!second || *second != *first || !token_shape_ok(*first)) return std::unexpected(TokenUnsettled::not_settled);
    return std::move(*first);
}

bool token_shape_ok(std::string_view bytes) {
    if (!text::valid_utf8(bytes, {.nul = text::Nul::text})) return false;
    const auto text = text::trim(bytes, text::separator_space);
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        if (count == pieces.size()) return false;
        pieces[count++] = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count != pieces.size()) return false;
    return pieces[0].size() == 32 && hex_digits(pieces[0]) && pieces[1].size() == 32 && hex_digits(pieces[1]) &&
           !pieces[2].empty() && pieces[2].size() % 2 == 0 && hex_digits(pieces[2]);
}

std::uint64_t sweep_keys(const fs::path& data_dir) {
    std::uint64_t removed = 0;
    for (const char* copies : {"accounts", "direct"}) {
        std::error_code error;
        fs::directory_iterator entries{data_dir / "google" / copies, error};
        if (error) continue;
        for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
            if (error) break;
            if (!valid_local(text::lossy_utf8(entries->path().filename().native()))) continue;
            std::error_code kind_error;
            // symlink_status: a link to a folder is not an account's copy.
            if (!fs::is_directory(entries->symlink_status(kind_error)) || kind_error) continue;
            std::error_code remove_error;
            if (fs::remove(entries->path() / key_file_name, remove_error)) ++removed;
        }
    }
    return removed;
}

}  // namespace corvane::agents::google
