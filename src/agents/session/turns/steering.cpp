// The session's half of steering: the holds that reserve a request for a
// steer so that its message is not also run as a turn of its own, and the
// target check, request and answer wait of one claimed delivery.

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/session/object/object.h"
#include "agents/session/turns/turns.h"
#include "rt/spawn.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Answer = std::expected<Json, acp::ProtocolError>;

namespace {

// Checks b to g of a claimed delivery, under `inner`: the same session, the
// same owner epoch, the same running request turn, taking work, steerable,
// connected.
bool still_the_target(const Session& session, const Inner& in, const SteerRequest& request) {
    const auto& delivery = request.delivery;
    if (delivery.sid != session.sid) return false;
    if (!session.provenance || session.provenance->ownership_epoch != delivery.ownership_epoch) return false;
    const auto& noted = request.noted;
    const auto* origin = noted ? noted->origin.request() : nullptr;
    if (origin == nullptr || origin->request != delivery.target_request || noted->ack_turn != delivery.target_turn)
        return false;
    if (permission_turn(in) != noted) return false;
    if (in.draining || in.closing) return false;
    if (!steering_of(in.state, session.engine, in.capabilities).supported) return false;
    return in.acp && in.acp_session_id;
}

void hand_receipt(Session& session, const SteerRequest& request, acp::SteeringOutcome outcome, std::string reason) {
    session.sink->steering_receipt(session.summary(), steering::Receipt{.request = request.delivery.id,
                                                                        .steer = request.delivery.steer,
                                                                        .claim = request.claim,
                                                                        .outcome = outcome,
                                                                        .reason = std::move(reason)});
}

}  // namespace

bool Session::quarantine_steering(std::uint64_t request, std::uint64_t steer) {
    return inner.with([&](Inner& in) {
        if (in.settled_steers.contains(steer)) return false;
        // An existing hold keeps the steer it was made with.
        auto& hold = in.steering_holds.try_emplace(request, SteeringHold{.held = {}, .steer = steer}).first->second;
        for (auto& input : take_request(in, request)) hold.held.push_back(std::move(input));
        return true;
    });
}

void Session::release_steering(std::uint64_t request) {
    inner.with([&](Inner& in) {
        const auto found = in.steering_holds.find(request);
        if (found == in.steering_holds.end()) return;
        // The held inputs go with the hold: the platform decided the steer.
        in.settled_steers.insert(found->second.steer);
        in.steering_holds.erase(found);
    });
}

bool Session::reconcile_steering_fallback(std::uint64_t request, std::uint64_t steer,
                                          const std::optional<std::string>& attempt) {
    if (!attempt || attempt->empty()) return false;
    return inner.with([&](Inner& in) {
        const auto found = in.steering_holds.find(request);
        if (found == in.steering_holds.end() || found->second.steer != steer) return false;
        in.settled_steers.insert(steer);
        in.steering_holds.erase(found);
        return true;
    });
}

asio::awaitable<void> Session::steer_with(std::shared_ptr<Session> session, ConnectionSlot::Guard held, Fence fence,
                                          SteerRequest request) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<ConnectionSlot::Guard> connection{std::move(held)};
    const auto blocks = session->prompt_blocks(request.delivery.prompt, {});

    // The fence may wait up to its limit, so it waits on the blocking pool;
    // the session mutex is taken only inside it, for the checks and the send.
    auto check_and_send = [&]() -> std::optional<acp::PendingResponse> {
        std::optional<acp::PendingResponse> sent;
        auto fenced = fence([&] {
            auto pending = session->inner.with([&](const Inner& in) -> std::optional<acp::PendingResponse> {
                if (!still_the_target(*session, in, request)) return std::nullopt;
                return in.acp->send(acp::steering_request(*in.acp_session_id, blocks));
            });
            if (pending) sent.emplace(std::move(*pending));
        });
        if (!fenced) return std::nullopt;
        return sent;
    };
    std::optional<acp::PendingResponse> sent;
    if (session->runtime != nullptr) {
        auto checked = co_await rt::blocking(*session->runtime, std::move(check_and_send));
        if (checked) sent.emplace(std::move(*checked));
    }
    if (!sent) {
        hand_receipt(*session, request, acp::SteeringOutcome::not_injected, "target_unavailable");
        co_return;
    }
    Json requested = Json::object();
    requested["request"] = request.delivery.id;
    requested["steer"] = request.delivery.steer;
    requested["target_request"] = request.delivery.target_request;
    requested["target_turn"] = request.delivery.target_turn;
    session->journal("steering_requested", std::move(requested));

    // The answer is taken only after its wait has won: the race drops a
    // losing branch's result, and an answer coming as the timer fires must
    // stay for the second wait.
    auto first = co_await (sent->ready() || session->clock->sleep(request.answer_wait));
    if (first.index() != 0) {
        hand_receipt(*session, request, acp::SteeringOutcome::uncertain, "delivery_unconfirmed");
        // The wait goes on without the connection lock, so an engine that
        // never answers cannot hold up the turn's end or the session's close;
        // a closed connection answers with its error.
        connection.reset();
    }
    const Answer answer = co_await sent->wait();
    const auto result = acp::steering_outcome(answer);
    Json finished = Json::object();
    finished["request"] = request.delivery.id;
    finished["steer"] = request.delivery.steer;
    finished["outcome"] = std::string{acp::wire_name(result.outcome)};
    session->journal("steering_result", std::move(finished));
    hand_receipt(*session, request, result.outcome, result.reason);
}

}  // namespace corvane::agents::session
