/*
 * Derives the resource report from the given capabilities and admission, and writes it and the
 * runner's round detail as ordered JSON. Report::make settles each state and reason up front, so
 * the JSON writer for a report only copies them out. The two writers treat absence differently:
 * the report leaves out the key of an unset reason, while the detail mostly keeps the key and
 * writes null. No state is shared between calls, and keys appear in the order they are assigned.
 */
#include "agents/resources/report.h"

#include <nlohmann/json.hpp>

#include "agents/resources/governor/governor.h"

namespace corvane::agents::resources {

namespace {

using Json = nlohmann::ordered_json;

// Keeps an unknown value apart from a zero one: an unread memory figure is written as null, a
// measured 0 as 0.
template <typename T>
Json or_null(const std::optional<T>& value) {
    // Both branches are wrapped in Json because a number and nullptr have no common type for the
    // conditional.
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Gives each pair of control and level one line, controls in declared order and levels within
// them, so the line order doesn't depend on what the capabilities hold.
Report Report::make(Mode mode, std::string mechanism, const Capabilities& capabilities, bool open,
                    std::uint8_t reason) {
    Report report{.mode = mode, .mechanism = std::move(mechanism)};
    for (const auto control : all_controls)
        for (const auto level : all_levels) {
            ControlReport line{.control = control, .level = level};
            const auto state = capabilities.get(control, level);
            // A pair without an entry must be set explicitly, or the line would keep its default
            // state of off.
            if (!state) {
                line.state = State::Kind::unavailable;
                line.reason = std::string{word(Reason::not_offered_by_os)};
            } else {
                line.state = state->kind;
                // The reason is carried over only for an unavailable state; on any other kind the
                // line's reason stays unset.
                if (state->kind == State::Kind::unavailable) line.reason = std::string{word(state->reason)};
            }
            report.controls.push_back(std::move(line));
        }
    report.admission.open = open;
    // Codes above 3 have no word, so 255, which the runner uses for no reason, leaves the
    // admission reason unset.
    if (const auto text = governor::reason_word(reason)) report.admission.reason = std::string{*text};
    return report;
}

Json to_json(const Report& report) {
    Json out = Json::object();
    out["mode"] = std::string{word(report.mode)};
    out["mechanism"] = report.mechanism;
    Json controls = Json::array();
    for (const auto& line : report.controls) {
        Json one = Json::object();
        one["control"] = std::string{word(line.control)};
        one["level"] = std::string{word(line.level)};
        one["state"] = std::string{word(line.state)};
        if (line.reason) one["reason"] = *line.reason;
        controls.push_back(std::move(one));
    }
    out["controls"] = std::move(controls);
    Json admission = Json::object();
    admission["open"] = report.admission.open;
    if (report.admission.reason) admission["reason"] = *report.admission.reason;
    out["admission"] = std::move(admission);
    return out;
}

Json to_json(const Detail& detail) {
    Json out = Json::object();
    // The pool key is present either way: an object with both figures, or null when there is no
    // pool.
    if (detail.pool) {
        Json pool = Json::object();
        pool["target_bytes"] = detail.pool->target_bytes;
        pool["memory_bytes"] = detail.pool->memory_bytes;
        out["pool"] = std::move(pool);
    } else {
        out["pool"] = nullptr;
    }
    Json counts = Json::object();
    counts["trips"] = detail.counts.trips;
    counts["quarantines"] = detail.counts.quarantines;
    counts["orphans"] = detail.counts.orphans;
    counts["stuck"] = detail.counts.stuck;
    out["counts"] = std::move(counts);
    Json outside = Json::array();
    for (const auto& item : detail.outside_pool) {
        Json one = Json::object();
        one["name"] = item.name;
        one["memory_bytes"] = or_null(item.memory_bytes);
        one["agent"] = or_null(item.agent);
        one["traced"] = item.traced;
        outside.push_back(std::move(one));
    }
    out["outside_pool"] = std::move(outside);
    // Unlike the null fields above, this key is missing when there is no text.
    if (detail.outside_pool_check) out["outside_pool_check"] = *detail.outside_pool_check;
    Json sessions = Json::array();
    for (const auto& row : detail.sessions) {
        Json one = Json::object();
        one["sid"] = row.sid;
        one["agent"] = or_null(row.agent);
        one["memory_bytes"] = or_null(row.memory_bytes);
        one["cpu_percent"] = or_null(row.cpu_percent);
        one["processes"] = or_null(row.processes);
        one["state"] = session_detail_words.to_word(row.state);
        // Written only when true, so a reader must take a missing key as not slowed.
        if (row.slowed) one["slowed"] = true;
        sessions.push_back(std::move(one));
    }
    out["sessions"] = std::move(sessions);
    return out;
}

}  // namespace corvane::agents::resources
