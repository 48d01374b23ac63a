// The permission refresh: for one open permission request of a platform
// agent's request turn, the platform is asked again whether the turn is
// still admitted and whether a person must decide. A turn that runs on its
// own gets the engine's allow-once option; a turn the platform no longer
// knows gets the request refused.

#include <chrono>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "rt/spawn.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

// A new refresh of one request starts at most this often unless asked now.
constexpr std::chrono::seconds refresh_spacing{60};
constexpr std::string_view autonomous = "autonomous_turn";

asio::awaitable<void> refresh_task(std::shared_ptr<Session> session, std::string request_id, PermissionTurn turn) {
    auto asked = session->sink->turn_ack(session->sid, turn.origin, turn.ack_turn);
    auto answer = co_await std::move(asked);
    session->complete_permission_refresh(request_id, turn, answer);
}

}  // namespace

void Session::begin_permission_refresh(const std::shared_ptr<Session>& session, std::string request_id, bool restart,
                                       bool now) {
    if (!session->anchor.is_agent() || session->runtime == nullptr) return;
    const auto at = session->clock->monotonic_now();
    auto turn = session->inner.with([&](Inner& in) -> std::optional<PermissionTurn> {
        auto running = permission_turn(in);
        if (!running) return std::nullopt;
        const bool approves = !in.turn_ack || in.turn_ack->approve_requests;
        const auto found = in.pending_permissions.find(request_id);
        if (found == in.pending_permissions.end()) return std::nullopt;
        auto& pending = found->second;
        if (pending.refreshed || pending.turn != running || (!restart && approves)) return std::nullopt;
        if (!now && pending.refreshed_at && at - *pending.refreshed_at < refresh_spacing) return std::nullopt;
        pending.refreshed = true;
        pending.refreshed_at = at;
        return running;
    });
    if (!turn) return;
    agents::task_group(*session->runtime)
        .spawn("agents: permission refresh", refresh_task(session, std::move(request_id), std::move(*turn)));
}

void Session::complete_permission_refresh(const std::string& request_id, const PermissionTurn& turn,
                                          const std::expected<TurnAck, TurnAckFailure>& answer) {
    struct Outcome {
        PendingPermission request;
        std::optional<std::string> allowed;  // the option chosen; none: refused
        std::string refusal;
    };
    auto outcome = inner.with([&](Inner& in) -> std::optional<Outcome> {
        const auto current = permission_turn(in);
        const auto found = in.pending_permissions.find(request_id);
        // Answered or replaced meanwhile: whoever took it answered it.
        if (found == in.pending_permissions.end() || found->second.turn != turn) return std::nullopt;
        const auto take = [&](std::optional<std::string> allowed, std::string refusal) {
            Outcome out{.request = std::move(found->second), .allowed = std::move(allowed), .refusal = std::move(refusal)};
            in.pending_permissions.erase(found);
            return out;
        };
        if (current != turn) return take(std::nullopt, "the admitted turn is no longer active");
        if (!answer) {
            if (answer.error().refused) return take(std::nullopt, answer.error().message);
            // A later restart may try again.
            found->second.refreshed = false;
            return std::nullopt;
        }
        const auto* request = turn.origin.request();
        if (request == nullptr || answer->request != request->request || answer->turn != turn.ack_turn)
            return take(std::nullopt, "Corvane no longer recognizes this admitted turn");
        in.turn_ack = *answer;
        const bool asks = in.applied_permission && in.applied_permission->preference ==
                                                       permission_preference::PermissionPreference::ask;
        if (answer->approve_requests || asks) {
            found->second.refreshed = false;
            return std::nullopt;
        }
        auto choice = first_allow_once(found->second.options);
        if (!choice) return take(std::nullopt, "the engine did not offer Allow once for this autonomous turn");
        return take(std::move(choice), "");
    });
    if (!outcome) return;
    auto& responder = outcome->request.responder;
    Json line = Json::object();
    line["request_id"] = request_id;
    if (outcome->allowed) {
        // The engine's reply to the answer, and a failed send, change nothing.
        if (responder) responder->respond(Json{{"outcome", {{"outcome", "selected"}, {"optionId", *outcome->allowed}}}});
        line["option_id"] = *outcome->allowed;
        line["auto"] = autonomous;
        journal("answer", std::move(line));
        touch();
    } else {
        if (responder) responder->respond(Json{{"outcome", {{"outcome", "cancelled"}}}});
        line["outcome"] = "refused";
        line["reason"] = outcome->refusal;
        line["auto"] = autonomous;
        journal("answer", std::move(line));
    }
    recompute_state();
    sink->changed(summary());
}

}  // namespace corvane::agents::session
