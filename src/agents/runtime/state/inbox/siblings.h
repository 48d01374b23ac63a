#pragma once

// The inbox's deliverable, which the agents state holds before the inbox
// library that reads it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/signin/local_secrets/tools.h"
#include "agents/supervisor/reasons/reasons.h"

namespace corvane::agents {

namespace session {
struct TurnOrigin;
}

namespace inbox {
inline constexpr std::string_view incomplete_continuation =
    "this recovery continuation is incomplete; update Corvane and retry";

// What a failure notice does to the input the durable queue holds for its
// request, as its caller means it.
enum class Ends : std::uint8_t {
    nothing,   // the request's own turn still answers an input the queue holds
    input,     // the caller takes the input from its turn: it ends with the notice
    returned,  // given back unsent at an update exit
};

// One ask of the platform's inbox for one session.
struct Deliverable {
    std::string sid{};
    std::uint64_t id = 0;
    std::uint64_t ownership_epoch = 0;
    std::optional<std::string> attempt{};
    std::string prompt{};
    std::optional<std::uint64_t> action{};
    std::optional<std::string> recovery_token{};
    std::optional<std::string> recovery_stamp{};
    std::optional<std::uint64_t> steer_fallback{};
    bool critical = false;

    [[nodiscard]] bool is_continuation() const { return recovery_token || recovery_stamp; }
    // The turn's origin, or why an incomplete recovery continuation has
    // none (defined with the inbox's delivery).
    [[nodiscard]] std::expected<session::TurnOrigin, std::string> origin() const;
    friend bool operator==(const Deliverable&, const Deliverable&) = default;
};
}  // namespace inbox

}  // namespace corvane::agents
