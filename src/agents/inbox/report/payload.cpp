// The report's body and the reading of the platform's answer.

#include <algorithm>
#include <string>
#include <variant>

#include "agents/engines/option_readers.h"
#include "agents/inbox/report/report.h"
#include "agents/orders/records/text.h"
#include "agents/session/echo/match/echo.h"
#include "framework/app.h"
#include "machine/state.h"
#include "text/overloaded.h"
#include "text/trim.h"

namespace corvane::agents::report {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t sid_chars = 64;
constexpr std::size_t engine_chars = 64;
constexpr std::size_t profile_chars = 120;
constexpr std::size_t model_chars = 64;
constexpr std::size_t effort_chars = 64;
constexpr std::size_t persona_chars = 40;

std::optional<std::uint64_t> whole(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return orders::count_of(&*found);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

Json steering_json(const session::SteeringCapability& steering) {
    Json out = Json::object();
    out["version"] = steering.version;
    out["supported"] = steering.supported;
    out["reason"] = steering.reason;
    return out;
}

void add_agent_members(Json& body, const session::SessionSummary& summary, std::uint64_t agent) {
    const auto model = session::current_value_of(summary.config_options, "model");
    body["model_reported"] = model.has_value();
    // Assigning keeps the place of a "model" written before.
    if (model) body["model"] = orders::first_chars(*model, model_chars);
    if (const auto option = engines::effort_option_of(summary.config_options))
        if (const auto effort = session::current_value_of(summary.config_options, *option))
            body["effort"] = orders::first_chars(*effort, effort_chars);
    body["agent"] = agent;
    if (summary.recovery_version == 1) body["recovery_version"] = 1;
    body["runtime_selection"] = summary.runtime_selection.value_or(Json(nullptr));
    if (summary.launch_reason) body["launch_reason"] = *summary.launch_reason;
    body["steering"] = steering_json(summary.steering);
    body["ownership_epoch"] = summary.agent_provenance ? summary.agent_provenance->ownership_epoch : 0;
    body["corvane_tools_ready"] = summary.corvane_tools_ready;
}

}  // namespace

std::optional<std::string> exact_identity(std::string_view text, std::size_t most_chars) {
    if (text.empty()) return std::nullopt;
    std::size_t count = 0;
    bool usable = true;
    orders::for_each_char(text, [&](std::string_view, char32_t c) {
        ++count;
        usable = count <= most_chars && !text::is_white_space(c) && !is_control(c) && c != U'/' && c != U'\\';
        return usable;
    });
    if (!usable) return std::nullopt;
    return std::string{text};
}

Json payload_for(std::string_view machine_uid, const session::SessionSummary& summary, bool include_stopped_work) {
    using Anchor = session::SessionAnchor;
    Json body = Json::object();
    body["machine_uid"] = std::string{machine_uid};
    body["sid"] = orders::first_chars(summary.sid, sid_chars);
    body["state"] = std::string{session::wire_word(summary.state)};
    body["engine"] = orders::first_chars(summary.engine, engine_chars);
    const bool exact = exact_identity(summary.engine, engine_chars) && exact_identity(summary.profile, profile_chars);
    body["profile"] = exact ? summary.profile : std::string{};
    if (summary.model) body["model"] = orders::first_chars(*summary.model, model_chars);
    std::visit(text::overloaded{
                   [&](const Anchor::Item& item) { body["item"] = item.id; },
                   [](const Anchor::NewTask&) {},
                   [](const Anchor::Discuss&) {},
                   [&](const Anchor::Persona& persona) {
                       body["persona"] = orders::first_chars(persona.persona, persona_chars);
                   },
                   [&](const Anchor::Agent& agent) { add_agent_members(body, summary, agent.agent); },
               },
               summary.anchor.kind);
    if (summary.invocation) body["invocation"] = *summary.invocation;
    body["stop"] = summary.stop ? session::to_json(*summary.stop) : Json(nullptr);
    if (include_stopped_work && session::is_final(summary.state) && summary.stopped_work)
        body["stopped_work"] = *summary.stopped_work;
    return body;
}

ReportReply parse_reply(const Json& body, const realtime::Readers& readers) {
    static const Json null_data = nullptr;
    const Json* data = &null_data;
    if (body.is_object())
        if (const auto found = body.find("data"); found != body.end()) data = &*found;

    ReportReply reply;
    reply.heartbeat_interval = whole(*data, "heartbeat_interval");
    reply.report_interval = whole(*data, "report_interval").value_or(start_interval_secs);
    if (data->is_object())
        if (const auto contract = data->find("contract"); contract != data->end())
            reply.socket = whole(*contract, "socket").value_or(0);

    if (!data->is_object()) return reply;
    const auto stop = data->find("stop");
    if (stop == data->end() || !stop->is_array()) return reply;
    if (readers.parse_stops) reply.stops = readers.parse_stops(*data);
    if (readers.parse_park_clears) reply.park_clears = readers.parse_park_clears(*data);
    for (const auto& row : *stop) {
        if (!row.is_object()) continue;
        const auto reason = row.find("reason");
        if (reason == row.end() || !reason->is_string() || reason->get_ref<const std::string&>() != "context") continue;
        const auto sid = row.find("sid");
        const auto agent = whole(row, "agent");
        const auto epoch = whole(row, "ownership_epoch");
        if (sid == row.end() || !sid->is_string() || !agent || !epoch) continue;
        reply.context_stops.push_back(
            ContextStop{.sid = sid->get<std::string>(), .agent = *agent, .ownership_epoch = *epoch});
    }
    return reply;
}

AppliedReply apply_reply(framework::App& app, const ReportReply& reply) {
    if (const auto* machine = app.try_state<machine::MachineState>())
        if (const auto& apply_stops = machine->owners().routes.apply_stops; apply_stops && reply.stops.count != 0)
            apply_stops(reply.stops);
    return AppliedReply{
        .heartbeat_interval = reply.socket == 0 ? reply.heartbeat_interval : std::nullopt,
        .report_interval = std::max(reply.report_interval, least_interval_secs),
        .socket = reply.socket,
    };
}

}  // namespace corvane::agents::report
