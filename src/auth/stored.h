#pragma once

// The stored sign-in: the platform's refresh token kept between runs so the
// next start signs in again without the browser. On a desktop it lives in
// the person's keychain (Secret Service); headless, in a private file under
// the configuration home. A per-process cache keeps the store from being
// read more than once per change, and credentials are only ever handed to
// the API origin that issued them.
//
// Reads, saves and deletes block on D-Bus or file I/O: callers on the
// runtime use stored_for_blocking() or run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {
class Runtime;
}

namespace corvane::auth {

struct StoredCreds {
    std::string refresh_token;  // a secret: never logged
    std::string api_base;       // the origin the token belongs to, as AuthState holds it
    std::string email;          // may be empty

    friend bool operator==(const StoredCreds&, const StoredCreds&) = default;
};

// Where the stored sign-in lives in this process.
enum class CredsStore { keychain, file };

// The keychain on a desktop, the file when running headless; read from the
// process's command line flags at every call.
[[nodiscard]] CredsStore store_from_flags();

using StoreChoice = std::function<CredsStore()>;

// The keychain item's names.
inline constexpr std::string_view keychain_service = "com.harbrook.redezidid";
inline constexpr std::string_view keychain_user = "refresh_token";

enum class StoredError {
    file_not_saved,        // headless save failed
    file_not_removed,      // headless delete failed
    keychain_not_removed,  // desktop delete failed; the run's cache is cleared all the same
};

// The sentence for the person, returned unchanged by the commands.
[[nodiscard]] std::string_view to_message(StoredError error);

// The compact JSON both stores hold: {"refresh_token":..,"api_base":..,"email":..}.
// Fails only when a field is not valid UTF-8.
[[nodiscard]] std::optional<std::string> stored_form(const StoredCreds& creds);
// One object with all three keys exactly once as strings (other keys
// ignored, trailing white space allowed); anything else is nothing stored.
[[nodiscard]] std::optional<StoredCreds> parse_stored_form(std::string_view text);

// "my-corvane/credentials.json" under XDG_CONFIG_HOME, else HOME/.config,
// each only when absolute; none when neither is. Recomputed at every call.
[[nodiscard]] std::optional<std::filesystem::path> credentials_file_now();

// The store's current content: no cache, no origin check, no log.
[[nodiscard]] std::optional<StoredCreds> read_stored(CredsStore store);

// The run's copy of the stored sign-in, held by AuthState. Its lock is held
// only to look at or change the slot, never across a store access; the
// change counter lets a slow read lose against a save or delete that
// finished while it ran.
class CredsCache {
public:
    explicit CredsCache(StoreChoice choose = store_from_flags) : choose_{std::move(choose)} {}
    CredsCache(const CredsCache&) = delete;
    CredsCache& operator=(const CredsCache&) = delete;

    [[nodiscard]] CredsStore store() const { return choose_(); }

    enum class Slot { unread, empty, holding };
    struct Seen {
        Slot slot = Slot::unread;
        std::optional<StoredCreds> creds;  // when holding
        std::uint64_t changes = 0;
    };
    [[nodiscard]] Seen seen() const;

    void hold(const StoredCreds& creds);
    void clear();
    // Keeps the read's result only when nothing changed since `changes_before`;
    // answers what the cache holds afterwards.
    [[nodiscard]] std::optional<StoredCreds> finish_read(std::uint64_t changes_before,
                                                         std::optional<StoredCreds> read);

private:
    StoreChoice choose_;
    mutable std::mutex mutex_;
    Slot slot_ = Slot::unread;           // guarded by mutex_
    std::optional<StoredCreds> creds_;   // guarded by mutex_
    std::uint64_t changes_ = 0;          // guarded by mutex_
};

// Saves to the cache's store. A desktop save never fails: when the keychain
// cannot be written the credentials still serve this run from the cache.
[[nodiscard]] std::expected<void, StoredError> write_stored(CredsCache& cache, const StoredCreds& creds);

// Empties the cache first, then the store. A missing item or file counts as
// removed.
[[nodiscard]] std::expected<void, StoredError> delete_stored(CredsCache& cache);

// The stored credentials when they belong to `api_base` (byte for byte).
// Reads the store on this thread when the cache is still unread.
[[nodiscard]] std::optional<StoredCreds> stored_for(CredsCache& cache, std::string_view api_base);

// As stored_for(), with a first read done on the runtime's blocking pool; a
// read that fails or is cancelled finds nothing.
[[nodiscard]] boost::asio::awaitable<std::optional<StoredCreds>> stored_for_blocking(rt::Runtime& runtime,
                                                                                     CredsCache& cache,
                                                                                     std::string api_base);

}  // namespace corvane::auth
