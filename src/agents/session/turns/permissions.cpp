// The engine's permission requests: answered at once when no person needs
// to decide, otherwise kept open until the person's answer, a cancel, the
// turn's end or the session's end. Every request is answered exactly once:
// whoever removes it from `pending_permissions` (under `inner`) answers it.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/google/boundary/boundary.h"
#include "agents/session/object/object.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

Json selected(const std::string& option_id) {
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", option_id}}}};
}
Json cancelled() { return Json{{"outcome", {{"outcome", "cancelled"}}}}; }

// Reads the options leniently: a missing or non-array "options" gives an empty list, and elements
// that are not objects are skipped. With an empty list no automatic allow can be chosen, and
// answer_permission turns down every option id.
std::vector<PermissionOption> options_of(const Json& params) {
    std::vector<PermissionOption> out;
    const auto options = params.find("options");
    if (options == params.end() || !options->is_array()) return out;
    for (const auto& option : *options) {
        if (!option.is_object()) continue;
        const auto id = option.find("optionId");
        const auto kind = option.find("kind");
        PermissionOption entry;
        // An id that is not a string is kept as its JSON text, so the number 3 becomes "3". That
        // text is what answer_permission compares with and what goes back to the engine.
        if (id != option.end()) entry.id = id->is_string() ? id->get<std::string>() : id->dump();
        if (kind != option.end() && kind->is_string())
            entry.kind = permission_kind_words.from_word(kind->get_ref<const std::string&>());
        out.push_back(std::move(entry));
    }
    return out;
}

// The engine's own order decides: of two options of the same kind, the earlier one wins.
std::optional<std::string> first_of_kind(const std::vector<PermissionOption>& options, PermissionOption::Kind kind) {
    for (const auto& option : options)
        if (option.kind == kind) return option.id;
    return std::nullopt;
}

Json member_or_null(const Json& params, const char* key) {
    const auto found = params.find(key);
    return found == params.end() ? Json(nullptr) : *found;
}

// {"request_id", "tool_call", "options"} of a "permission" line.
Json permission_line(const std::string& id, const Json& params) {
    Json line = Json::object();
    line["request_id"] = id;
    line["tool_call"] = member_or_null(params, "toolCall");
    line["options"] = member_or_null(params, "options");
    return line;
}

// A turn already ending does not count as live, although receive_permission still keeps requests
// that arrive then. Such a request is stored without a turn, so no refresh is started for it.
bool live_turn(const Inner& in) { return !is_final(in.state) && in.busy && !in.cancelling && !in.turn_ending; }

}  // namespace

std::optional<std::string> first_allow_once(const std::vector<PermissionOption>& options) {
    return first_of_kind(options, PermissionOption::Kind::allow_once);
}

// Names the platform turn a request belongs to, so that a later refresh can compare it with the
// turn running by then. There is none for an origin that is not a request, or before an
// acknowledgement exists.
std::optional<PermissionTurn> permission_turn(const Inner& in) {
    if (!live_turn(in) || !in.turn_ack || !in.turn_origin) return std::nullopt;
    const auto* request = in.turn_origin->request();
    // The stored acknowledgement counts only for the request it names; one for request 7 gives no
    // turn while request 8 is running.
    if (request == nullptr || request->request != in.turn_ack->request) return std::nullopt;
    return PermissionTurn{.origin = *in.turn_origin, .turn = in.turn_no, .ack_turn = in.turn_ack->turn};
}

// Decides in a fixed order: work switched off, then the helper boundary, then brokered tools, and
// only then a request kept open. The first three answer at once and return, so nothing they settle
// enters `pending_permissions`.
void Session::receive_permission(const std::shared_ptr<Session>& session, acp::Permission request) {
    session->touch();
    const auto now = session->clock->monotonic_now();
    session->inner.with([&](Inner& in) {
        // An engine that asks permission is not quiet.
        in.absorb.quiet_since.reset();
        in.count_engine_update(now);
        in.own_turn_step = false;
    });
    if (!session->sink->work_enabled()) {
        request.responder.respond(cancelled());
        return;
    }
    const Json& params = *request.params;
    const Json tool_call = member_or_null(params, "toolCall");
    const auto options = options_of(params);
    const auto engine = session->engine;

    // A session with a helper boundary never leaves a request open: each path through this block
    // answers, journals the request and its answer, and returns.
    if (session->helper_boundary) {
        std::optional<std::string> tool;
        const Json::json_pointer where{"/_meta/claudeCode/toolName"};
        if (tool_call.contains(where) && tool_call.at(where).is_string()) tool = tool_call.at(where).get<std::string>();
        const auto server = attributed_server(engine, tool_call);
        // The first failing check gives the journalled reason. The words are string literals, so
        // the views stay valid after the lock is released.
        const auto refusal = session->inner.with([&](const Inner& in) -> std::optional<std::string_view> {
            if (!live_turn(in)) return "no_live_turn";
            // The init must have been seen in this very turn: one recorded for turn 4 does not
            // cover a request in turn 5.
            if (in.helper_init_turn != in.turn_no) return "no_init_this_turn";
            if (!google::helper_allows(tool, server, *session->helper_boundary)) return "not_allowed";
            return std::nullopt;
        });
        std::optional<std::string_view> why = refusal;
        std::optional<std::string> choice;
        if (!why) {
            choice = first_allow_once(options);
            if (!choice) why = "no_allow_once";
        }
        // A refusal prefers the engine's reject-once option and falls back to the cancelled
        // outcome. If the engine offers only an allow-always option, `why` becomes
        // "no_allow_once", no reject option is found, and the journal gets a null option_id.
        if (why) choice = first_of_kind(options, PermissionOption::Kind::reject_once);
        const std::string_view auto_word = why ? "helper_refused" : "helper";
        // Errors of automatic answers (the connection already gone) change nothing.
        request.responder.respond(choice ? selected(*choice) : cancelled());
        Json line = permission_line(request.id, params);
        line["auto"] = auto_word;
        session->journal("permission", std::move(line));
        Json answer = Json::object();
        answer["request_id"] = request.id;
        answer["option_id"] = choice ? Json(*choice) : Json(nullptr);
        answer["auto"] = auto_word;
        answer["why"] = why ? Json(std::string{*why}) : Json(nullptr);
        session->journal("answer", std::move(answer));
        session->touch();
        return;
    }

    // Three ways to recognise a brokered call, tried in turn: the tool call itself, the tools
    // state, and the calls recorded by id. Each needs a live turn and the Brokered state.
    const bool brokered = session->inner.with([&](const Inner& in) {
        const auto* tools = std::get_if<CorvaneToolsState::Brokered>(&in.corvane_tools.state);
        if (tools == nullptr || !live_turn(in)) return false;
        if (is_brokered_corvane_tool(engine, tool_call, tools->server)) return true;
        if (brokered_call(engine, in.corvane_tools, tool_call)) return true;
        // The pump saw the call itself, where the engine named its server.
        const auto id = tool_call.is_object() ? tool_call.find("toolCallId") : tool_call.end();
        // The object test comes first because `id` may be dereferenced only when it came from a
        // successful find.
        if (!tool_call.is_object() || id == tool_call.end() || !id->is_string()) return false;
        const auto seen = in.brokered_calls.find(id->get<std::string>());
        return seen != in.brokered_calls.end() && seen->second;
    });
    if (brokered) {
        // When the engine offers no allow-once option, the brokered request is not refused; it
        // falls through and is kept open like any other.
        if (const auto choice = first_allow_once(options)) {
            request.responder.respond(selected(*choice));
            Json line = permission_line(request.id, params);
            line["auto"] = "brokered";
            session->journal("permission", std::move(line));
            Json answer = Json::object();
            answer["request_id"] = request.id;
            answer["option_id"] = *choice;
            answer["auto"] = "brokered";
            session->journal("answer", std::move(answer));
            session->touch();
            return;
        }
    }

    bool refresh = false;
    const bool kept = session->inner.with([&](Inner& in) {
        // Checked under the same lock as the insertion below, so a cancel or final state set under
        // `inner` cannot slip in between and leave an open request behind.
        if (is_final(in.state) || !in.busy || in.cancelling) {
            // Queued on the connection; never waits.
            request.responder.respond(cancelled());
            return false;
        }
        auto turn = permission_turn(in);
        // A platform turn that does not leave its requests to the person.
        refresh = turn && in.turn_ack && !in.turn_ack->approve_requests;
        // The responder moves into the entry, so from here only whoever takes the entry out can
        // answer. `params` is merely copied, which keeps the reference used for the journal line
        // below valid. With no refresh time set, the first refresh is not held up by the spacing.
        in.pending_permissions.insert_or_assign(request.id, PendingPermission{.params = request.params,
                                                                              .responder = std::move(request.responder),
                                                                              .turn = std::move(turn),
                                                                              .options = options,
                                                                              .refreshed_at = std::nullopt,
                                                                              .refreshed = false});
        return true;
    });
    if (!kept) return;
    session->journal("permission", permission_line(request.id, params));
    session->recompute_state();
    session->sink->changed(session->summary());
    // Runs after the lock is released, because the refresh takes `inner` itself and looks the
    // entry up again by id. It is not a restart, which passes since approve_requests is false
    // here; the last argument skips the spacing check.
    if (refresh) begin_permission_refresh(session, request.id, false, true);
}

// Validates and removes in one locked step, so of two answers racing for the same request only one
// gets the responder; the other receives "unknown permission request".
std::expected<void, std::string> Session::answer_permission(const std::string& request_id,
                                                            const std::string& option_id) {
    auto taken = inner.with([&](Inner& in) -> std::expected<PendingPermission, std::string> {
        const auto found = in.pending_permissions.find(request_id);
        if (found == in.pending_permissions.end()) return std::unexpected(std::string{"unknown permission request"});
        const auto& options = found->second.options;
        // Checked before the removal: a wrong option id leaves the request open for a later valid
        // answer.
        if (std::none_of(options.begin(), options.end(),
                         [&](const PermissionOption& option) { return option.id == option_id; }))
            return std::unexpected(std::string{"unknown option"});
        auto permission = std::move(found->second);
        in.pending_permissions.erase(found);
        return permission;
    });
    if (!taken) return std::unexpected(std::move(taken.error()));
    // Sent after the lock: the removal above already made this answer the only one.
    const bool sent = taken->responder && taken->responder->respond(selected(option_id));
    // A missing responder counts as a failed send. The entry is already gone by now, so the error
    // is final for this request id, and no answer is journalled.
    if (!sent) {
        const auto error = acp::connection_ended_err("session/request_permission");
        return std::unexpected(fmt::format("answer permission: {}", acp::describe(error)));
    }
    Json answer = Json::object();
    answer["request_id"] = request_id;
    answer["option_id"] = option_id;
    journal("answer", std::move(answer));
    touch();
    recompute_state();
    sink->changed(summary());
    return {};
}

}  // namespace corvane::agents::session
