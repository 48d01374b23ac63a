/*
 * Checks the two halves of realtime handling: route turns a JSON frame into at most one Effect,
 * and apply carries an Effect out through the callbacks in Routes. The routing tests build frames
 * with small helpers, pass them to route with a context and reader callbacks, and compare the
 * label or payload of the result. The apply tests skip routing, construct effects directly, and
 * compare the recorded calls, the machine's kick flag and the log line. A separate table covers
 * the step id parser whose format engine step frames depend on.
 */
#include "realtime/routing.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/connection/engine_step/step_id/step_id.h"
#include "machine/state.h"
#include "support/log_capture.h"

namespace corvane::realtime {
namespace {

using Json = json::Value;
using ::testing::ElementsAre;

// Satisfies the request id check for energy frames; the table below shows that "r-1" does not.
constexpr std::string_view uuid = "1b4e28ba-2fa1-11d2-883f-0800200c9a66";
// Exactly 32 hex digits in mixed case. Tests lengthen or shorten it by one character to hit both
// sides of the length limit.
constexpr std::string_view step = "0123456789abcdefABCDEF0123456789";

// The rejected strings isolate one rule each: 31 digits, 33 digits, then two of the right length
// 32 that hold a "g" or a space. A number and a null must yield no id.
TEST(EngineStepId, AcceptsExactlyThirtyTwoHexDigits) {
    struct Case {
        Json value;
        bool accepted;
    };
    const Case cases[] = {
        {Json(step), true},
        {Json("ffffffffffffffffffffffffffffffff"), true},
        {Json(std::string{step}.substr(1)), false},
        {Json(std::string{step} + "0"), false},
        {Json("0123456789abcdef0123456789abcdeg"), false},
        {Json("0123456789abcdef 123456789abcdef"), false},
        {Json(12345), false},
        {Json(nullptr), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto id = agents::engine_step::step_id(c.value);
        EXPECT_EQ(id.has_value(), c.accepted);
        // EXPECT_EQ above does not stop the test, so this guards the dereference when an id is
        // wrongly missing. The comparison also pins that the id comes back unchanged, with its
        // upper and lower case kept.
        if (id) {
            EXPECT_EQ(*id, c.value.get<std::string>());
        }
    }
}

// The owners' readers as the supervisor and inbox would give them: rows of
// `stop` with an "agent" are stops, with a "park" are park clears.
Readers readers() {
    // Builds a reader for one key. Given rows [{agent: 5}, {park: 9}], the "agent" reader returns
    // one row and the "park" reader the other. A missing or non-array "stop", or rows that are not
    // objects, give a count of 0.
    const auto rows_with = [](std::string key) {
        return [key](const Json& data) {
            std::vector<Json> rows;
            if (data.contains("stop") && data["stop"].is_array())
                for (const auto& row : data["stop"])
                    if (row.is_object() && row.contains(key)) rows.push_back(row);
            // Taken before the move below: the rows member is initialized first, so reading
            // rows.size() in the initializer would see a moved-from vector.
            const std::size_t count = rows.size();
            return OwnedRows{.rows = std::move(rows), .count = count};
        };
    };
    return Readers{.parse_stops = rows_with("agent"),
                   .parse_park_clears = rows_with("park"),
                   .parse_cancel_requests = [](const Json& data) {
                       // Keeps positive integers only, so [3, 4] passes whole while [-1] gives an
                       // empty list, which the routing table expects to produce no effect.
                       std::vector<RequestId> ids;
                       if (data.contains("cancel_requests"))
                           for (const auto& id : data["cancel_requests"])
                               if (id.is_number_integer() && id.get<std::int64_t>() > 0) ids.push_back(id.get<std::int64_t>());
                       return ids;
                   }};
}

// The baseline that frames must agree with: machine "m-1", agents 5 and 9, and user 42, which
// matches the default topic "user:42" in frame. Changing a value here means changing the frames
// too.
Ctx context() {
    return Ctx{.machine_uid = "m-1", .declared_agents = {5, 9}, .user_id = 42, .socket_contract = 7};
}

Json frame(Json data, std::string topic = "user:42") {
    return Json{{"type", "message"}, {"topic", std::move(topic)}, {"data", std::move(data)}};
}

// Builds the payload that goes under "data" in a frame. Entries of extra are written after the
// kind, so a "kind" key in extra would replace it.
Json data(std::string_view kind, Json extra = Json::object()) {
    Json out{{"kind", kind}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

// Each rejected row spoils one condition of a frame that would otherwise route, so a failure
// points at a single check. An empty label means that no effect is expected.
TEST(Route, ChecksTheFrameThenTheKind) {
    const Ctx base = context();
    Ctx no_machine = base;
    // Paired with a frame whose machine_uid is also empty: two equal empty strings must not count
    // as a match. Private jobs still route with this context, as they are addressed by user topic
    // alone.
    no_machine.machine_uid.clear();
    Ctx no_contract = base;
    // Zero stands for having no contract. Decision and request frames are then dropped, while
    // energy frames still route.
    no_contract.socket_contract = 0;
    Ctx no_user = base;
    // Used with topic "user:0", so the topic agrees with the context and only the zero user id can
    // cause the rejection.
    no_user.user_id = 0;
    const Json here{{"machine_uid", "m-1"}};
    const Json elsewhere{{"machine_uid", "m-2"}};

    struct Case {
        std::string name;
        Json frame;
        Ctx ctx;
        // Names the expected effect. For machine_stop it also shows precedence: rows with both an
        // agent and a park give "stop", and only a list without agent rows gives "clear_park".
        std::optional<std::string_view> label;
    };
    const std::vector<Case> cases{
        {"engine step", frame(data("engine_step", {{"machine_uid", "m-1"}, {"step", step}})), base, "engine step"},
        {"engine step, short id", frame(data("engine_step", {{"machine_uid", "m-1"}, {"step", "abc"}})), base, {}},
        {"engine step, other computer", frame(data("engine_step", {{"machine_uid", "m-2"}, {"step", step}})), base, {}},
        {"engine step, no machine uid here", frame(data("engine_step", {{"machine_uid", ""}, {"step", step}})), no_machine, {}},
        {"stop rows", frame(data("machine_stop", {{"machine_uid", "m-1"}, {"stop", {{{"agent", 5}}, {{"park", 9}}}}})), base, "stop"},
        {"park clears only", frame(data("machine_stop", {{"machine_uid", "m-1"}, {"stop", {{{"park", 9}}}}})), base, "clear_park"},
        {"no usable rows", frame(data("machine_stop", {{"machine_uid", "m-1"}, {"stop", {1, 2}}})), base, {}},
        {"wake", frame(data("machine_wake", here)), base, "wake"},
        {"wake, other computer", frame(data("machine_wake", elsewhere)), base, {}},
        {"orders", frame(data("machine_orders", here)), base, "orders"},
        {"orders without machine uid", frame(data("machine_orders")), base, {}},
        {"cancel", frame(data("machine_cancel_requests", {{"machine_uid", "m-1"}, {"cancel_requests", {3, 4}}})), base, "cancel"},
        {"cancel, no ids", frame(data("machine_cancel_requests", {{"machine_uid", "m-1"}, {"cancel_requests", {-1}}})), base, {}},
        {"private jobs", frame(data("my_agent_jobs_changed")), no_machine, "private jobs"},
        {"decision", frame(data("corvane_persona_agent_action", {{"state", "expired"}, {"agent", 5}})), base, "decision"},
        {"decision, open state", frame(data("corvane_persona_agent_action", {{"state", "pending"}, {"agent", 5}})), base, {}},
        {"decision, undeclared agent", frame(data("corvane_persona_agent_action", {{"state", "approved"}, {"agent", 6}})), base, {}},
        {"decision, no contract", frame(data("corvane_persona_agent_action", {{"state", "approved"}, {"agent", 5}})), no_contract, {}},
        {"request", frame(data("corvane_persona_agent_request", {{"state", "queued"}, {"agent", 9}})), base, "inbox"},
        {"request, no contract", frame(data("corvane_persona_agent_request", {{"state", "queued"}, {"agent", 9}})), no_contract, {}},
        {"request, agent as text", frame(data("corvane_persona_agent_request", {{"state", "steered"}, {"agent", "9"}})), base, {}},
        {"request, state not text", frame(data("corvane_persona_agent_request", {{"state", 1}, {"agent", 9}})), base, {}},
        {"energy without contract", frame(data("persona_agent_energy_requested", {{"request", uuid}, {"agent", 5}})), no_contract, "energy"},
        {"energy, request not a uuid", frame(data("persona_agent_energy_requested", {{"request", "r-1"}, {"agent", 5}})), base, {}},
        {"energy, undeclared agent", frame(data("persona_agent_energy_requested", {{"request", uuid}, {"agent", 0}})), base, {}},
        {"another user's topic", frame(data("my_agent_jobs_changed"), "user:43"), base, {}},
        {"topic with a suffix", frame(data("my_agent_jobs_changed"), "user:42x"), base, {}},
        {"no user", frame(data("my_agent_jobs_changed"), "user:0"), no_user, {}},
        {"another type", Json{{"type", "notice"}, {"topic", "user:42"}, {"data", data("my_agent_jobs_changed")}}, base, {}},
        {"no data", Json{{"type", "message"}, {"topic", "user:42"}}, base, {}},
        {"kind not text", frame(Json{{"kind", 7}}), base, {}},
        {"data not an object", frame(Json::array()), base, {}},
        {"unknown kind", frame(data("machine_reboot", here)), base, {}},
    };
    const Readers owners = readers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routed = route(c.frame, c.ctx, owners);
        // A fatal assertion, because the body below dereferences c.label after testing only
        // routed. A mismatch therefore ends the whole table, not just this row.
        ASSERT_EQ(routed.has_value(), c.label.has_value());
        if (routed) {
            EXPECT_EQ(label(*routed), *c.label);
        }
    }
}

// Checks the payload inside each effect, where the table above compares labels only. std::get
// throws if route chose a different alternative, which fails the test.
TEST(Route, CarriesWhatTheOwnerNeeds) {
    const Readers owners = readers();
    // Dereferences without a check, so it may only be given data that routes under context().
    const auto routed = [&](Json d) { return *route(frame(std::move(d)), context(), owners); };

    EXPECT_EQ(std::get<effect::EngineStep>(routed(data("engine_step", {{"machine_uid", "m-1"}, {"step", step}}))).step, step);
    const auto energy = std::get<effect::Energy>(routed(data("persona_agent_energy_requested", {{"request", uuid}, {"agent", 9}})));
    EXPECT_EQ(energy.request, uuid);
    EXPECT_EQ(energy.agent, 9);
    EXPECT_EQ(std::get<effect::Decision>(routed(data("corvane_persona_agent_action", {{"state", "refused"}, {"agent", 5}}))).agent, 5);
    EXPECT_EQ(std::get<effect::Inbox>(routed(data("corvane_persona_agent_request", {{"state", "steered"}, {"agent", 9}}))).agent, 9);
    EXPECT_THAT(std::get<effect::Cancel>(routed(data("machine_cancel_requests", {{"machine_uid", "m-1"}, {"cancel_requests", {3, 4}}}))).requests,
                ElementsAre(3, 4));
    const auto stop = std::get<effect::Stop>(routed(data("machine_stop", {{"machine_uid", "m-1"}, {"stop", {{{"agent", 5}}, {{"park", 9}}}}})));
    // Two rows go in but one is counted: the park row is not carried along with the stop.
    EXPECT_EQ(stop.rows.count, 1u);
    // The rows travel type-erased, so the cast must name the exact type that readers() stored,
    // std::vector<Json>; any other type throws.
    EXPECT_EQ(std::any_cast<std::vector<Json>>(stop.rows.rows), (std::vector<Json>{{{"agent", 5}}}));
}

// Both frames meet the machine and topic conditions of context(), so the empty callbacks in
// Readers{} are what leaves them without an effect. An unset reader must be tolerated rather than
// called.
TEST(Route, WithoutTheOwnersReadersRowKindsRouteNowhere) {
    const Json stop = frame(data("machine_stop", {{"machine_uid", "m-1"}, {"stop", {{{"agent", 5}}}}}));
    const Json cancel = frame(data("machine_cancel_requests", {{"machine_uid", "m-1"}, {"cancel_requests", {3}}}));
    EXPECT_FALSE(route(stop, context(), Readers{}));
    EXPECT_FALSE(route(cancel, context(), Readers{}));
}

// Every entry point records its call.
struct Owners {
    // One list shared by all callbacks, so comparing it checks the order of calls across owners as
    // well as their arguments.
    std::vector<std::string> calls;
    // The answer the request poll gate gives; a closed gate is still recorded as asked.
    bool gate_open = true;

    // The callbacks capture this, so the returned Routes must not be used after this object is
    // destroyed or moved. Readers and declared agents stay empty because apply receives effects
    // that are already routed.
    Routes routes() {
        return Routes{
            .readers = {},
            .declared_agents = {},
            .request_poll_gate =
                [this] {
                    calls.push_back(fmt::format("gate -> {}", gate_open));
                    return gate_open;
                },
            .start_poll = [this] { calls.push_back("poll"); },
            .recheck_local = [this](bool all) { calls.push_back(fmt::format("recheck {}", all)); },
            .energy_dispatch = [this](AgentId agent, std::string request) {
                calls.push_back(fmt::format("energy {} {}", agent, request));
            },
            .apply_stops = [this](const OwnedRows& rows) {
                // The tests store a plain int as the rows, which works only if apply hands them
                // over without looking inside. The cast throws for any other type.
                calls.push_back(fmt::format("stops {}", std::any_cast<int>(rows.rows)));
            },
            .apply_park_clears = [this](const OwnedRows& rows) {
                calls.push_back(fmt::format("park clears {}", std::any_cast<int>(rows.rows)));
            },
            .interrupt_requests = [this](std::vector<RequestId> ids) {
                calls.push_back(fmt::format("interrupt {}", fmt::join(ids, ",")));
            },
            .begin_engine_step = [this](std::string id) { calls.push_back("step " + id); },
        };
    }
};

// Inbox, private jobs and decision ask the gate before polling, and a closed gate stops the poll.
// A decision rechecks first, whatever the gate says: closed, it records "recheck true" and "gate
// -> false". Energy, stops, park clears, cancels and engine steps reach their owner without asking
// the gate.
TEST(Apply, EachEffectReachesItsOwner) {
    auto& logs = support::LogCapture::install();
    struct Case {
        Effect effect;
        bool gate_open;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {effect::Inbox{5}, true, {"gate -> true", "poll"}},
        {effect::Inbox{5}, false, {"gate -> false"}},
        {effect::PrivateJobs{}, true, {"gate -> true", "poll"}},
        {effect::Decision{5}, true, {"recheck true", "gate -> true", "poll"}},
        {effect::Decision{5}, false, {"recheck true", "gate -> false"}},
        {effect::Energy{std::string{uuid}, 9}, true, {fmt::format("energy 9 {}", uuid)}},
        {effect::Stop{OwnedRows{.rows = 2, .count = 2}}, true, {"stops 2"}},
        {effect::ClearPark{OwnedRows{.rows = 1, .count = 1}}, true, {"park clears 1"}},
        {effect::Cancel{{3, 4}}, true, {"interrupt 3,4"}},
        {effect::EngineStep{std::string{step}}, true, {fmt::format("step {}", step)}},
        {effect::Wake{}, true, {}},
        {effect::Orders{}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(label(c.effect));
        // A new recorder and machine for each case, so no call or kick carries over from the one
        // before.
        Owners owners{.calls = {}, .gate_open = c.gate_open};
        machine::MachineState machine;
        // Drops earlier messages so that the comparison below sees only what this apply logs.
        logs.clear();
        apply(owners.routes(), &machine, c.effect);
        EXPECT_EQ(owners.calls, c.calls);
        // Wake and orders call no owner; their whole result is the kick on the machine. The other
        // effects must leave it unset.
        const bool beats = std::holds_alternative<effect::Wake>(c.effect) || std::holds_alternative<effect::Orders>(c.effect);
        EXPECT_EQ(machine.take_kick_now(), beats);
        // Exactly one line is expected for each effect, even when the gate is closed: an inbox
        // effect logs "realtime: inbox frame" either way.
        EXPECT_EQ(logs.take_messages(), std::vector<std::string>{fmt::format("realtime: {} frame", label(c.effect))});
    }
}

// Covers the same ten effect kinds as the table above. Nothing is asserted; the test passes when
// no apply call throws or crashes.
TEST(Apply, UnconnectedOwnersDoNothing) {
    const std::vector<Effect> effects{effect::Inbox{1},  effect::Decision{1}, effect::Energy{"r", 1}, effect::Stop{},
                                      effect::ClearPark{}, effect::Cancel{{1}}, effect::Wake{},        effect::Orders{},
                                      effect::PrivateJobs{}, effect::EngineStep{"s"}};
    // Every callback is unset and the machine is null, which matters most for wake and orders,
    // since they act on the machine.
    for (const auto& e : effects) apply(Routes{}, nullptr, e);
}

}  // namespace
}  // namespace corvane::realtime
