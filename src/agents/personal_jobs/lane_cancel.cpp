// The private-lane cancel.

#include "agents/personal_jobs/lane_cancel.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/inbox/poll_gate.h"
#include "agents/personal_jobs/calls.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::personal_jobs {

namespace asio = boost::asio;

// The session must belong to the scope signed in now, which its stored proof tells; the proof's
// epoch and revision do not matter here. The receipts are read once, so an attempt recorded after
// that read is not part of this cancel.
asio::awaitable<std::expected<void, std::string>> cancel_lane(framework::App& app, session::SessionSummary summary) {
    using Failed = std::unexpected<std::string>;
    if (!summary.personal_lane) co_return Failed{std::string{not_a_lane}};
    auto now = current(app);
    if (!now) co_return Failed{std::move(now.error())};
    const auto proof = json::read<LaneProof>(*summary.personal_lane);
    if (!proof || proof->scope != now->scope) co_return Failed{std::string{sign_in_changed}};

    auto& runtime = app.state<rt::Runtime>();
    // The references to locals stay valid because the step is awaited before this coroutine goes
    // on.
    auto read = [&app, &now] { return with_store(app, now->scope, [](const Store& store) { return store.receipts(); }); };
    auto receipts = co_await rt::blocking(runtime, std::move(read));
    if (!receipts) co_return Failed{std::move(receipts.error())};

    auto& auth = app.state<auth::AuthState>();
    for (const auto& receipt : *receipts) {
        const Binding& bound = receipt.binding;
        // Of three receipts, one of another session, one with a result and one still open here,
        // only the last is cancelled.
        if (bound.sid != summary.sid || receipt.final_result) continue;
        Json record = Json::object();
        record["action"] = "cancel";
        record["job"] = bound.job;
        record["revision"] = bound.revision;
        // One record to "my-agent/jobs"; a failure of any kind is a failure.
        if (auto posted = co_await post(app, now->scope, "my-agent/jobs", std::move(record)); !posted)
            co_return Failed{std::string{cancel_unconfirmed}};
        // The platform holds the cancel now; the input (its id is the job's)
        // stops under the fence.
        auto interrupt = [&]() -> std::expected<void, std::string> {
            // Finding no live session is a success: the platform already has the cancel and there
            // is no input left to stop. The search ends at the first live match.
            for (const auto& live : sessions(app)) {
                if (live->sid != bound.sid || !session::is_live(live->state())) continue;
                if (auto stopped = live->interrupt_owner_input(bound.job); !stopped)
                    return std::unexpected(std::move(stopped.error()));
                break;
            }
            return {};
        };
        // The lambda refers to this round's receipt, so it has to be awaited before the loop moves
        // on.
        auto stopping = auth.with_context_async(runtime, now->context, std::move(interrupt));
        if (auto stopped = co_await std::move(stopping); !stopped) co_return Failed{std::move(stopped.error())};
    }
    inbox::request_poll(app);
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::agents::personal_jobs
