#include "agents/session/steering/poll/poll.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "agents/inbox/call/desktop_api.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::steering {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using session::Session;

constexpr std::size_t longest_sid = 64;

bool plain_sid(const std::string& sid) {
    if (sid.empty() || sid.size() > longest_sid) return false;
    return std::ranges::all_of(sid, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool passes(const Delivery& delivery) {
    return delivery.id != 0 && delivery.steer != 0 && delivery.target_request != 0 && delivery.target_turn != 0 &&
           delivery.id != delivery.target_request && plain_sid(delivery.sid) && !delivery.prompt.empty();
}

// The sign-in the poll ran under owns the session and the steer's epoch.
bool owned_under(const Session& session, const auth::AuthContext& context, const Delivery& delivery) {
    const auto& owner = session.provenance;
    return owner && owner->origin == context.api_base && context.user_id && owner->owner == *context.user_id &&
           owner->ownership_epoch == delivery.ownership_epoch;
}

Json claim_body(const std::string& machine_uid, const Delivery& delivery) {
    Json body = Json::object();
    body["machine_uid"] = machine_uid;
    body["sid"] = delivery.sid;
    body["steer"] = delivery.steer;
    body["ownership_epoch"] = delivery.ownership_epoch;
    return body;
}

// One session's deliveries, strictly one after another.
asio::awaitable<void> steer_session(framework::App& app, auth::AuthContext context, std::string machine_uid,
                                    std::shared_ptr<Session> session, std::vector<Delivery> list, Budgets budgets) {
    auto& auth = app.state<auth::AuthState>();
    auto& runtime = app.state<rt::Runtime>();
    const session::Fence fence = [&auth, context, wait = budgets.fence_wait](const std::function<void()>& step) {
        return auth.fenced(context, wait, [&]() -> std::expected<void, std::string> {
            step();
            return {};
        });
    };
    for (auto& delivery : list) {
        auto body = claim_body(machine_uid, delivery);
        // Held through the claim and the request, so no turn is dispatched
        // or settled while the steer goes in.
        auto held = co_await session->conn.lock();
        if (!session->sink->work_enabled()) continue;
        if (session->inner.with([](const session::Inner& in) { return in.queue_hold; })) continue;
        if (!session->quarantine_steering(delivery.id, delivery.steer)) continue;
        auto noted = session->inner.with([](const session::Inner& in) { return session::permission_turn(in); });
        auto confirm = auth.fenced_async(runtime, context, budgets.fence_wait,
                                         []() -> std::expected<void, std::string> { return {}; });
        if (auto current = co_await std::move(confirm); !current) continue;

        auto answer = co_await inbox::post_desktop(app, context, "desktop/agent/steer/claim", std::move(body));
        if (!answer) continue;
        auto claim = read_claim(*answer);
        if (!claim) continue;
        if (!claim->claimed) {
            // Queued again on the platform: the request may run as a prompt.
            if (claim->state == ClaimState::queued) session->release_steering(delivery.id);
            continue;
        }
        // A skipped delivery keeps its hold until the platform re-offers it.
        if (!claim->claim || claim->claim->empty()) continue;
        session::SteerRequest request{.delivery = std::move(delivery),
                                      .claim = std::move(*claim->claim),
                                      .noted = std::move(noted),
                                      .answer_wait = budgets.answer_wait};
        co_await Session::steer_with(session, std::move(held), fence, std::move(request));
    }
}

}  // namespace

std::vector<Delivery> deliveries(const Json& data) {
    std::vector<Delivery> out;
    const auto list = data.is_object() ? data.find("deliverables") : data.end();
    if (list == data.end() || !list->is_array()) return out;
    for (const auto& element : *list) {
        auto delivery = read_delivery(element);
        if (delivery && passes(*delivery)) out.push_back(std::move(*delivery));
    }
    return out;
}

asio::awaitable<void> poll(framework::App& app, auth::AuthContext context, std::string machine_uid, Budgets budgets) {
    const auto query = boost::urls::encode(machine_uid, boost::urls::unreserved_chars);
    auto fetched = co_await inbox::get_desktop(app, context, "desktop/agent/steers?machine_uid=" + query);
    if (!fetched || !app.state<auth::AuthState>().still_current(context)) co_return;

    auto& state = app.state<SessionsState>();
    std::map<std::string, std::pair<std::shared_ptr<Session>, std::vector<Delivery>>> groups;
    for (auto& delivery : deliveries(*fetched)) {
        auto live = state.sessions.with([&](const auto& sessions) -> std::shared_ptr<Session> {
            const auto found = sessions.find(delivery.sid);
            return found == sessions.end() ? nullptr : found->second;
        });
        if (!live || !owned_under(*live, context, delivery) || !live->quarantine_steering(delivery.id, delivery.steer))
            continue;
        auto& group = groups[delivery.sid];
        group.first = std::move(live);
        group.second.push_back(std::move(delivery));
    }
    for (auto& [sid, group] : groups)
        agents::task_group(app.state<rt::Runtime>())
            .spawn("agents: steering",
                   steer_session(app, context, machine_uid, std::move(group.first), std::move(group.second), budgets));
}

}  // namespace corvane::agents::steering
