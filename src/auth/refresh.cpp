/*
 * Trades the stored refresh token for a new access token, on demand and from a background task.
 * refresh() holds the refresh lock while it reads the stored credentials, posts them and passes
 * the answer to keep_reply, which signs out, reports an error, or stores a rotated token and then
 * installs the session. Installing a session advances the schedule epoch and calls start_schedule,
 * so a success arms the next schedule_refresh task. sign_out announces itself and then waits for
 * the same lock, so a request already under way finds out and keeps nothing.
 */
#include "auth/refresh.h"

#include <optional>
#include <utility>
#include <variant>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "clock/clock.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

namespace corvane::auth {

namespace {

constexpr std::string_view refresh_log = "corvane::auth";

std::string status_text(int status) {
    namespace http = boost::beast::http;
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    // Beast also names a few codes of particular servers, which have no
    // registered phrase.
    if (known == http::status::unknown || known == http::status::connection_closed_without_response ||
        known == http::status::client_closed_request || known == http::status::network_connect_timeout_error)
        return fmt::format("{} <unknown status code>", status);
    const auto reason = http::obsolete_reason(known);
    return fmt::format("{} {}", status, std::string_view{reason.data(), reason.size()});
}

// The pointer leads into `value` and lasts only as long as it does. A value that is no object has
// no members, which lets keep_reply pass a null body here without checking it first.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> refresh_string(const nlohmann::ordered_json& value, std::string_view key) {
    const auto* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

rt::Runtime& runtime_of(const AuthState& state) {
    if (state.runtime() == nullptr) throw std::logic_error("auth: a refresh needs the runtime");
    return *state.runtime();
}

asio::awaitable<std::optional<StoredCreds>> stored_for(AuthState& state) {
    std::string api_base = state.api_base();
    co_return co_await stored_for_blocking(runtime_of(state), state.creds(), std::move(api_base));
}


// Any reply that arrives is a success here, a 500 included; keep_reply judges the status. A
// missing client and a failed transport both give request_failed and leave the stored credentials
// alone, so a later attempt can use them.
asio::awaitable<std::expected<net::HttpResponse, RefreshError>> send_refresh(AuthState& state, std::string refresh_token) {
    const net::HttpClient* client = state.client();
    if (client == nullptr)
        co_return std::unexpected(RefreshError{.kind = RefreshError::Kind::request_failed, .detail = "no HTTP client"});
    net::HttpRequest request{
        .method = net::Method::post,
        .url = state.api_base() + "/api/refresh_token",
        .headers = {net::HttpHeader{.name = "Content-Type", .value = "application/json"}},
        .body = nlohmann::ordered_json{{"refresh_token", std::move(refresh_token)}}.dump(),
        .timeout = request_timeout,
    };
    auto sent = co_await client->send(std::move(request));
    if (!sent)
        co_return std::unexpected(
            RefreshError{.kind = RefreshError::Kind::request_failed, .detail = net::to_message(sent.error())});
    co_return std::move(*sent);
}

// The platform refused the stored refresh token: forget it and sign out.
asio::awaitable<RefreshError> sign_out_refused(AuthState& state, std::string error) {
    // The store logs its own trouble; the sign-out goes ahead regardless.
    const auto removed = co_await rt::blocking(runtime_of(state), [&state] { return delete_stored(state.creds()); });
    static_cast<void>(removed);
    std::optional<Session> none;
    co_await set_session_async(state, std::move(none));
    log::info(refresh_log, "auth: signed out — the saved sign-in was refused");
    if (const auto hook = state.hooks().headless_sign_in) hook();
    co_return RefreshError{.kind = RefreshError::Kind::rejected, .detail = std::move(error)};
}

asio::awaitable<std::expected<void, RefreshError>> store_rotated(AuthState& state, StoredCreds next) {
    // Named first: GCC 12 copies a closure holding a string byte by byte
    // when it is a temporary inside the co_await expression.
    auto save = [&state, next = std::move(next)] { return write_stored(state.creds(), next); };
    // The closure carries the credentials to the blocking thread; `state` goes by reference and
    // has to outlive the write.
    const auto written = co_await rt::blocking(runtime_of(state), std::move(save));
    if (!written)
        co_return std::unexpected(
            RefreshError{.kind = RefreshError::Kind::store_failed, .detail = std::string{to_message(written.error())}});
    co_return std::expected<void, RefreshError>{};
}

// Acts on the platform's answer; the refresh lock is held by the caller.
asio::awaitable<std::expected<std::string, RefreshError>> keep_reply(AuthState& state, net::HttpResponse reply,
                                                                     StoredCreds creds, std::uint64_t sign_out_epoch) {
    using Kind = RefreshError::Kind;
    const int status = reply.status;
    // A body that does not parse stays null, and the lookups below then find nothing: an HTML page
    // with status 502 ends as http_status, the same page with 200 as missing_access_token.
    nlohmann::ordered_json body = nullptr;
    if (auto parsed = json::parse(reply.body)) body = std::move(*parsed);
    const bool success = status >= 200 && status < 300;
    const auto* status_member = member(body, "status");
    // Refusal is the one answer that deletes the sign-in: 401, 403, or a 2xx whose `status` is the
    // boolean false. A 200 with `status` 0 does not count, and a 500 with `status` false is an
    // ordinary failure.
    const bool refused = status == 401 || status == 403 ||
                         (success && status_member != nullptr && status_member->is_boolean() && !status_member->get<bool>());
    if (refused) {
        std::string error = refresh_string(body, "error").value_or("");
        RefreshError rejected = co_await sign_out_refused(state, std::move(error));
        co_return std::unexpected(std::move(rejected));
    }
    if (!success) co_return std::unexpected(RefreshError{.kind = Kind::http_status, .status = status});

    const nlohmann::ordered_json data = member(body, "data") != nullptr ? *member(body, "data") : nlohmann::ordered_json{};
    auto access_token = refresh_string(data, "access_token");
    if (!access_token) co_return std::unexpected(RefreshError{.kind = Kind::missing_access_token});

    // A reply without a new refresh token leaves the stored one in force. A new one is written
    // before the session changes, so a failed write fails the refresh and the session stays as it
    // was.
    if (auto rotated = refresh_string(data, "refresh_token")) {
        StoredCreds next{.refresh_token = std::move(*rotated), .api_base = state.api_base(), .email = creds.email};
        if (auto stored = co_await store_rotated(state, std::move(next)); !stored)
            co_return std::unexpected(std::move(stored.error()));
    }

    Session session{.token = *access_token, .user = refreshed_user(state.current_session(), *access_token, creds.email)};
    // The epoch is compared again because a sign-out may have been announced during the store
    // write. Credentials written just before are then removed by sign_out, which is waiting for
    // the refresh lock.
    const bool kept = co_await set_session_unless_signed_out_async(state, std::move(session), sign_out_epoch);
    if (!kept) co_return std::unexpected(RefreshError{.kind = Kind::signed_out});
    co_return std::move(*access_token);
}

}  // namespace

std::string to_message(const RefreshError& error) {
    using Kind = RefreshError::Kind;
    switch (error.kind) {
        case Kind::no_stored_credentials:
        case Kind::signed_out: return "no stored credentials";
        case Kind::request_failed: return fmt::format("refresh request failed: {}", error.detail);
        case Kind::http_status: return fmt::format("refresh failed (HTTP {})", status_text(error.status));
        case Kind::rejected: return error.detail.empty() ? std::string{"refresh token rejected"} : error.detail;
        case Kind::missing_access_token: return "refresh response missing access_token";
        case Kind::store_failed: return error.detail;
    }
    return {};
}

asio::awaitable<std::expected<std::string, RefreshError>> refresh(AuthState& state) {
    using Kind = RefreshError::Kind;
    // Read before queueing for the lock, so the check after it can tell whether someone else
    // refreshed meanwhile. Two callers both see token A; the first brings B, and the second wakes,
    // finds B and returns it without a request. Had the first failed, the second would still see A
    // and send its own.
    const std::optional<std::string> before = state.current_token();
    // Held to the end of the coroutine, through the store write and the hooks that a session
    // change calls. A hook that blocked on this lock would wait for its own caller.
    const rt::AsyncMutex::Guard held = co_await state.refresh_lock().lock();

    if (auto now = state.current_token(); now && (!before || *now != *before)) co_return std::move(*now);

    // A sign-out announced from here on makes this refresh keep nothing.
    const std::uint64_t sign_out_epoch = state.sign_out_epoch();
    std::optional<StoredCreds> creds = co_await stored_for(state);
    if (!creds) co_return std::unexpected(RefreshError{.kind = Kind::no_stored_credentials});

    std::string refresh_token = creds->refresh_token;
    auto sent = co_await send_refresh(state, std::move(refresh_token));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Checked before the reply is looked at: otherwise an answer that came in after a sign-out
    // could still write a rotated token or run the refusal path.
    if (state.sign_out_epoch() != sign_out_epoch) co_return std::unexpected(RefreshError{.kind = Kind::signed_out});

    net::HttpResponse reply = std::move(*sent);
    StoredCreds used = std::move(*creds);
    co_return co_await keep_reply(state, std::move(reply), std::move(used), sign_out_epoch);
}

std::chrono::system_clock::time_point refresh_deadline(std::string_view token,
                                                       std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    // An `exp` 3600 s ahead gives a refresh in 1800 s; one 40 s ahead gives 20 s, raised to 30;
    // one already past counts as 0 s left and also gives 30.
    std::optional<std::uint64_t> exp;
    if (const auto payload = token_payload(token)) {
        if (const auto* found = member(*payload, "exp")) {
            // A negative, fractional or textual `exp` leaves the optional empty, and the fixed
            // delay applies.
            if (found->is_number_unsigned()) exp = found->get<std::uint64_t>();
            else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) exp = found->get<std::int64_t>();
        }
    }
    if (!exp) return now + refresh_delay_without_expiry;
    const auto since_epoch = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    std::uint64_t remaining = *exp;
    // The comparison comes before the unsigned subtraction, which would wrap to an enormous
    // remainder for an `exp` in the past.
    if (since_epoch >= 0)
        remaining = *exp > static_cast<std::uint64_t>(since_epoch) ? *exp - static_cast<std::uint64_t>(since_epoch) : 0;
    // Kept within what the wall clock can hold; far-off expiries still refresh.
    const std::uint64_t half = std::min<std::uint64_t>(remaining / 2, 100ULL * 365 * 24 * 3600);
    return now + std::max(seconds{static_cast<seconds::rep>(half)}, shortest_refresh_delay);
}

// Only the deadline goes into the task, not the token, so the view need not outlive this call.
// `state` goes by reference and must stay alive as long as the task.
void start_schedule(AuthState& state, std::string_view token, std::uint64_t epoch) {
    if (state.runtime() == nullptr) return;
    const auto deadline = refresh_deadline(token, state.clock().wall_now());
    rt::tasks_of<auth::AuthState>(*state.runtime())
        .spawn("auth.schedule_refresh", schedule_refresh(state, deadline, epoch));
}

asio::awaitable<void> schedule_refresh(AuthState& state, std::chrono::system_clock::time_point deadline,
                                       std::uint64_t epoch) {
    while (true) {
        // Checked before each tick, so a task replaced by a newer session or a sign-out ends at
        // the next tick instead of waiting out its deadline.
        if (state.schedule_epoch() != epoch) co_return;
        const clock::Tick tick = co_await clock::tick_toward(state.clock(), deadline);
        if (std::holds_alternative<clock::Due>(tick)) break;
        if (const auto* jumped = std::get_if<clock::Jumped>(&tick))
            log::warn(refresh_log,
                      "auth: clock advanced {}s across a {}s sleep (system slept?) — re-checking the refresh deadline",
                      std::chrono::duration_cast<std::chrono::seconds>(jumped->elapsed).count(),
                      clock::longest_step.count());
    }
    if (state.schedule_epoch() != epoch) co_return;
    auto refreshed = co_await refresh(state);
    // A success came from a session change, made here or by another caller, and that change
    // already started the task for the next deadline.
    if (refreshed) co_return;
    // Repeated failures log once per change of text: the messages A, A, B produce two warnings.
    std::string remembered = to_message(refreshed.error());
    log::warn(refresh_log, "auth: background refresh failed: {}", remembered);
    while (true) {
        co_await state.clock().sleep(refresh_retry_interval);
        // A newer task may have taken over during the sleep. The store is read only after this
        // check and the next, and finds nothing once a refusal has deleted the credentials.
        if (state.schedule_epoch() != epoch) co_return;
        if (!state.current_token()) co_return;
        if (!co_await stored_for(state)) {
            log::warn(refresh_log, "auth: background refresh stopped: no usable stored credentials");
            co_return;
        }
        refreshed = co_await refresh(state);
        if (refreshed) co_return;
        if (std::string text = to_message(refreshed.error()); text != remembered) {
            log::warn(refresh_log, "auth: background refresh failed: {}", text);
            remembered = std::move(text);
        }
    }
}

asio::awaitable<std::expected<void, StoredError>> sign_out(AuthState& state) {
    // Announced before the wait, because a refresh that is out holds the lock for its whole run
    // and has to notice the sign-out while this task queues.
    state.note_sign_out_intent();
    const rt::AsyncMutex::Guard held = co_await state.refresh_lock().lock();
    // Deleting under the refresh lock keeps a refresh from writing a rotated token after the
    // deletion.
    const auto removed = co_await rt::blocking(runtime_of(state), [&state] { return delete_stored(state.creds()); });
    // A credentials file that stays keeps the person signed in, so the
    // attempt can be repeated. A keychain item that stays is not trusted to
    // be removable, so the session ends all the same, and the person is told
    // it may come back at the next start.
    if (!removed && !ends_session(removed.error())) co_return std::unexpected(removed.error());
    std::optional<Session> none;
    co_await set_session_async(state, std::move(none));
    co_return removed;
}

}  // namespace corvane::auth
