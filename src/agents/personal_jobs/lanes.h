#pragma once

// The private lanes' shared steps on the application: one store step of a
// scope, whether a poll owes the private-jobs pass, a
// lane's launch permit, and reading a job attempt's binding from the
// platform.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agents/personal_jobs/calls.h"
#include "agents/personal_jobs/records/records.h"
#include "agents/personal_jobs/records/state.h"
#include "agents/personal_jobs/records/store.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents {
class SessionsState;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view binding_missing = "The private job binding is incomplete.";
inline constexpr std::string_view binding_unreadable = "The private job binding is invalid.";

// The private-lane state, and the agents' data folder.
[[nodiscard]] State& state_of(framework::App& app);
[[nodiscard]] const std::filesystem::path& data_dir_of(framework::App& app);

// One step on the scope's store under the store lock. Blocking.
template <typename Step>
auto with_store(framework::App& app, const Scope& scope, Step&& step) -> std::invoke_result_t<Step&, Store&> {
    return state_of(app).with_store(data_dir_of(app), scope, std::forward<Step>(step));
}

// Whether an inbox poll also runs the private-jobs pass: a lane
// configuration was saved for the current scope, or receipts wait. Never
// fails; blocking.
[[nodiscard]] bool should_poll(framework::App& app);

// The handles of every registered session, copied out of the registry.
[[nodiscard]] std::vector<std::shared_ptr<session::Session>> sessions(framework::App& app);

// The proof's lane for one start, unless a permit or a live session of the
// lane holds it.
[[nodiscard]] std::expected<LaunchPermit, std::string> reserve(State& lanes, SessionsState& sessions,
                                                               const LaneProof& proof);

// The attempt a platform reply names, for the lane session `sid`.
[[nodiscard]] Result<Binding> binding_from(const Json& value, std::string_view sid);
// The reply names exactly this attempt, its own "sid" included.
[[nodiscard]] bool matches_reply(const Json& reply, const Binding& binding);

}  // namespace corvane::agents::personal_jobs
