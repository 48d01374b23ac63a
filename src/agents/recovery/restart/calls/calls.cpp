/*
 * Puts one session's id into its own copy of the identity, awaits a single reconcile exchange with
 * it and hands back the receipt or the error unchanged.
 */
#include "agents/recovery/restart/calls/calls.h"

#include <utility>

namespace corvane::agents::recovery::calls {

boost::asio::awaitable<std::expected<recovery_wire::Receipt, recovery_wire::Error>> ask(
    framework::App& app, session::AgentProvenance provenance, recovery_wire::Identity identity, std::string sid,
    recovery_wire::ReconcileAction action) {
    identity.sid = std::move(sid);
    auto answer = co_await recovery_wire::reconcile(app, std::move(provenance), std::move(identity), std::move(action));
    co_return answer;
}

}  // namespace corvane::agents::recovery::calls
