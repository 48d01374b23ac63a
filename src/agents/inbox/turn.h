#pragma once

// The turn acknowledgement: before a turn of a platform request runs, the
// platform confirms that this computer and session still own the request,
// numbers the turn and may send the message it holds for it. The session
// waits for the answer; nothing of it goes through the outbox.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/session/object/port.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::inbox {

inline constexpr std::string_view owner_turn = "owner turns have no server acknowledgment";
inline constexpr std::string_view slow_down = "Corvane asked this computer to slow down (HTTP 429)";
inline constexpr std::string_view invalid_prompt =
    "Corvane returned an invalid queued message; retry after updating Corvane";
inline constexpr std::string_view incomplete_ack =
    "Corvane returned an incomplete turn acknowledgement; update Corvane and retry";

// {machine_uid, sid, request, attempt?, action?, recovery_token?,
// recovery_stamp?, turn | fresh_prompt}, without the ownership epoch.
[[nodiscard]] nlohmann::ordered_json turn_body(std::string_view machine_uid, std::string_view sid,
                                               const session::TurnOrigin& origin, std::optional<std::uint64_t> turn);
// The platform's answer `data` for request `request`, or a refusal.
[[nodiscard]] std::expected<session::TurnAck, session::TurnAckFailure> parse_turn_ack(const nlohmann::ordered_json& data,
                                                                                      std::uint64_t request);

// Asks the platform to take the turn of `origin` in session `sid`; `turn`
// is the number the session already holds, none for a fresh prompt. A
// refusal is final; an `uncounted` failure (unreachable, back-off, still
// unauthorized) may be asked again without counting.
[[nodiscard]] boost::asio::awaitable<std::expected<session::TurnAck, session::TurnAckFailure>> turn(
    framework::App& app, std::string sid, session::TurnOrigin origin, std::optional<std::uint64_t> turn);

}  // namespace corvane::agents::inbox
