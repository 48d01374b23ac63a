/*
 * Turns the broker registry into what a session uses: config entries that point an engine at the
 * local socket, a wait for the platform tools, and revocation. Minting makes sure of the listener,
 * registers a record in `BrokerState`, and puts that record's handle and socket in the entry.
 * Revocation removes the records first and posts to the platform afterwards, so the handles stop
 * resolving without waiting for the network. `AppBroker` offers the same functions through the
 * start interfaces and adds the steps around a platform grant: insertion, waiting, rotation and a
 * revocation whose result the caller awaits.
 */
#include "agents/broker/grants.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agents/broker/entries.h"
#include "agents/broker/grant_request.h"
#include "agents/broker/revoke.h"
#include "agents/broker/socket.h"
#include "agents/browser_tools/browser_app/app.h"
#include "agents/inbox/call/call.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/local_secrets/tools.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::broker {

namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Json = session::Json;

constexpr std::string_view log_target = "corvane::agents::broker";
constexpr std::string_view revoke_path = "desktop/session/grant/revoke";

// The `error_code` overload hands back a failed read as a value, so a mint ends in a refusal
// message and not in an exception.
std::expected<std::filesystem::path, std::string> executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(fmt::format("no executable path: {}", error.message()));
    return path;
}

// Empty when the app holds no machine state; callers pass the empty value on.
std::string machine_uid(framework::App& app) {
    auto* machine = app.try_state<machine::MachineState>();
    return machine != nullptr ? machine->machine_uid() : std::string{};
}

bool agent_owned(const session::SessionAnchor& anchor) { return anchor.is_agent() || anchor.is_my_agent(); }

// An agent's session is revoked only under the sign-in that owns it.
bool ours_to_revoke(const auth::AuthContext& context, const session::SessionSummary& summary) {
    if (!agent_owned(summary.anchor)) return true;
    // Without recorded provenance there is no sign-in to compare, so an agent's session then
    // counts as not ours and nothing is posted.
    return summary.agent_provenance && same_sign_in(context, *summary.agent_provenance);
}

asio::awaitable<inbox::CallOutcome> post_revocation(framework::App& app, std::string sid) {
    const Json body{{"machine_uid", machine_uid(app)}, {"sid", std::move(sid)}};
    // Named first: GCC 12 destroys a temporary built inside a co_await twice.
    inbox::Attempt call = [&app, body] {
        // The lambda owns its copy of the body and passes it on unmoved, so calling it again sends
        // the same request.
        return inbox::post_wire(app, std::string{revoke_path}, body, net::default_request_timeout);
    };
    co_return co_await inbox::with_refresh(app, std::move(call));
}

asio::awaitable<void> post_all(framework::App& app, std::vector<std::string> sids) {
    // Posts one at a time, each awaited before the next. The list is taken by value because this
    // runs as a background task after `revoke_all` has returned.
    for (auto& sid : sids) co_await post_revoke(app, std::move(sid));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
    asio::steady_timer timer{co_await asio::this_coro::executor, limit};
    // `as_tuple` turns a cancelled wait into a plain result. In `wait_ready` the timer is
    // cancelled whenever the signal comes first, and that must not surface as an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The receiver is held by value so the subscription lives in this coroutine's frame for the whole
// wait. The result is dropped because the waiter checks its condition again anyway.
asio::awaitable<void> woken(rt::WatchReceiver<std::uint64_t> seen) { static_cast<void>(co_await seen.changed()); }

// A local server's entry: the listener made sure of, the record registered
// by `enter`, the entry built for this executable.
template <typename Enter>
std::expected<Json, std::string> mint_entry(framework::App& app, LocalServer kind, Enter&& enter) {
    // Has to come before `enter`: registration refuses while the listener slot is empty, and the
    // new record is bound to whatever generation fills it.
    if (!ensure_listening(app, machine_uid(app))) return std::unexpected(std::string{"the local broker socket is unavailable"});
    std::expected<Registered, std::string> registered = enter(app.state<BrokerState>());
    if (!registered) return std::unexpected(std::move(registered.error()));
    auto executable = executable_path();
    if (!executable) return std::unexpected(std::move(executable.error()));
    // Handle and socket come from the same registration, so the entry can't pair a handle with the
    // path of another generation.
    return broker::mcp_entry_named(server_name_of(kind), *executable, registered->socket, registered->handle);
}

}  // namespace

// Needs the session's platform grant in the current generation; `register_local` refuses
// otherwise. Asking twice for the same kind returns the handle already registered.
std::expected<Json, std::string> mint_local(framework::App& app, const std::string& sid, LocalServer kind) {
    return mint_entry(app, kind, [&](BrokerState& state) { return state.register_local(sid, kind); });
}

// No platform grant is needed here. While the step's record is in the table under the current
// generation, a second call with the same key yields the same handle.
std::expected<Json, std::string> mint_step(framework::App& app, const std::string& key) {
    return mint_entry(app, LocalServer::steps, [&](BrokerState& state) { return state.register_step(key); });
}

void revoke(framework::App& app, const std::string& sid) {
    browser_app::end(app, sid);
    if (auto* secrets = app.try_state<local_secrets::SecretsState>()) secrets->end(sid);
    auto* state = app.try_state<BrokerState>();
    // `drop_sid` reports how many records it removed. Zero means the session had none left, so a
    // second revoke of the same session posts nothing.
    if (state == nullptr || state->drop_sid(sid) == 0) return;
    // The post runs in the task group, so the caller does not wait for the platform and learns
    // nothing of the outcome.
    agents::task_group(app.state<rt::Runtime>()).spawn("broker revoke", post_revoke(app, sid));
}

void revoke_all(framework::App& app) {
    browser_app::end_all(app);
    if (auto* secrets = app.try_state<local_secrets::SecretsState>()) static_cast<void>(secrets->end_all());
    auto* state = app.try_state<BrokerState>();
    if (state == nullptr) return;
    std::vector<std::string> sids;
    for (const auto& grant : state->drain()) sids.push_back(grant.sid);
    // `unique` merges only neighbours, so the sort must come first. A session with a platform
    // grant and two local servers drains as three records but needs one post: a, b, a, a becomes
    // a, b.
    std::ranges::sort(sids);
    sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
    if (sids.empty()) return;
    // Counts distinct sessions, after the merge above, not table records.
    log::info(log_target, "agents: {} broker grant(s) revoked", sids.size());
    // After a sign-out no token is left, and nothing is posted.
    auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr || !auth->current_token()) return;
    agents::task_group(app.state<rt::Runtime>()).spawn("broker revoke all", post_all(app, std::move(sids)));
}

asio::awaitable<void> post_revoke(framework::App& app, std::string sid) {
    // Read when the task runs, not when it was queued: if the sign-in is gone by then, the post is
    // skipped. A session without a summary is skipped too, since its owner can't be checked.
    auto context = app.state<auth::AuthState>().context();
    if (!context) co_return;
    const auto summary = operation_summary(app.state<SessionsState>(), sid);
    if (!summary || !ours_to_revoke(*context, *summary)) co_return;
    const auto outcome = co_await post_revocation(app, sid);
    // Any answer is taken; only a request that never got one is worth a line.
    if (!outcome && outcome.error().kind == inbox::PostErrorKind::unreachable)
        log::warn(log_target, "agents: broker revoke for {} could not be posted: {}", sid, outcome.error().message);
}

std::expected<Json, std::string> AppBroker::grant_body(const GrantSubject& subject) {
    return broker::grant_body(subject);
}

std::expected<std::optional<std::uint64_t>, std::string> AppBroker::grant_source_epoch(
    const session::SessionAnchor& anchor, const std::optional<session::AgentProvenance>& provenance) {
    // Success with an empty epoch: the session is not agent-owned, so its request names none.
    // Callers must keep this apart from the error cases below.
    if (!agent_owned(anchor)) return std::optional<std::uint64_t>{};
    auto context = app_.state<auth::AuthState>().context();
    if (!context) return std::unexpected(std::string{"agent sign-in changed"});
    // The shared function reads ownership from a request body, which does not exist here, so a
    // minimal one is made. Both agent kinds use the "agent" form, as the check above has already
    // accepted them.
    const Json body{{"anchor", "agent"}};
    return broker::grant_source_epoch(*context, body, provenance);
}

void AppBroker::stamp_host_versions(Json& body) { broker::stamp_host_versions(body); }

// Gives out the generation's number, not the shared object. The caller hands that number back to
// `insert_if_live`, which uses it to tell whether the listener changed during the mint.
std::optional<std::uint64_t> AppBroker::ensure_listening(const std::string& uid) {
    auto generation = broker::ensure_listening(app_, uid);
    if (!generation) return std::nullopt;
    return generation->id();
}

Json AppBroker::mcp_entry_named(const std::string& server_name, const std::string& handle,
                                const std::string& executable) {
    const auto listener = app_.state<BrokerState>().listener();
    // The argument order differs from this method's own: the executable comes second and the
    // handle last. With no listener up, the entry gets an empty socket path.
    return broker::mcp_entry_named(server_name, executable, listener ? listener->path() : std::filesystem::path{},
                                   handle);
}

std::expected<void, std::string> AppBroker::insert_if_live(std::uint64_t generation, Handle handle) {
    auto& state = app_.state<BrokerState>();
    auto listener = state.listener();
    // If the mint began under generation 3 and the slot now holds 4, the grant is refused.
    // `BrokerState::insert_if_live` compares again under its lock, which covers a listener that
    // stops right after this check.
    if (!listener || listener->id() != generation)
        return std::unexpected(std::string{"the local broker listener stopped while minting"});
    // `proof` and `stop` keep their defaults, so the grant starts a new attempt. `local` stays
    // empty, which is what marks it as the session's platform grant, and the registry fills in
    // `generation`.
    Grant grant{.auth = std::move(handle.context),
                .sid = std::move(handle.sid),
                .handle = std::move(handle.id),
                .token = std::move(handle.grant.token),
                .server_url = std::move(handle.grant.server),
                .group = std::move(handle.grant.group),
                .actions = {},
                .server_name = std::move(handle.server_name),
                .engine = std::move(handle.engine)};
    // Entries that are not strings are skipped: "read", 7, "write" leaves "read" and "write".
    for (const auto& action : handle.grant.actions)
        if (action.is_string()) grant.actions.push_back(action.get<std::string>());
    return state.insert_if_live(listener, std::move(grant));
}

std::expected<Json, std::string> AppBroker::mint_local(const std::string& sid) {
    return broker::mint_local(app_, sid, LocalServer::secrets);
}

void AppBroker::revoke(const std::string& sid) { broker::revoke(app_, sid); }

std::string AppBroker::named_server(const std::string& sid) { return broker::named_server(sid); }

std::optional<std::string> AppBroker::injection_blocked_by_config(
    std::string_view engine, const std::optional<engines::CorvaneTools>& account_tools) {
    const auto parsed = engines::parse_engine(engine);
    // An engine name that does not parse is reported as not blocked.
    if (!parsed) return std::nullopt;
    return broker::injection_blocked_by_config(*parsed, account_tools);
}

std::expected<std::string, std::string> AppBroker::codex_config(const std::vector<Json>& servers, bool has_own_entry) {
    return broker::codex_config(servers, has_own_entry);
}

asio::awaitable<GrantWait> AppBroker::wait_ready(std::string sid, std::chrono::milliseconds limit) {
    auto& state = app_.state<BrokerState>();
    // This is a copy of the record, but it shares the `proof` object with the table, so a raise
    // made through the table's record is seen here.
    const auto grant = state.remote_grant(sid);
    if (!grant) co_return GrantWait::gone;
    // Subscribed before the flag is read, so a raise in between still wakes.
    auto seen = grant->proof->notify.subscribe();
    // The acquire load pairs with the release store in `Proof::raise`. The flag alone is not
    // enough: after a rotation the old attempt may still read as proven although its handle has
    // left the table.
    const auto ready = [&] { return grant->proof->proven.load(std::memory_order_acquire) && state.is_current_attempt(*grant); };
    if (ready()) co_return GrantWait::ready;
    // Whichever finishes first cancels the other. Removal and rotation also wake the signal, so
    // the wait can end before the limit.
    co_await (woken(std::move(seen)) || sleep_for(limit));
    // Evaluated again because the wake does not say why it came. A grant dropped or rotated during
    // the wait therefore returns `timed_out` early; `gone` is kept for a session that had no
    // platform grant at the start.
    co_return ready() ? GrantWait::ready : GrantWait::timed_out;
}

std::expected<Json, std::string> AppBroker::rotate_entry(const std::string& sid) {
    auto moved = app_.state<BrokerState>().rotate(sid);
    if (!moved) return std::unexpected(std::string{"the scoped Corvane grant disappeared before restart"});
    auto executable = executable_path();
    if (!executable) return std::unexpected(std::move(executable.error()));
    // `generation` can't be null here: `rotate` picks only a record whose generation equals a
    // listener that is up.
    return broker::mcp_entry_named(moved->server_name, *executable, moved->generation->path(), moved->handle);
}

asio::awaitable<bool> AppBroker::revoke_reserved(std::string sid, std::optional<session::AgentProvenance> provenance) {
    // Done before the checks below, so the local records are gone even when the answer is false.
    static_cast<void>(app_.state<BrokerState>().drop_sid(sid));
    auto& auth = app_.state<auth::AuthState>();
    const auto context = auth.context();
    // Stricter than `post_revoke`: provenance is required whatever the session's anchor, and it
    // comes from the caller, not from a stored summary.
    if (!context || !provenance || !same_sign_in(*context, *provenance)) co_return false;
    const auto outcome = co_await post_revocation(app_, sid);
    if (!outcome) co_return false;
    // Only a JSON object or null counts as confirmation; an answer of another shape gives false.
    const bool confirmed = outcome->is_object() || outcome->is_null();
    // The context is the one checked before the request went out. The result is true only if this
    // call succeeds with it and the answer was confirmed.
    auto fenced = co_await auth.with_context_async(app_.state<rt::Runtime>(), *context,
                                                   [&]() -> std::expected<bool, std::string> { return confirmed; });
    co_return fenced && *fenced;
}

}  // namespace corvane::agents::broker
