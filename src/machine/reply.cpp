/*
 * Turns the JSON data of a heartbeat answer into a BeatReply, then passes that record on step by
 * step. parse_beat reads plain numbers and switches itself through member, whole and flag, and
 * gives lists and richer parts to reader functions, several of them held in Owners. dispatch first
 * updates MachineState, so the new contract and interval are stored before the supervisor is
 * awaited, and then calls each owner function that is set.
 */
#include "machine/reply.h"

#include <algorithm>
#include <string>

#include "auth/state.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "log/log.h"
#include "machine/handout.h"
#include "machine/presence.h"
#include "machine/state.h"

namespace corvane::machine {

// The pointer refers into data, so it must not outlive it. A key whose value is JSON null gives a
// pointer to that null, not nullptr; whole and flag then turn it down by its type.
const json::Value* member(const json::Value& data, std::string_view key) {
    if (!data.is_object()) return nullptr;
    const auto found = data.find(key);
    return found == data.end() ? nullptr : &*found;
}

// The unsigned case comes first because a number above the signed 64-bit maximum would not survive
// a read as int64_t. So 7 gives 7, while -1, 5.0 and "7" give none.
std::optional<std::uint64_t> whole(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

namespace {

constexpr std::string_view reply_log = "corvane::machine";

std::optional<bool> flag(const json::Value* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// R cannot be deduced, so callers name it. An unset reader gives a default R, which for "agents"
// still fills the optional: an array without a reader arrives as a present, default-made value,
// not as none.
template <typename R, typename F>
R read_with(const F& reader, const json::Value& input) {
    if (!reader) return R{};
    return reader(input);
}

}  // namespace

BeatReply parse_beat(const json::Value& data, const Owners& owners) {
    const auto& readers = owners.routes.readers;
    BeatReply reply;
    reply.heartbeat_interval = whole(member(data, "heartbeat_interval"));
    reply.inbox = whole(member(data, "inbox")).value_or(0);
    if (const auto* checks = member(data, "energy_checks"); checks != nullptr && checks->is_array()) {
        // The list is cut before the reader sees it: of 40 checks, the first 32 are copied in
        // their order and the last 8 are dropped unread.
        json::Value offered = json::Value::array();
        for (std::size_t i = 0; i < std::min(checks->size(), most_energy_checks); ++i) offered.push_back((*checks)[i]);
        reply.energy_checks = read_with<std::vector<std::any>>(owners.parse_energy_checks, offered);
    }
    if (const auto* agents = member(data, "agents"); agents != nullptr && agents->is_array())
        reply.agents = read_with<realtime::OwnedRows>(owners.parse_agent_rows, *agents);
    // The array under "stop" opens the way for both readers, and each is given the whole data, not
    // that array. Without it, park clears are not read either.
    if (const auto* stop = member(data, "stop"); stop != nullptr && stop->is_array()) {
        reply.stops = read_with<realtime::OwnedRows>(readers.parse_stops, data);
        reply.park_clears = read_with<realtime::OwnedRows>(readers.parse_park_clears, data);
    }
    reply.cancel_requests = read_with<std::vector<realtime::RequestId>>(readers.parse_cancel_requests, data);
    reply.agents_max = whole(member(data, "agents_max"));
    reply.app_update_requeue = flag(member(data, "app_update_requeue"));
    reply.startup_pending = flag(member(data, "startup_pending"));
    reply.stopped_work = flag(member(data, "stopped_work"));
    // No type check is needed on contract, as member answers none for a value that is no object.
    // Zero stands for no contract in dispatch.
    if (const auto* contract = member(data, "contract"))
        reply.socket_contract = whole(member(*contract, "socket")).value_or(0);
    reply.report = read_with<realtime::OwnedRows>(owners.parse_report_requests, data);
    reply.resources_enforce = flag(member(data, "resources_enforce"));
    reply.orders = agents::orders::parse(data);
    reply.helper_actions = whole(member(data, "helper_actions")).value_or(0);
    reply.inbox_watch = read_with<realtime::OwnedRows>(owners.parse_watch, data);
    reply.managed = headless::managed::parse(data);
    return reply;
}

// A coroutine that takes its arguments by reference: app, last_error, reply and context must stay
// alive until it has finished, because the steps after the supervisor's suspension still read
// reply and context.
boost::asio::awaitable<void> dispatch(framework::App& app, std::uint64_t run, std::string& last_error,
                                      const BeatReply& reply, const auth::AuthContext& context) {
    auto& state = app.state<MachineState>();
    const auto& owners = state.owners();
    // 1, 2, 3.
    note_healthy(app, run, last_error);
    state.set_socket_contract(reply.socket_contract);
    // Clearing the agreed interval with its contract keeps a later contract from picking up an old
    // number during an outage.
    if (reply.socket_contract == 0) state.set_socket_interval(0);
    if (reply.heartbeat_interval) {
        static_cast<void>(state.set_interval(*reply.heartbeat_interval, state.link()));
        // The agreed interval follows the platform's only while the link is reported up, so it
        // freezes in an outage. With 300 agreed and a reply of 60 sent while the link is down, the
        // stored interval becomes 60 and the agreed one stays 300.
        if (reply.socket_contract != 0 && state.socket_reported.load())
            state.set_socket_interval(std::max(*reply.heartbeat_interval, least_interval_secs));
    }
    // 4, 5, 6.
    if (auto* handout = app.try_state<AgentsHandout>()) {
        // An absent ceiling is stored as 0 and does not keep the last one; 200 is stored as 128.
        handout->agents_max.store(std::min(reply.agents_max.value_or(0), most_agents));
        handout->app_update_requeue.store(reply.app_update_requeue.value_or(false));
    }
    if (owners.set_server_words) owners.set_server_words(reply.startup_pending);
    if (owners.stopped_work) owners.stopped_work(reply.stopped_work.value_or(false));
    // 7, 8.
    if (owners.supervisor_on_beat) co_await owners.supervisor_on_beat(reply.agents, reply.stops, reply.park_clears);
    if (owners.swap_remote_enforce) {
        // Absent means on, unlike the other switches here, which fall back to false. The log line
        // is written only when the value handed back differs from the new one.
        const bool enforce = reply.resources_enforce.value_or(true);
        if (owners.swap_remote_enforce(enforce) != enforce)
            log::info(reply_log, "{}", enforce ? "resources: Corvane allows resource protection again"
                                                : "resources: Corvane turned resource protection off");
    }
    // 9 to 13.
    if (owners.routes.interrupt_requests) owners.routes.interrupt_requests(reply.cancel_requests);
    if (owners.dispatch_energy)
        for (const auto& check : reply.energy_checks) owners.dispatch_energy(check);
    if (owners.answer_reports) owners.answer_reports(reply.report);
    if (owners.helper_writes) owners.helper_writes(reply.helper_actions, context);
    if (owners.watch) owners.watch(reply.inbox_watch, context);
    // 14 to 16.
    headless::managed::set(app, reply.managed);
    if (owners.orders) owners.orders(reply.orders, context);
    if (owners.inbox_marker) owners.inbox_marker(reply.inbox);
}

}  // namespace corvane::machine
