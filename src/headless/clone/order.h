#pragma once

// The "repo_clone" order: answered at once (a refusal, or a recorded folder
// that already holds the repository) or accepted, its copy made by a task
// of its own, at most two at a time, and answered later through the orders'
// `answer_later`.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "agents/orders/records/records.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Semaphore;
}

namespace corvane::headless::clone {

inline constexpr std::size_t copy_slots = 2;

// The order runs and is answered later.
struct Later {
    friend bool operator==(const Later&, const Later&) = default;
};
using Begun = std::variant<agents::orders::Answer, Later>;

// PERMITS: the copy slots, process-wide, created on first use.
[[nodiscard]] rt::Semaphore& permits();

// Blocking (the reuse search reads folders and a join takes the fence):
// call it off the async workers.
[[nodiscard]] Begun begin(framework::App& app, std::uint64_t order, std::string_view repository,
                          std::optional<std::uint64_t> workspace, bool by_present, auth::AuthContext context);

}  // namespace corvane::headless::clone
