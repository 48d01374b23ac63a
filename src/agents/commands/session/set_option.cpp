/*
 * Changes one option of a live session in three steps: lookup and sign-in on the blocking pool,
 * the session's own set_option as an awaited task, then the fenced reply on the pool again. It
 * acts on the named session and follows no refresh successor.
 */
#include <utility>

#include "agents/commands/session/frame.h"
#include "agents/commands/session/session_commands.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_session_set_option(
    framework::App& app, std::string sid, std::string config_id, nlohmann::ordered_json value) {
    using Result = std::expected<nlohmann::ordered_json, std::string>;
    auto& runtime = app.state<rt::Runtime>();
    // Holds a shared pointer so that the session outlives the suspensions between the steps.
    struct Found {
        std::shared_ptr<session::Session> live;
        std::optional<auth::AuthContext> context;
    };
    auto found = co_await rt::blocking(runtime, [&app, &sid]() -> std::expected<Found, std::string> {
        auto live = session(app, sid);
        if (!live) return std::unexpected(std::move(live.error()));
        auto context = command_context(app, (*live)->summary());
        if (!context) return std::unexpected(std::move(context.error()));
        return Found{std::move(*live), std::move(*context)};
    });
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto options = co_await found->live->set_option(std::move(config_id), std::move(value));
    if (!options) co_return std::unexpected(std::move(options.error()));
    // The option is already set by now; a refusal from the fence withholds the new list but does
    // not undo the change.
    co_return co_await rt::blocking(runtime, [&app, &found, &options]() -> Result {
        return command_response(app, found->context, std::move(*options));
    });
}

}  // namespace corvane::agents::commands
