#include "agents/inbox/poll/poll.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/call/call.h"
#include "agents/inbox/inbox_state.h"
#include "agents/personal_jobs/pass/pass.h"
#include "agents/runtime/fields/json_fields.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/runtime/state/inbox/siblings.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/steering/poll/poll.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/owners.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::inbox";

// A JSON integer at or above 0 (not a float, not a string).
std::optional<std::uint64_t> whole(const Json& object, std::string_view key) {
    return fields::whole(fields::member(object, key));
}

std::optional<std::string> text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Missing or null: none; a string: itself; anything else: present, empty.
std::optional<std::string> loose_text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : std::string{};
}

std::optional<inbox::Deliverable> read_ask(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    auto id = whole(element, "id");
    if (!id) return std::nullopt;
    auto sid = text(element, "sid");
    if (!sid) return std::nullopt;
    if (text(element, "kind") == "steer") return std::nullopt;
    inbox::Deliverable ask;
    ask.id = *id;
    ask.sid = std::move(*sid);
    ask.prompt = text(element, "prompt").value_or("");
    ask.action = whole(element, "action");
    ask.recovery_token = loose_text(element, "recovery_token");
    ask.recovery_stamp = loose_text(element, "recovery_stamp");
    if (ask.sid.empty() || ask.prompt.empty()) return std::nullopt;
    ask.ownership_epoch = whole(element, "ownership_epoch").value_or(0);
    ask.steer_fallback = whole(element, "steer_fallback");
    if (ask.steer_fallback == 0) ask.steer_fallback.reset();
    ask.attempt = text(element, "attempt");
    ask.critical = text(element, "priority") == "critical";
    return ask;
}

std::vector<std::shared_ptr<session::Session>> registered_sessions(SessionsState& state) {
    return state.sessions.with([](const auto& map) {
        std::vector<std::shared_ptr<session::Session>> out;
        out.reserve(map.size());
        for (const auto& [sid, session] : map) out.push_back(session);
        return out;
    });
}

asio::awaitable<void> poll_task(framework::App& app) {
    auto& gate = app.state<inbox::InboxState>().poll_gate;
    do {
        co_await inbox::poll_once(app);
    } while (gate.finish());
}

asio::awaitable<void> flush_task(framework::App& app) { co_await inbox::flush(app); }

// An inbox fetch open in the input queue from before it is sent until its
// last ask is delivered, however the poll ends: the queue keeps what the
// fetch may still carry a request of.
class OpenFetch {
public:
    explicit OpenFetch(context_refresh::RefreshState& refresh)
        : claims_{refresh.claims()}, fetch_{claims_.open_fetch()} {}
    OpenFetch(const OpenFetch&) = delete;
    OpenFetch& operator=(const OpenFetch&) = delete;
    ~OpenFetch() { claims_.close_fetch(fetch_); }

private:
    refresh_store::Claims& claims_;
    std::uint64_t fetch_;
};

// Whether the sign-in a pass began under still holds; the fence is awaited.
asio::awaitable<bool> still_current(framework::App& app, auth::AuthContext context) {
    auto& auth = app.state<auth::AuthState>();
    const auto held = co_await auth.with_context_async(app.state<rt::Runtime>(), std::move(context),
                                                       []() -> std::expected<void, std::string> { return {}; });
    co_return held.has_value();
}

}  // namespace

namespace inbox {

std::vector<Deliverable> parse_deliverables(const Json& data) {
    std::vector<Deliverable> asks;
    if (!data.is_object()) return asks;
    const auto list = data.find("deliverables");
    if (list == data.end() || !list->is_array()) return asks;
    for (const auto& element : *list)
        if (auto ask = read_ask(element)) asks.push_back(std::move(*ask));
    return asks;
}

std::vector<std::uint64_t> parse_cancel_requests(const Json& object) {
    std::vector<std::uint64_t> ids;
    if (!object.is_object()) return ids;
    const auto list = object.find("cancel_requests");
    if (list == object.end() || !list->is_array()) return ids;
    for (const auto& element : *list) {
        std::optional<std::uint64_t> id;
        if (element.is_number_unsigned()) id = element.get<std::uint64_t>();
        if (element.is_number_integer() && !element.is_number_unsigned() && element.get<std::int64_t>() > 0)
            id = static_cast<std::uint64_t>(element.get<std::int64_t>());
        if (!id || *id == 0) continue;
        if (ids.size() == cancel_limit) break;
        if (std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
    }
    return ids;
}

void interrupt_requests(framework::App& app, const std::vector<std::uint64_t>& requests) {
    if (requests.empty()) return;
    const auto context = app.state<auth::AuthState>().context();
    if (!context) return;
    for (auto session : registered_sessions(app.state<SessionsState>())) {
        const auto summary = session->summary();
        if (!summary.turn_request || std::ranges::find(requests, *summary.turn_request) == requests.end()) continue;
        if (!owned_by(summary.agent_provenance, *context)) continue;
        if (session->interrupt_request(*summary.turn_request, std::string{cancelled_reason}))
            log::info(log_target, "agents: {} request {} interrupted at Corvane's request", summary.sid,
                      *summary.turn_request);
    }
}

void start_poll(framework::App& app) {
    agents::task_group(app.state<rt::Runtime>()).spawn("agents: inbox poll", poll_task(app));
}

void recheck_sessions(std::vector<std::shared_ptr<session::Session>> sessions, bool force) {
    for (auto& session : sessions) {
        session::Session::retry_paced(session, force);
        session.reset();
    }
}

void recheck_local(framework::App& app, bool force) {
    recheck_sessions(registered_sessions(app.state<SessionsState>()), force);
    personal_jobs::request_pass(app);
    agents::task_group(app.state<rt::Runtime>()).spawn("agents: outbox flush", flush_task(app));
}

bool inbox_changed(InboxState& state, std::uint64_t marker) { return state.last_inbox_marker.exchange(marker) != marker; }

void dispatch_heartbeat_work(InboxState& state, std::uint64_t marker, const std::function<void(bool)>& recheck,
                             const std::function<void()>& poll) {
    const bool changed = inbox_changed(state, marker);
    recheck(changed);
    if (marker == 0) return;
    if (state.poll_gate.request()) poll();
}

asio::awaitable<void> poll_once(framework::App& app) {
    auto& state = app.state<AgentsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    // While a conversation is being switched no delivery may reach either
    // side of it; the switch waits for a poll already running.
    if (state.stopping.load() || refresh.switching()) co_return;
    co_await machine::wait_out_throttle(app.state<machine::MachineState>());
    auto& auth = app.state<auth::AuthState>();
    if (!auth.current_token()) co_return;
    const auto pass = auth.context();
    if (!pass) co_return;

    if (auto steering_sign_in = auth.context(); steering_sign_in) {
        if (auto got = wire(app)) co_await steering::poll(app, *steering_sign_in, got->machine_uid);
    }

    const auto freeze = refresh.with_store([](const refresh_store::Store& store) { return store.freeze(); });
    const bool frozen =
        freeze == refresh_store::FreezeCause::write_failed || freeze == refresh_store::FreezeCause::disk_full;
    if (!frozen) {
        auto got = wire(app);
        if (!got) co_return;
        const auto url = fmt::format("{}/api/corvane/desktop/agent/inbox?machine_uid={}", got->api_origin,
                                     got->machine_uid);
        const OpenFetch open{refresh};
        Attempt fetch = [&app, url] { return get_once(app, url, post_limit); };
        auto answer = co_await with_refresh(app, std::move(fetch));
        note(app, "inbox fetch", answer);
        auto asks = answer ? parse_deliverables(*answer) : std::vector<Deliverable>{};
        for (auto& ask : asks) {
            const bool current = co_await still_current(app, *pass);
            if (!current) break;
            co_await deliver(app, std::move(ask), *pass);
        }
    }

    recheck_sessions(registered_sessions(app.state<SessionsState>()), false);
    co_await flush(app);
    co_await personal_jobs::run_pass(app);
}

void connect(framework::App& app, machine::Owners& owners) {
    auto& routes = owners.routes;
    routes.readers.parse_cancel_requests = [](const Json& data) {
        std::vector<realtime::RequestId> out;
        for (const auto id : parse_cancel_requests(data)) out.push_back(static_cast<realtime::RequestId>(id));
        return out;
    };
    routes.request_poll_gate = [&app] {
        auto* state = app.try_state<InboxState>();
        return state != nullptr && state->poll_gate.request();
    };
    routes.start_poll = [&app] { start_poll(app); };
    routes.recheck_local = [&app](bool force) {
        if (app.try_state<AgentsState>() != nullptr) recheck_local(app, force);
    };
    routes.interrupt_requests = [&app](std::vector<realtime::RequestId> requests) {
        if (app.try_state<AgentsState>() == nullptr) return;
        std::vector<std::uint64_t> ids;
        for (const auto id : requests)
            if (id > 0) ids.push_back(static_cast<std::uint64_t>(id));
        interrupt_requests(app, ids);
    };
    owners.inbox_marker = [&app](std::uint64_t marker) {
        auto* state = app.try_state<InboxState>();
        if (state == nullptr) return;
        dispatch_heartbeat_work(
            *state, marker, [&app](bool force) { recheck_local(app, force); }, [&app] { start_poll(app); });
    };
}

}  // namespace inbox

}  // namespace corvane::agents
