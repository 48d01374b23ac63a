/*
 * Signs a Google account in by running its own copy of the extension as a child process, and takes
 * an account apart again. `connect_here` clears what an earlier sign-in left, runs
 * `sign_in_child`, and then under the account's direct lock stores the key, seeds the direct copy
 * and records "ready". The lock is free while the person signs in, so `disconnect` can come in
 * between; it leaves a mark in the `in_flight` set, which the connection reads once it holds the
 * lock again. The accounts record is guarded by `STATES`, the set by its own mutex.
 */
#include "agents/google/connect.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/connection/process/process.h"
#include "agents/google/direct.h"
#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/prepare.h"
#include "agents/google/states.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/presence.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/trim.h"
#include "web/text.h"
#include "web/unicode.h"

namespace corvane::agents::google {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view connect_log = "corvane::agents::google";
// Counted in bytes after trimming, so an address with non-ASCII letters reaches the limit with
// fewer characters.
constexpr std::size_t most_address_bytes = 254;

// Tests whole code points, since white space outside ASCII takes several bytes and a byte-wise
// test would miss it. The position moves by the decoded length, so a three-byte character is
// looked at once.
bool spaced_or_control(std::string_view text) {
    if (web::has_control_character(text)) return true;
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, length] = web::decode_utf8(text, at);
        if (text::is_white_space(code)) return true;
        at += length;
    }
    return false;
}

// The type is checked before `get_ref`, which throws on a value that is not a string. An element
// without a usable address gives none, and `email_from_profile` goes on to the next.
std::optional<std::string> address_in(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto value = element.find("value");
    if (value == element.end() || !value->is_string()) return std::nullopt;
    return plausible_email(value->get_ref<const std::string&>());
}

// Only the JSON boolean true counts: a 1 or the text "true" is not primary, and a missing or oddly
// typed `metadata` gives false instead of an exception.
bool primary(const Json& element) {
    if (!element.is_object()) return false;
    const auto metadata = element.find("metadata");
    if (metadata == element.end() || !metadata->is_object()) return false;
    const auto flag = metadata->find("primary");
    return flag != metadata->end() && flag->is_boolean() && flag->get<bool>();
}

// The result is passed by reference into a coroutine that suspends, so the fallback is a static
// that outlives it; a clock set in the host comes first.
rt::Clock& connect_clock(const Host& host) {
    static rt::SystemClock clock;
    return host.clock != nullptr ? *host.clock : clock;
}

// The record's entry goes last, once nothing else of the account is left.
void forget_entry(const fs::path& data_dir, std::string_view local) {
    // Held from the read to the save, so that a change made by another holder of `STATES` in
    // between is not overwritten with the older record.
    std::lock_guard lock{STATES};
    const auto path = states_file(data_dir);
    auto states = States::read(path);
    // A record that cannot be read ends the work here, and nothing is saved over it.
    if (!states) {
        log::warn(connect_log, "google: could not save the accounts record: {}", states.error());
        return;
    }
    if (states->accounts.erase(std::string{local}) == 0) return;
    if (auto saved = states->save(path); !saved)
        log::warn(connect_log, "google: could not save the accounts record: {}", saved.error().text);
}

// A folder that is already gone counts as removed, so a disconnection that stopped halfway can be
// repeated and gets past this step. The error-code overload turns a failed removal into false
// where the other would throw.
bool remove_folder(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) return true;
    fs::remove_all(folder, error);
    return !error;
}

}  // namespace

std::optional<std::string> plausible_email(std::string_view text) {
    const auto trimmed = text::trim(text, text::separator_space);
    const auto at = trimmed.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    if (trimmed.find('.', at + 1) == std::string_view::npos) return std::nullopt;
    if (trimmed.size() > most_address_bytes || spaced_or_control(trimmed)) return std::nullopt;
    return std::string{trimmed};
}

// Text that is not JSON or has another shape gives none, the same as a profile without an address,
// so `Mcp::sign_in` goes on to the calendars in both cases.
std::optional<std::string> email_from_profile(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto list = parsed->find("emailAddresses");
    if (list == parsed->end() || !list->is_array()) return std::nullopt;
    // The primary element is tried first, then every element in order.
    const auto first = std::find_if(list->begin(), list->end(), primary);
    // A primary element whose value is missing or implausible does not end the search: the loop
    // below goes through the whole list, and meeting that element again there only fails a second
    // time.
    if (first != list->end())
        if (auto address = address_in(*first)) return address;
    for (const auto& element : *list)
        if (auto address = address_in(element)) return address;
    return std::nullopt;
}

// Unlike the profile, the top level must be an array. The list's order decides: elements without a
// text id are skipped and the first plausible id wins.
std::optional<std::string> email_from_calendars(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& element : *parsed) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        const auto& text_id = id->get_ref<const std::string&>();
        if (text_id.ends_with(calendar_domain)) continue;
        if (auto address = plausible_email(text_id)) return address;
    }
    return std::nullopt;
}

// An account without an entry is held by nobody and gives false. One differing part is enough: an
// entry of origin A and owner 7 is held elsewhere for origin B and owner 7.
bool held_elsewhere(const fs::path& data_dir, std::string_view local, std::string_view origin, std::uint64_t owner) {
    std::lock_guard lock{STATES};
    const auto states = States::load(states_file(data_dir));
    const auto found = states.accounts.find(std::string{local});
    return found != states.accounts.end() && (found->second.origin != origin || found->second.owner != owner);
}

// True does not tell whether anything was marked: it also comes back when no connection of `local`
// is under way. `disconnect` goes on to the removal in both cases.
bool mark_cancelled(std::string_view local, std::string_view origin, std::uint64_t owner) {
    auto& set = in_flight();
    std::lock_guard lock{set.mutex};
    if (!set.names) return true;
    const auto found = set.names->find(local);
    if (found == set.names->end()) return true;
    if (found->second.origin != origin || found->second.owner != owner) return false;
    // The flag stays with the entry and goes when `release` erases it, so a later connection of
    // the same name gets an entry of its own.
    found->second.cancelled = true;
    return true;
}

// Must be asked before `release`, since a name without an entry reads as not cancelled.
bool is_cancelled(std::string_view local) {
    auto& set = in_flight();
    std::lock_guard lock{set.mutex};
    if (!set.names) return false;
    const auto found = set.names->find(local);
    return found != set.names->end() && found->second.cancelled;
}

// Three steps with a budget for each: the handshake, the profile call and, only when the profile
// gives no address, the calendar call. A failure in the first two fails the sign-in; success may
// carry an empty address.
asio::awaitable<std::expected<std::string, McpFailure>> Mcp::sign_in(std::string version, SignInBudgets budgets) {
    if (auto shaken = co_await handshake(std::move(version), budgets.handshake); !shaken)
        co_return std::unexpected(shaken.error());
    std::string profile_tool{"people_getMe"};
    auto profile = co_await call_tool(std::move(profile_tool), budgets.profile);
    if (!profile) co_return std::unexpected(profile.error());
    if (auto address = email_from_profile(*profile)) co_return std::move(*address);
    std::string calendar_tool{"calendar_list"};
    auto calendars = co_await call_tool(std::move(calendar_tool), budgets.calendar);
    // The profile call has succeeded by now, so a failed calendar list costs only the address and
    // not the connection.
    if (!calendars) co_return std::string{};
    co_return email_from_calendars(*calendars).value_or(std::string{});
}

asio::awaitable<std::expected<std::string, std::string>> sign_in_child(
    fs::path account_copy, fs::path node, std::vector<std::pair<std::string, std::string>> env, std::string version,
    SignInBudgets budgets, std::chrono::nanoseconds exit_budget, rt::Clock& clock) {
    // Unlike a direct run, no BROWSER is set: the sign-in opens the person's own.
    const std::pair<std::string_view, std::string_view> own[] = {
        {file_storage_variable, "true"},
        {switches_variable, sign_in_switches},
    };
    // Inherited values of the run's own variables are dropped first, so that each of these names
    // is in the child's environment once, with the value set here.
    std::erase_if(env, [&](const auto& pair) {
        return std::ranges::any_of(own, [&](const auto& mine) { return mine.first == pair.first; });
    });
    for (const auto& [name, value] : own) env.emplace_back(std::string{name}, std::string{value});
    // With `clear_env` the child gets only the list built above. Input and output are piped
    // because `start_helper` gives up without both.
    process::Command command{.program = node.string(),
                             .args = {(account_copy / std::string{entry_script}).string()},
                             .clear_env = true,
                             .env = std::move(env),
                             .cwd = account_copy,
                             .stdin_mode = process::Stdio::piped,
                             .stdout_mode = process::Stdio::piped,
                             .stderr_mode = process::Stdio::null};
    auto run = start_helper(command, clock);
    if (!run) co_return std::unexpected(std::string{to_message(McpFailure::sign_in_failed)});
    auto result = co_await run->mcp->sign_in(std::move(version), budgets);
    // The client goes before the wait, so that the closed input lets the child exit by itself
    // within `exit_budget`. The result is looked at only afterwards, so a failed sign-in ends the
    // child too.
    run->mcp.reset();
    co_await end_helper(run->child, exit_budget, clock);
    if (!result) co_return std::unexpected(std::string{to_message(result.error())});
    co_return std::move(*result);
}

// The node and the extension are looked for before the account's key and folders are touched. A
// failure returns without cleaning up; `connection` then has `settle_failure` record it or remove
// the account.
asio::awaitable<std::expected<std::string, ConnectFailure>> connect_here(framework::App& app, std::string local,
                                                                        std::string origin, std::uint64_t owner) {
    const auto failed = [](std::string word) {
        return std::unexpected(ConnectFailure{.code = ConnectFailure::Code::failed, .word = std::move(word)});
    };
    const auto& host = app.state<Host>();
    const auto data_dir = host.data_dir;
    auto& runtime = app.state<rt::Runtime>();
    const auto copy = account_dir(data_dir, local);
    if (!copy) co_return failed(std::string{"bad_args"});
    const auto env = co_await host.shellenv();
    const auto node = node_of(env);
    if (!node) co_return failed(std::string{"node_missing"});
    auto extension = co_await ensure_extension(runtime, data_dir, host.release);
    if (!extension) co_return failed(std::move(extension.error()));
    const auto direct = direct_dir(data_dir, local);
    if (!direct) co_return failed(std::string{"bad_args"});

    // A key left from an earlier sign-in must not outlive this one.
    static_cast<void>(co_await rt::blocking(runtime, [&] {
        Keychain keys;
        static_cast<void>(keys.remove(local));
        return set_state(data_dir, local, origin, owner, SignIn::signing_in);
    }));
    machine::kick_now(app);
    const auto lock = direct_lock(local);
    {
        // Waits for a direct run of the account to finish before its folder is removed, since
        // `direct_run` holds this lock while its helper runs there. The block ends before the
        // sign-in, which waits for the person; a disconnection would otherwise be stuck behind it.
        auto held = co_await lock->lock();
        static_cast<void>(co_await rt::blocking(runtime, [&] {
            std::error_code ignored;
            fs::remove_all(*direct, ignored);
            if (const auto record = watch_file(data_dir, local)) fs::remove(*record, ignored);
            return true;
        }));
    }
    auto copied = co_await rt::blocking(runtime, [&] { return install_copy(*extension, *copy); });
    if (!copied) {
        log::warn(connect_log, "google: {}", copied.error());
        co_return failed(std::string{unavailable});
    }

    const SignInBudgets budgets{
        .handshake = host.handshake_budget, .profile = host.sign_in_budget, .calendar = host.calendar_budget};
    auto child_env = env.child_env({});
    auto address = co_await sign_in_child(*copy, *node, std::move(child_env), host.version, budgets, host.exit_budget,
                                          connect_clock(host));
    if (!address) co_return failed(std::move(address.error()));

    // Held to "ready", so that a disconnection either sees the account
    // whole or has already marked this connection cancelled.
    auto held = co_await lock->lock();
    // Checked before the key is stored: `disconnect` may have run to its end during the sign-in,
    // and what was made since is then removed here. The answer is `cancelled` whatever that
    // removal returns.
    if (is_cancelled(local)) {
        static_cast<void>(co_await rt::blocking(runtime, [&] {
            Keychain keys;
            return disconnect_with(data_dir, keys, local, origin, owner, host.forget_watch);
        }));
        co_return std::unexpected(
            ConnectFailure{.code = ConnectFailure::Code::cancelled, .word = std::string{cancelled}});
    }
    auto stashed = co_await rt::blocking(runtime, [&] {
        Keychain keys;
        return stash_key(keys, *copy, local);
    });
    if (!stashed) {
        log::warn(connect_log, "google: {}", stashed.error());
        co_return failed(std::string{to_message(McpFailure::sign_in_failed)});
    }
    // Only a missing key fails the connection; the direct copy can still be made later, so a
    // failed seeding is logged and the account becomes ready all the same.
    auto seeded = co_await rt::blocking(runtime, [&] { return seed_direct(*extension, *copy, *direct); });
    if (!seeded)
        log::warn(connect_log, "google: the direct copy was not seeded ({}); the first direct call seeds it",
                  seeded.error());
    // Recorded after the key is stored, so that "ready" is not written for an account whose key
    // was never saved. An empty address is passed as a present, empty text and not as none.
    const bool saved = co_await rt::blocking(
        runtime, [&] { return set_state(data_dir, local, origin, owner, SignIn::ready, std::string_view{*address}); });
    if (!saved) co_return failed(std::string{record_failed});
    co_return std::move(*address);
}

// The order makes a repeat possible, with the entry at the end. If the keychain item cannot be
// removed, the entry still names the owner, so a second try passes the owner check, finds the
// folders gone and comes to the item again.
std::optional<std::string> disconnect_with(const fs::path& data_dir, KeyStore& keys, std::string_view local,
                                           std::string_view origin, std::uint64_t owner,
                                           const std::function<void(const fs::path&, std::string_view)>& forget_watch) {
    const auto copy = account_dir(data_dir, local);
    const auto direct = direct_dir(data_dir, local);
    if (!copy || !direct) return std::string{"bad_args"};
    // Comes before the first removal, so that a refusal leaves the account whole; an account
    // without an entry passes.
    if (held_elsewhere(data_dir, local, origin, owner)) return std::string{not_owner};
    if (!remove_folder(*copy) || !remove_folder(*direct)) return std::string{folder_not_removed};
    if (const auto record = watch_file(data_dir, local)) {
        std::error_code ignored;
        fs::remove(*record, ignored);
    }
    // An empty function is allowed, being the default, and calling one would throw
    // `std::bad_function_call`.
    if (forget_watch) forget_watch(data_dir, local);
    if (auto removed = keys.remove(local); !removed) {
        log::warn(connect_log, "google: the account's Keychain item could not be removed: {}", removed.error());
        return std::string{item_not_removed};
    }
    forget_entry(data_dir, local);
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> disconnect(framework::App& app, std::string local, std::string origin,
                                                       std::uint64_t owner) {
    // Marked before the wait: a connection holding the lock sees it once it
    // reaches its end and removes what it made. Another person's connection
    // under way makes the account theirs, before the record says so.
    if (!mark_cancelled(local, origin, owner)) co_return std::string{not_owner};
    const auto& host = app.state<Host>();
    const auto lock = direct_lock(local);
    // Waits out a direct run or the closing steps of a connection. If the connection reached
    // "ready" first, the removal below takes the finished account away; if not, the connection
    // finds the mark itself.
    auto held = co_await lock->lock();
    co_return co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        Keychain keys;
        return disconnect_with(host.data_dir, keys, local, origin, owner, host.forget_watch);
    });
}

}  // namespace corvane::agents::google
