#pragma once

// Connecting a Google account here and removing it again. A connection
// gives the account a fresh copy of the extension, runs it once so that
// the person signs in to Google, moves the key the sign-in left into the
// keychain, seeds the direct copy and records the account ready. A
// disconnection removes both copies, the mail-watch record, the keychain
// item and the record's entry. Failures are short words (a disconnection's
// folder and keychain failures are whole texts).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/google/mcp.h"

namespace corvane::framework {
class App;
}

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::google {

class KeyStore;

// A connection that a disconnection of its account overtook.
inline constexpr std::string_view cancelled = "cancelled";
// The account was signed in but its "ready" could not be recorded.
inline constexpr std::string_view record_failed = "record_failed";
inline constexpr std::string_view not_owner = "not_owner";

inline constexpr std::string_view folder_not_removed = "failed: the account's folder could not be removed";
inline constexpr std::string_view item_not_removed = "failed: the account's Keychain item could not be removed";

// The switches of a sign-in run: only chat is off.
inline constexpr std::string_view sign_in_switches = "chat.read:off,chat.write:off";

// Google Calendar's domain of group, holiday and other shared calendars.
inline constexpr std::string_view calendar_domain = "calendar.google.com";

// The trimmed text when it looks like a mail address: an "@" not first, a
// "." after it, at most 254 bytes, no white space or control character.
[[nodiscard]] std::optional<std::string> plausible_email(std::string_view text);
// From a "people_getMe" text: the primary address first, then each in turn.
[[nodiscard]] std::optional<std::string> email_from_profile(std::string_view text);
// From a "calendar_list" text: the first calendar id that is an address
// outside `calendar_domain`.
[[nodiscard]] std::optional<std::string> email_from_calendars(std::string_view text);

// Whether the accounts record holds `local` for another origin or owner.
// Blocking file work.
[[nodiscard]] bool held_elsewhere(const std::filesystem::path& data_dir, std::string_view local,
                                  std::string_view origin, std::uint64_t owner);

// Marks the connection of `local`, when one is under way for this person
// (`origin`, `owner`), to be dropped: it then removes the account itself
// and answers `cancelled`. False, marking nothing, when the connection
// under way is another person's.
[[nodiscard]] bool mark_cancelled(std::string_view local, std::string_view origin, std::uint64_t owner);
[[nodiscard]] bool is_cancelled(std::string_view local);

// The sign-in run in the account copy: `node` on its entry script in a
// cleared environment of `env` and the run's two variables. Its group is
// killed at the end whatever happened. The address, or a failure word.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> sign_in_child(
    std::filesystem::path account_copy, std::filesystem::path node, std::vector<std::pair<std::string, std::string>> env,
    std::string version, SignInBudgets budgets, std::chrono::nanoseconds exit_budget, rt::Clock& clock);

// Why a connection did not reach "ready": a disconnection overtook it, or
// it failed; `word` is what the order is answered.
struct ConnectFailure {
    enum class Code { cancelled, failed };
    Code code = Code::failed;
    std::string word;
};

// The whole connection of `local` for the sign-in (`origin`, `owner`): the
// address (possibly empty), or why not. Needs `Host` in `app`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ConnectFailure>> connect_here(framework::App& app,
                                                                                             std::string local,
                                                                                             std::string origin,
                                                                                             std::uint64_t owner);

// Removes the account, and with its watch record what `forget_watch`
// removes; none once it is gone. Blocking file and keychain work; the
// caller holds the account's direct lock.
[[nodiscard]] std::optional<std::string> disconnect_with(
    const std::filesystem::path& data_dir, KeyStore& keys, std::string_view local, std::string_view origin,
    std::uint64_t owner,
    const std::function<void(const std::filesystem::path& data_dir, std::string_view local)>& forget_watch = {});

// `disconnect_with` on the keychain under the account's direct lock, after
// marking a connection of it under way as cancelled.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> disconnect(framework::App& app, std::string local,
                                                                            std::string origin, std::uint64_t owner);

}  // namespace corvane::agents::google
