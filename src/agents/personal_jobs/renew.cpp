/*
 * Keeps a dispatched attempt's claim alive with a loop of sleep, checks and one post. Each round
 * reads the current scope, the stored receipt and the live session anew, because they may have
 * changed during the sleep, and returns at the first that no longer fits. Only a round that passes
 * them all posts, and its reply can turn into an interrupt of the session.
 */
#include "agents/personal_jobs/renew.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/personal_jobs/calls.h"
#include "agents/personal_jobs/inputs.h"
#include "agents/personal_jobs/replies.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/personal_jobs/records/store.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::personal_jobs {

namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<void> renew_task(framework::App& app, Scope scope, Binding binding) {
    auto& agents = app.state<AgentsState>();
    auto& runtime = app.state<rt::Runtime>();
    for (;;) {
        co_await agents.clock().sleep(renew_interval);
        if (agents.stopping.load()) co_return;
        const auto now = current(app);
        if (!now || now->scope != scope) co_return;
        // The captured `scope` and `binding` are by-value parameters, so they stay alive in the
        // coroutine frame while the read is awaited.
        auto read = [&app, &scope, &binding] {
            return with_store(app, scope, [&](Store& store) { return store.receipt(binding); });
        };
        const auto receipt = co_await rt::blocking(runtime, std::move(read));
        if (!receipt || receipt->final_result) co_return;
        const auto session = live_session(app, binding.sid);
        if (session == nullptr) co_return;

        Json body = Json::object();
        body["machine_uid"] = scope.machine_uid;
        body["binding"] = to_json(binding);
        body["state"] = session->summary().pending_permissions > 0 ? "waiting_owner" : "running";
        const auto renewed = co_await post(app, scope, "desktop/my-agent/renew", std::move(body));
        // The loop goes on after an interrupt, so a repeated request interrupts again until one of
        // the checks above ends the task.
        if (renewed && cancel_requested(*renewed)) static_cast<void>(session->interrupt_owner_input(binding.job));
    }
}

}  // namespace corvane::agents::personal_jobs
