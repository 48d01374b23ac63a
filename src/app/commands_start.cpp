// The pages' commands that start sessions. Apart from the other session
// commands because the start request's own attachment record is not the
// prompt's.

#include <optional>
#include <string>
#include <utility>

#include "agents/commands/launch/entry/start_commands.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "app/bindings.h"
#include "auth/state.h"
#include "framework/app.h"

namespace corvane::app::commands {

namespace {

// Both commands end here: a refused start reaches the page as a Failure holding the command's own
// error, and a started one as its session in JSON.
Answer start_answer(agents::commands::StartResult result) {
    if (!result) return std::unexpected(Failure{std::move(result.error())});
    return agents::session::to_json(*result);
}

// The checks go from the shape of the request to the session state, so a malformed spec is
// reported even when that state is missing too. `call` is taken by value because the coroutine may
// suspend; `app` is a reference and must outlive it.
boost::asio::awaitable<Answer> agent_session_start(framework::App& app, CommandCall call) {
    auto spec = call.required<json::Value>("spec");
    if (!spec) co_return std::unexpected(spec.error());
    // A page sends the request as an object, never in its array form.
    if (auto object = json::ObjectReader::of(*spec, "struct StartRequest"); !object)
        co_return std::unexpected(call.failure("spec", object.error()));
    // The object reader above served only as a test; the request is read from the spec itself.
    auto request = agents::commands::read_start_request(*spec);
    if (!request) co_return std::unexpected(call.failure("spec", request.error()));
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return start_answer(co_await agents::commands::agent_session_start(app, std::move(*request)));
}

boost::asio::awaitable<Answer> agent_session_continue(framework::App& app, CommandCall call) {
    auto sid = call.required<std::string>("sid");
    if (!sid) co_return std::unexpected(sid.error());
    auto profile = call.optional<std::string>("profile");
    if (!profile) co_return std::unexpected(profile.error());
    auto allow_paid_usage = call.optional<bool>("allowPaidUsage");
    if (!allow_paid_usage) co_return std::unexpected(allow_paid_usage.error());
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    // The optionals are handed on as they came, so this layer picks no default for an argument the
    // page left out.
    co_return start_answer(co_await agents::commands::agent_session_continue(app, std::move(*sid), std::move(*profile),
                                                                          *allow_paid_usage));
}

const Binding start_table[] = {
    {"agent_session_continue", {.task = &agent_session_continue}},
    {"agent_session_start", {.task = &agent_session_start}},
};

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const Binding> start_bindings() { return start_table; }

}  // namespace corvane::app::commands
