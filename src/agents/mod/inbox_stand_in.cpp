// Stand-in bodies of the server inbox calls that the stop paths make; see
// agents/inbox.h.

#include "agents/inbox.h"

#include <nlohmann/json.hpp>

#include "agents/mod/state.h"
#include "agents/session/object.h"
#include "framework/app.h"
#include "rt/spawn.h"

namespace corvane::agents {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

asio::awaitable<void> inbox::failed(framework::App& app, std::string sid, std::string reason, std::uint64_t request,
                                    std::uint64_t ownership_epoch, std::optional<std::string> attempt) {
    static_cast<void>(ownership_epoch);
    auto& state = app.state<AgentsState>();
    // The outbox is saved under its lock: a file write, so off the workers.
    // The job reads the parameters in place: this frame outlives the wait.
    co_await rt::blocking(app.state<rt::Runtime>(), [&state, &sid, &reason, request, &attempt] {
        Json source = nullptr;
        if (auto summary = state.operation_summary(sid); summary && summary->agent_provenance)
            source = session::to_json(*summary->agent_provenance);
        Json item = Json::object();
        item["kind"] = "failed";
        item["sid"] = sid;
        item["source"] = std::move(source);
        item["request"] = request;
        item["reason"] = reason;
        item["attempt"] = attempt ? Json(*attempt) : Json(nullptr);
        const auto now = session::unix_secs(state.clock());
        state.outbox.with([&](outbox::Outbox& box) {
            box.append(std::move(item), now);
            box.saved();
        });
    });
}

asio::awaitable<void> inbox::flush(framework::App& app) {
    auto& state = app.state<AgentsState>();
    auto held = co_await state.flush_lock.lock();
}

}  // namespace corvane::agents
