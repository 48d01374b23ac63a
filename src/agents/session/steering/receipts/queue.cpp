#include "agents/session/steering/receipts/queue.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::steering {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view target = "corvane::agents::steering";

Json item_of(std::string_view kind, const std::string& sid, const std::optional<session::AgentProvenance>& source,
             Json fact) {
    Json item = Json::object();
    item["kind"] = std::string{kind};
    item["sid"] = sid;
    item["source"] = source ? session::to_json(*source) : Json(nullptr);
    item["fact"] = std::move(fact);
    return item;
}

asio::awaitable<void> push_and_post(framework::App& app, Json item) {
    auto& state = app.state<AgentsState>();
    auto& replies = app.state<inbox::InboxState>();
    // The outbox saves under its lock: a file write, so off the workers.
    auto push = [&state, &replies, &item] {
        const auto now = session::unix_secs(state.clock());
        return replies.outbox.with([&](outbox::Outbox& box) { return box.push_checked(item, now); });
    };
    auto pushed = co_await rt::blocking(app.state<rt::Runtime>(), std::move(push));
    if (!pushed) {
        log::warn(target, "agents: steering receipt persistence failed");
        co_return;
    }
    co_await inbox::post_entry(app, std::move(item), *pushed);
}

}  // namespace

Json steering_item(const std::string& sid, const std::optional<session::AgentProvenance>& source,
                   const Receipt& receipt) {
    return item_of("steering", sid, source, to_json(receipt));
}

Json context_item(const std::string& sid, const std::optional<session::AgentProvenance>& source,
                  const ContextFact& fact) {
    return item_of("context", sid, source, to_json(fact));
}

void queue_receipt(framework::App& app, std::string sid, std::optional<session::AgentProvenance> source,
                   Receipt receipt) {
    queue(app, steering_item(sid, source, receipt));
}

void queue_context(framework::App& app, std::string sid, std::optional<session::AgentProvenance> source,
                   ContextFact fact) {
    queue(app, context_item(sid, source, fact));
}

void queue(framework::App& app, Json item) {
    agents::task_group(app.state<rt::Runtime>()).spawn("agents: steering receipt", push_and_post(app, std::move(item)));
}

}  // namespace corvane::agents::steering
