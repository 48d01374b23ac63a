// The page command that stops what a session is doing: an ordinary session
// cancels itself; a private lane's session is cancelled on the platform job
// by job first, and only then is each job's input interrupted.

#include <utility>

#include "agents/commands/session/frame.h"
#include "agents/personal_jobs/lane_cancel.h"
#include "agents/commands/session/session_commands.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;

asio::awaitable<std::expected<session::SessionSummary, std::string>> agent_session_cancel(framework::App& app,
                                                                                         std::string sid) {
    struct Target {
        std::shared_ptr<session::Session> live;
        std::optional<auth::AuthContext> context;
        session::SessionSummary summary;
    };
    auto& runtime = app.state<rt::Runtime>();
    // The lookups, the fence and the durable receipts block: the pool's work.
    auto prepare = [&app, &sid]() -> std::expected<Target, std::string> {
        auto target = command_target(app, sid);
        if (!target) return std::unexpected(std::move(target.error()));
        if (!target->live->summary().personal_lane) {
            if (auto cancelled = target->live->cancel(); !cancelled) return std::unexpected(std::move(cancelled.error()));
        }
        auto summary = target->live->summary();
        return Target{.live = std::move(target->live), .context = std::move(target->context), .summary = std::move(summary)};
    };
    auto prepared = co_await rt::blocking(runtime, std::move(prepare));
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (prepared->summary.personal_lane) {
        auto cancelled = co_await personal_jobs::cancel_lane(app, prepared->summary);
        if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
    }
    auto respond = [&app, &prepared] { return command_response(app, prepared->context, decorated(app, *prepared->live)); };
    co_return co_await rt::blocking(runtime, std::move(respond));
}

}  // namespace corvane::agents::commands
