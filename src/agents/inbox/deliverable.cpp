#include "agents/inbox/deliver.h"

#include "agents/session/records/session.h"
#include "auth/state.h"

namespace corvane::agents::inbox {

std::expected<session::TurnOrigin, std::string> Deliverable::origin() const {
    session::TurnOrigin::Request request{.request = id, .attempt = attempt, .action = action, .recovery = std::nullopt,
                                         .critical = critical};
    if (is_continuation()) {
        if (!recovery_token || !recovery_stamp || action.value_or(0) == 0 || recovery_token->empty() ||
            recovery_stamp->empty())
            return std::unexpected(std::string{incomplete_continuation});
        request.recovery =
            session::RecoveryIdentity{.action = *action, .token = *recovery_token, .stamp = *recovery_stamp};
    }
    return session::TurnOrigin{.kind = std::move(request)};
}

bool owned_by(const std::optional<session::AgentProvenance>& provenance, const auth::AuthContext& context) {
    return provenance && provenance->origin == context.api_base && context.user_id &&
           provenance->owner == *context.user_id;
}

}  // namespace corvane::agents::inbox
