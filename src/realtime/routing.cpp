/*
 * Turns one pushed frame into at most one Effect and then starts that effect, as two separate
 * steps. route() checks the envelope first (type, topic, data, kind) and then what the kind
 * demands of Ctx; a frame that fails a check gives no effect and no log line. apply() logs the
 * effect's label and hands its payload to the matching Routes entry or to MachinePresence. Neither
 * step keeps state between calls, so Ctx has to hold the current user, machine uid, agents and
 * contract when route() runs.
 */
#include "realtime/routing.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "agents/connection/engine_step/step_id/step_id.h"
#include "log/log.h"
#include "text/overloaded.h"

namespace corvane::realtime {

namespace {

constexpr std::string_view routing_log = "corvane::realtime";

// The pointer leads into the caller's JSON and is good only while that value lives unchanged. A
// non-object answers null just as an absent key does, so callers need no shape check of their own.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Borrows the string inside the JSON without copying it. An absent key and a non-string both give
// an empty optional, which compares unequal to any text; route() relies on that to reject such
// frames with a plain comparison.
std::optional<std::string_view> routing_text(const json::Value& object, std::string_view key) {
    const json::Value* found = member(object, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string_view{found->get_ref<const std::string&>()};
}

std::optional<AgentId> positive_integer(const json::Value& value) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        // The upper bound comes before the cast: 9223372036854775808 is one past the largest
        // AgentId and would otherwise turn negative.
        if (raw == 0 || raw > static_cast<std::uint64_t>(std::numeric_limits<AgentId>::max())) return std::nullopt;
        return static_cast<AgentId>(raw);
    }
    if (value.is_number_integer() && value.get<std::int64_t>() > 0) return value.get<std::int64_t>();
    return std::nullopt;
}

bool is_uuid(std::string_view text) {
    uuid_t parsed;
    // The range form takes both ends, so the view needs no terminating null.
    return uuid_parse_range(text.data(), text.data() + text.size(), parsed) == 0;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (const auto candidate : words)
        if (word == candidate) return true;
    return false;
}

// Asking the gate has an effect of its own: a false answer notes that another poll is wanted. Ask
// it once per request, and start a poll only on true. With no gate connected, no poll starts, even
// if start_poll is set.
void request_inbox_poll(const Routes& routes) {
    if (!routes.request_poll_gate || !routes.request_poll_gate()) return;
    if (routes.start_poll) routes.start_poll();
}

}  // namespace

std::string_view label(const Effect& effect) {
    // The words stand in the order of the variant's alternatives, since index() picks them: Stop
    // is index 3 and gives "stop". Reordering or inserting an alternative in Effect needs the same
    // change here.
    static constexpr std::array<std::string_view, std::variant_size_v<Effect>> labels{
        "inbox", "decision", "energy", "stop", "clear_park", "cancel", "wake", "orders", "private jobs", "engine step"};
    return labels[effect.index()];
}

std::optional<Effect> route(const json::Value& frame, const Ctx& ctx, const Readers& readers) {
    if (routing_text(frame, "type") != "message") return std::nullopt;
    // Zero stands for no user; without this test a topic of "user:0" would match below.
    if (ctx.user_id == 0) return std::nullopt;
    if (routing_text(frame, "topic") != fmt::format("user:{}", ctx.user_id)) return std::nullopt;
    const json::Value* data = member(frame, "data");
    if (data == nullptr) return std::nullopt;
    const auto kind = routing_text(*data, "kind");
    if (!kind) return std::nullopt;
    // A missing state becomes empty text, which is in neither word list below, so the kinds that
    // need a state refuse it and the others ignore it.
    const std::string_view state = routing_text(*data, "state").value_or(std::string_view{});

    const auto machine_checked = [&] {
        // The emptiness test comes first so that a frame with an empty machine_uid can't match a
        // computer that has no uid yet.
        return !ctx.machine_uid.empty() && routing_text(*data, "machine_uid") == ctx.machine_uid;
    };
    // The id must be a positive integer and also in this computer's declared set; with {7, 9}
    // declared, 8 is refused like a malformed value.
    const auto declared_agent = [&]() -> std::optional<AgentId> {
        const json::Value* agent = member(*data, "agent");
        if (agent == nullptr) return std::nullopt;
        const auto id = positive_integer(*agent);
        if (!id || !ctx.declared_agents.contains(*id)) return std::nullopt;
        return id;
    };

    if (*kind == "engine_step") {
        if (!machine_checked()) return std::nullopt;
        const json::Value* step = member(*data, "step");
        if (step == nullptr) return std::nullopt;
        auto id = agents::engine_step::step_id(*step);
        if (!id) return std::nullopt;
        return effect::EngineStep{std::move(*id)};
    }
    if (*kind == "machine_stop") {
        if (!machine_checked()) return std::nullopt;
        // One frame gives one effect, so stops win: if both readers would find rows, the park
        // clears are not even read.
        if (readers.parse_stops) {
            if (auto rows = readers.parse_stops(*data); rows.count > 0) return effect::Stop{std::move(rows)};
        }
        if (readers.parse_park_clears) {
            if (auto rows = readers.parse_park_clears(*data); rows.count > 0) return effect::ClearPark{std::move(rows)};
        }
        return std::nullopt;
    }
    if (*kind == "machine_wake") {
        if (!machine_checked()) return std::nullopt;
        return effect::Wake{};
    }
    if (*kind == "machine_orders") {
        if (!machine_checked()) return std::nullopt;
        return effect::Orders{};
    }
    if (*kind == "machine_cancel_requests") {
        if (!machine_checked() || !readers.parse_cancel_requests) return std::nullopt;
        auto requests = readers.parse_cancel_requests(*data);
        if (requests.empty()) return std::nullopt;
        return effect::Cancel{std::move(requests)};
    }
    // Names no machine or agent, so the user topic checked above is its only filter.
    if (*kind == "my_agent_jobs_changed") return effect::PrivateJobs{};
    if (*kind == "corvane_persona_agent_action") {
        if (ctx.socket_contract == 0 || !one_of(state, {"approved", "refused", "expired"})) return std::nullopt;
        const auto agent = declared_agent();
        if (!agent) return std::nullopt;
        return effect::Decision{*agent};
    }
    if (*kind == "corvane_persona_agent_request") {
        if (ctx.socket_contract == 0 || !one_of(state, {"steered", "queued"})) return std::nullopt;
        const auto agent = declared_agent();
        if (!agent) return std::nullopt;
        return effect::Inbox{*agent};
    }
    if (*kind == "persona_agent_energy_requested") {
        const auto request = routing_text(*data, "request");
        // Unlike the two kinds above, this one depends on neither socket_contract nor state; the
        // request must parse as a UUID.
        if (!request || !is_uuid(*request)) return std::nullopt;
        const auto agent = declared_agent();
        if (!agent) return std::nullopt;
        return effect::Energy{std::string{*request}, *agent};
    }
    return std::nullopt;
}

// Takes the effect by value so that the handlers can move strings and vectors out of it to the
// owners.
void apply(const Routes& routes, MachinePresence* machine, Effect effect) {
    log::info(routing_log, "realtime: {} frame", label(effect));
    std::visit(text::overloaded{
                   [&](effect::Inbox&) { request_inbox_poll(routes); },
                   [&](effect::PrivateJobs&) { request_inbox_poll(routes); },
                   [&](effect::Decision&) {
                       // The recheck covers all sessions and runs whatever the poll gate answers;
                       // only the poll that follows may be held back.
                       if (routes.recheck_local) routes.recheck_local(true);
                       request_inbox_poll(routes);
                   },
                   [&](effect::Energy& energy) {
                       if (routes.energy_dispatch) routes.energy_dispatch(energy.agent, std::move(energy.request));
                   },
                   [&](effect::Stop& stop) {
                       if (routes.apply_stops) routes.apply_stops(stop.rows);
                   },
                   [&](effect::ClearPark& clear) {
                       if (routes.apply_park_clears) routes.apply_park_clears(clear.rows);
                   },
                   [&](effect::Cancel& cancel) {
                       if (routes.interrupt_requests) routes.interrupt_requests(std::move(cancel.requests));
                   },
                   [&](effect::Wake&) {
                       if (machine != nullptr) machine->kick_now();
                   },
                   [&](effect::Orders&) {
                       // Orders and Wake both just ask for an immediate beat; they differ only in
                       // the logged word.
                       if (machine != nullptr) machine->kick_now();
                   },
                   [&](effect::EngineStep& step) {
                       if (routes.begin_engine_step) routes.begin_engine_step(std::move(step.step));
                   },
               },
               effect);
}

}  // namespace corvane::realtime
