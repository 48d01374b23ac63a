/*
 * Builds the turn origin of a deliverable, adding a recovery identity when it is a continuation
 * and refusing one whose identity is incomplete.
 */
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/session/records/session.h"

namespace corvane::agents::inbox {

std::expected<session::TurnOrigin, std::string> Deliverable::origin() const {
    session::TurnOrigin::Request request{.request = id, .attempt = attempt, .action = action, .recovery = std::nullopt,
                                         .critical = critical};
    if (is_continuation()) {
        // A missing action counts as 0 and is refused like it, so the dereferences below are
        // reached only with a nonzero action and a non-empty token and stamp.
        if (!recovery_token || !recovery_stamp || action.value_or(0) == 0 || recovery_token->empty() ||
            recovery_stamp->empty())
            return std::unexpected(std::string{incomplete_continuation});
        request.recovery =
            session::RecoveryIdentity{.action = *action, .token = *recovery_token, .stamp = *recovery_stamp};
    }
    return session::TurnOrigin{.kind = std::move(request)};
}

}  // namespace corvane::agents::inbox
