#include "agents/session/object/object.h"

#include <atomic>
#include <chrono>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

std::shared_ptr<rt::Clock> clock_or_system(std::shared_ptr<rt::Clock> clock) {
    if (clock) return clock;
    return std::make_shared<rt::SystemClock>();
}

std::atomic<ReentryHandler> reentry_handler{&reentered_default};

}  // namespace

void set_reentry_handler(ReentryHandler handler) {
    reentry_handler.store(handler != nullptr ? handler : &reentered_default);
}

void reentered_default(std::string_view lock) {
    log::error("corvane::agents::session", "agents: the session lock {} was taken again on the thread holding it",
               lock);
    std::terminate();
}

void detail::reentered(std::string_view lock) {
    reentry_handler.load()(lock);
}

std::uint64_t unix_secs(const rt::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

// A usage figure counts only as a non-negative JSON integer.
std::optional<std::uint64_t> usage_figure(const std::optional<Json>& usage, const char* key) {
    if (!usage || !usage->is_object()) return std::nullopt;
    const auto found = usage->find(key);
    if (found == usage->end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<ConnectionSlot::Guard> ConnectionSlot::lock() {
    auto held = co_await mutex_.lock();
    co_return Guard{std::move(held), conn_};
}

std::optional<ConnectionSlot::Guard> ConnectionSlot::try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard{std::move(*held), conn_};
}

Session::Session(SessionSetup setup)
    : invocation{setup.invocation},
      start_selection{std::move(setup.start_selection)},
      anchor{std::move(setup.anchor)},
      sid{std::move(setup.sid)},
      profile{std::move(setup.profile)},
      cwd{std::move(setup.cwd)},
      git{std::move(setup.git)},
      start_head{std::move(setup.start_head)},
      provenance{std::move(setup.provenance)},
      sign_in_hint{std::move(setup.sign_in_hint)},
      helper_boundary{std::move(setup.helper_boundary)},
      sink{std::move(setup.sink)},
      clock{clock_or_system(std::move(setup.clock))},
      enforcer{setup.enforcer != nullptr ? *setup.enforcer : resources::enforcer()},
      started{unix_secs(*clock)},
      engine{setup.engine},
      runtime{setup.runtime} {
    const auto now = clock->monotonic_now();
    inner.with([&](Inner& in) {
        in.model = std::move(setup.model);
        in.effort = std::move(setup.effort);
        in.corvane_tools = std::move(setup.corvane_tools);
        in.mcp_servers = std::move(setup.mcp_servers);
        in.additional_dirs = std::move(setup.additional_dirs);
        in.limits = setup.limits;
        in.created = now;
        in.last_activity = now;
        in.commit_base = start_head;
    });
}

std::shared_ptr<Session> Session::create(SessionSetup setup) {
    std::shared_ptr<Session> session{new Session(std::move(setup))};
    // Straight to the journal, not through set_state: the revision stays 0.
    session->journal_state(wire_word(State::starting), std::nullopt);
    return session;
}

State Session::state() const {
    return inner.with([](const Inner& in) { return in.state; });
}

bool Session::busy() const {
    return inner.with([](const Inner& in) { return in.busy && !is_final(in.state); });
}

std::expected<std::string, std::string> Session::acp_sid() const {
    auto id = inner.with([](const Inner& in) { return in.acp_session_id; });
    if (!id) return std::unexpected(std::string{"session has no agent session yet"});
    return std::move(*id);
}

std::vector<gitwatch::Commit> Session::commits() const {
    return inner.with([](const Inner& in) { return in.commits; });
}

std::expected<acp::Handle, std::string> Session::cx() const {
    auto handle = inner.with([](const Inner& in) { return in.acp; });
    if (!handle) return std::unexpected(std::string{"session is not running"});
    return std::move(*handle);
}

supervisor::SessionFacts Session::facts() {
    const auto now = clock->monotonic_now();
    return inner.with([&](Inner& in) {
        const bool idle = in.state == State::waiting && !in.busy && in.queue.empty() && in.pending_permissions.empty();
        if (!idle)
            in.idle_since.reset();
        else if (!in.idle_since)
            in.idle_since = now;

        supervisor::SessionFacts facts;
        if (const auto* agent = std::get_if<SessionAnchor::Agent>(&anchor.kind)) facts.agent = agent->agent;
        facts.context_used = usage_figure(in.usage, "used");
        facts.context_size = usage_figure(in.usage, "size");
        facts.sid = sid;
        facts.profile = profile;
        if (auto reason = sink->launch_reason()) facts.launch_reason = usage::to_json(*reason);
        facts.idle_since = in.idle_since;
        facts.ownership_epoch = provenance ? provenance->ownership_epoch : 0;
        facts.started = started;
        facts.queued = in.queue.size();
        facts.pending_permissions = in.pending_permissions.size();
        facts.busy = in.busy;
        facts.pending_reply = sink->has_pending_reply(sid);
        facts.draining = in.draining;
        facts.refresh_managed = in.refresh_managed;
        facts.engine = engine;
        facts.state = in.state;
        return facts;
    });
}

std::optional<InventoryFacts> Session::inventory_facts() const {
    return inner.with([](const Inner& in) -> std::optional<InventoryFacts> {
        if (is_final(in.state)) return std::nullopt;
        InventoryFacts facts;
        facts.turn_request = turn_request_of(in.busy, in.turn_origin);
        if (in.owner_dispatch) facts.owner_dispatch = in.owner_dispatch->origin;
        facts.queued.reserve(in.queue.size());
        for (const auto& input : in.queue) facts.queued.push_back(input.origin);
        facts.dispatching = in.dispatch_flag;
        facts.state = in.state;
        return facts;
    });
}

bool Session::is_draining() const {
    return inner.with([](const Inner& in) { return in.draining; });
}

bool Session::still_answering() const {
    return inner.with([](const Inner& in) {
        const bool reporting = in.turn_origin && in.turn_origin->request() != nullptr;
        return !is_final(in.state) || !in.torn_down || reporting || !in.unsaved_results.empty();
    });
}

void Session::set_draining() {
    inner.with([](Inner& in) { in.draining = true; });
}

pid_t Session::root_pid() const {
    return tree.with([](const std::optional<process::ProcessTree>& held) -> pid_t {
        return held ? held->group() : 0;
    });
}

}  // namespace corvane::agents::session
