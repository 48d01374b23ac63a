#include "auth/stored.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "durable/durable.h"
#include "flags/flags.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/spawn.h"
#include "sys/keychain.h"

namespace corvane::auth {
namespace {

constexpr std::string_view stored_log = "corvane::auth";

constexpr std::string_view save_message =
    "My Corvane could not save your sign-in to its private file. Try signing in again.";
constexpr std::string_view file_delete_message =
    "My Corvane could not remove its saved sign-in file. Try signing out again.";
constexpr std::string_view keychain_delete_message =
    "My Corvane could not remove your saved sign-in from the keychain. Try signing out again.";

constexpr sys::keychain::Entry keychain_entry{keychain_service, keychain_user};
// A keychain that has not answered a save by then is probably showing its
// unlock prompt; the log says so, since nothing else shows the wait.
constexpr std::chrono::milliseconds keychain_wait_notice{5'000};

// An absolute value of the variable, none otherwise.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path{value};
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(error.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::expected<void, StoredError> write_file(CredsCache& cache, const StoredCreds& creds) {
    const auto path = credentials_file_now();
    if (!path) return std::unexpected(StoredError::file_not_saved);
    const auto bytes = stored_form(creds);
    if (!bytes) return std::unexpected(StoredError::file_not_saved);
    if (auto folder = make_private_folder(path->parent_path()); !folder) {
        log::warn(stored_log, "auth: credential file write failed: {}", folder.error());
        return std::unexpected(StoredError::file_not_saved);
    }
    if (auto written = durable::write_atomic(*path, *bytes, durable::Private::yes); !written) {
        log::warn(stored_log, "auth: credential file write failed: {}", durable::to_message(written.error()));
        return std::unexpected(StoredError::file_not_saved);
    }
    cache.hold(creds);
    return {};
}

void write_keychain(CredsCache& cache, const StoredCreds& creds) {
    // The cache first: the rest of this run signs in from it whatever the
    // keychain does.
    cache.hold(creds);
    const auto bytes = stored_form(creds);
    if (!bytes) {
        log::warn(stored_log, "auth: could not serialize credentials: {}", "a field is not valid UTF-8");
        return;
    }
    const sys::keychain::StoreWait wait{.after = keychain_wait_notice, .notice = [] {
        log::warn(stored_log, "auth: still waiting for the keychain to save the sign-in after {} s (it may be asking "
                              "to be unlocked)", std::chrono::duration_cast<std::chrono::seconds>(keychain_wait_notice).count());
    }};
    if (auto stored = sys::keychain::store(keychain_entry, *bytes, wait); !stored) {
        log::warn(stored_log, "auth: credential store write failed: {}", sys::keychain::to_message(stored.error()));
    }
}

std::expected<void, StoredError> delete_file() {
    const auto path = credentials_file_now();
    if (!path) return {};
    if (durable::system_ops().unlink(*path) != 0 && errno != ENOENT) {
        log::warn(stored_log, "auth: credential file delete failed: {}", durable::IoError::from_errno(errno).text);
        return std::unexpected(StoredError::file_not_removed);
    }
    return {};
}

std::expected<void, StoredError> delete_keychain() {
    if (auto removed = sys::keychain::remove(keychain_entry); !removed) {
        log::warn(stored_log, "auth: credential store delete failed: {}", sys::keychain::to_message(removed.error()));
        // Reported, so sign-out can tell the person the item may come back
        // at the next start; the run's cache is already empty.
        return std::unexpected(StoredError::keychain_not_removed);
    }
    return {};
}

// Credentials of another origin stay stored; they are just not ours to use.
std::optional<StoredCreds> for_origin(std::optional<StoredCreds> creds, std::string_view api_base,
                                      bool fresh_read) {
    if (!creds) return std::nullopt;
    if (creds->api_base == api_base) return creds;
    if (fresh_read) {
        log::warn(stored_log, "auth: keychain credentials belong to {} (running against {}); ignoring",
                  creds->api_base, api_base);
    }
    return std::nullopt;
}

// The keychain's and the file's one form; the reader refuses a missing or
// non-string member, so an empty email is written as "".
constexpr json::Fields creds_fields{
    json::field<&StoredCreds::refresh_token>("refresh_token"),
    json::field<&StoredCreds::api_base>("api_base"),
    json::field<&StoredCreds::email>("email"),
};

}  // namespace

CredsStore store_from_flags() { return headless::flags().headless ? CredsStore::file : CredsStore::keychain; }

std::string_view to_message(StoredError error) {
    switch (error) {
        case StoredError::file_not_saved: return save_message;
        case StoredError::file_not_removed: return file_delete_message;
        case StoredError::keychain_not_removed: return keychain_delete_message;
    }
    return save_message;
}

std::optional<std::string> stored_form(const StoredCreds& creds) {
    const json::Value value = creds_fields.write(creds);
    try {
        return value.dump();
    } catch (const nlohmann::ordered_json::type_error&) {
        return std::nullopt;  // not valid UTF-8
    }
}

std::optional<StoredCreds> parse_stored_form(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    auto creds = creds_fields.read<StoredCreds>(*value, "struct StoredCreds");
    if (!creds) return std::nullopt;
    return std::move(*creds);
}

std::optional<std::filesystem::path> credentials_file_now() {
    auto base = absolute_env("XDG_CONFIG_HOME");
    if (!base) {
        const auto home = absolute_env("HOME");
        if (!home) return std::nullopt;
        base = *home / ".config";
    }
    return *base / "my-corvane" / "credentials.json";
}

std::optional<StoredCreds> read_stored(CredsStore store) {
    if (store == CredsStore::file) {
        const auto path = credentials_file_now();
        if (!path) return std::nullopt;
        const auto bytes = durable::read(*path);
        if (!bytes) return std::nullopt;
        return parse_stored_form(*bytes);
    }
    const auto secret = sys::keychain::load(keychain_entry);
    if (!secret || !*secret) return std::nullopt;
    return parse_stored_form(**secret);
}

CredsCache::Seen CredsCache::seen() const {
    std::lock_guard lock{mutex_};
    return Seen{slot_, creds_, changes_};
}

void CredsCache::hold(const StoredCreds& creds) {
    std::lock_guard lock{mutex_};
    slot_ = Slot::holding;
    creds_ = creds;
    ++changes_;
}

void CredsCache::clear() {
    std::lock_guard lock{mutex_};
    slot_ = Slot::empty;
    creds_.reset();
    ++changes_;
}

std::optional<StoredCreds> CredsCache::finish_read(std::uint64_t changes_before, std::optional<StoredCreds> read) {
    std::lock_guard lock{mutex_};
    if (changes_ == changes_before) {
        slot_ = read ? Slot::holding : Slot::empty;
        creds_ = std::move(read);
        ++changes_;
    }
    return creds_;
}

std::expected<void, StoredError> write_stored(CredsCache& cache, const StoredCreds& creds) {
    if (cache.store() == CredsStore::file) return write_file(cache, creds);
    write_keychain(cache, creds);
    return {};
}

std::expected<void, StoredError> delete_stored(CredsCache& cache) {
    cache.clear();
    return cache.store() == CredsStore::file ? delete_file() : delete_keychain();
}

std::optional<StoredCreds> stored_for(CredsCache& cache, std::string_view api_base) {
    auto seen = cache.seen();
    if (seen.slot != CredsCache::Slot::unread) return for_origin(std::move(seen.creds), api_base, false);
    auto read = read_stored(cache.store());
    return for_origin(cache.finish_read(seen.changes, std::move(read)), api_base, true);
}

boost::asio::awaitable<std::optional<StoredCreds>> stored_for_blocking(rt::Runtime& runtime, CredsCache& cache,
                                                                       std::string api_base) {
    auto seen = cache.seen();
    if (seen.slot != CredsCache::Slot::unread) co_return for_origin(std::move(seen.creds), api_base, false);
    const CredsStore store = cache.store();
    std::optional<StoredCreds> read;
    try {
        read = co_await rt::blocking(runtime, [store] { return read_stored(store); });
    } catch (const std::exception&) {
        read.reset();  // a read that failed found nothing
    }
    co_return for_origin(cache.finish_read(seen.changes, std::move(read)), api_base, true);
}

}  // namespace corvane::auth
