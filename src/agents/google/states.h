#pragma once

// The record of the Google accounts connected on this computer,
// google/state.json in the data folder: under whose platform sign-in each
// was connected, its sign-in state and its mail address. Nothing is kept in
// memory; every read loads the file and every change saves it whole, under
// `STATES`. Blocking file work: call from the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "durable/durable.h"
#include "text/words.h"

namespace corvane::agents::google {

enum class SignIn : std::uint8_t { signing_in, ready, needs_sign_in };

inline constexpr auto sign_in_words = text::words<SignIn>({
    {SignIn::signing_in, "signing_in"},
    {SignIn::ready, "ready"},
    {SignIn::needs_sign_in, "needs_sign_in"},
});

// The word as a record or the launch settings hold it; one outside the
// table is kept as read.
[[nodiscard]] inline text::OpenWord<SignIn> sign_in_of(std::string_view word) {
    return text::OpenWord<SignIn>::of(word, sign_in_words);
}

// Held around every load of the record and every load-change-save; never
// across a wait.
extern std::mutex STATES;

struct Entry {
    std::string origin;
    std::uint64_t owner = 0;
    text::OpenWord<SignIn> state;
    std::optional<std::string> email{};

    friend bool operator==(const Entry&, const Entry&) = default;
};

struct States {
    // By local name, in ascending byte order.
    std::map<std::string, Entry> accounts;

    // Unknown keys are ignored; an entry without `origin`, `owner` or
    // `state` refuses the whole file; a repeated account name keeps the last.
    [[nodiscard]] static std::expected<States, std::string> parse(std::string_view bytes);
    // The record at `path`; empty when it is missing, unreadable or unparsable.
    [[nodiscard]] static States load(const std::filesystem::path& path,
                                     durable::FileOps& ops = durable::system_ops());
    // As load(), but a file that is there and cannot be read or parsed is an
    // error, so that a change never replaces it.
    [[nodiscard]] static std::expected<States, std::string> read(const std::filesystem::path& path,
                                                                 durable::FileOps& ops = durable::system_ops());
    // Compact JSON, owner-only, through the durable layer (folders created).
    [[nodiscard]] std::expected<void, durable::IoError> save(const std::filesystem::path& path,
                                                             durable::FileOps& ops = durable::system_ops()) const;
    [[nodiscard]] std::string to_bytes() const;

    friend bool operator==(const States&, const States&) = default;
};

[[nodiscard]] std::filesystem::path states_file(const std::filesystem::path& data_dir);

// At the agent side's start: a damaged record is restored from its backup or
// set aside (or, when it cannot be, refused for the run); a good one
// refreshes the backup.
void check_states(const std::filesystem::path& data_dir, durable::FileOps& ops = durable::system_ops());

// Records `state` for the account under the given sign-in; `email` replaces
// the stored address only when given. A failed load or save is logged and
// changes nothing; then false.
bool set_state(const std::filesystem::path& data_dir, std::string_view local, std::string_view origin,
               std::uint64_t owner, SignIn state, std::optional<std::string_view> email = std::nullopt,
               durable::FileOps& ops = durable::system_ops());

// The account's entry holds exactly this state word.
[[nodiscard]] bool recorded(const std::filesystem::path& data_dir, std::string_view local,
                            const text::OpenWord<SignIn>& state);

// The account's entry belongs to this sign-in, whatever its state.
[[nodiscard]] bool owned_here(const std::filesystem::path& data_dir, std::string_view local, std::string_view origin,
                              std::uint64_t owner);

// Marks "needs_sign_in" every ready account whose complete account copy no
// longer holds a token file; gives how many.
[[nodiscard]] std::uint64_t note_lost_sign_ins(const std::filesystem::path& data_dir);

// This sign-in's accounts as the setup report lists them, at most
// `report_most` by name: {"id","state","email"} (email null when unknown).
inline constexpr std::size_t report_most = 16;
[[nodiscard]] nlohmann::ordered_json report_rows(const std::filesystem::path& data_dir, std::string_view origin,
                                                 std::uint64_t owner);

// One account of a session launch's settings.
struct Account {
    std::string local;
    std::string name;
    text::OpenWord<SignIn> state;  // the empty word when the row has none
    std::uint64_t id = 0;

    friend bool operator==(const Account&, const Account&) = default;
};

// The rows of the settings' "google_accounts" whose names pass their checks.
[[nodiscard]] std::vector<Account> accounts_of(const nlohmann::ordered_json& settings);

}  // namespace corvane::agents::google
