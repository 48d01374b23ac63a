#pragma once

// The reconcile exchange: before restart recovery sends, moves or drops an
// input that was in flight when the program stopped, it asks the platform
// what became of the request ("/api/corvane/desktop/agent/reconcile"). A
// receipt is used only when it echoes the question in every checked field;
// anything else counts as unreadable. Nothing is changed locally here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/session/records/session.h"
#include "text/words.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
class AuthState;
}
namespace corvane::machine {
class MachineState;
}
namespace corvane::rt {
class Runtime;
}

namespace corvane::agents::recovery_wire {

using Json = nlohmann::ordered_json;

// The platform request asked about.
struct Identity {
    std::string sid{};  // the session asked from
    std::string attempt{};
    std::uint64_t request = 0;
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    std::uint64_t ownership_epoch = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

struct Status {};
// Never sent here: bind it to `target_sid` as that session's turn `turn`.
struct Unsent {
    std::string target_sid{};
    std::uint64_t turn = 0;
};
struct Uncertain {
    std::uint64_t turn = 0;
};
struct Cancel {
    std::uint64_t turn = 0;
};
using ReconcileAction = std::variant<Status, Unsent, Uncertain, Cancel>;

struct Receipt {
    enum class State : std::uint8_t {
        queued,
        running,
        delivered,
        pending_approval,
        joined,
        failed,
        steered,
        refused,
        expired,
        answered,
        withdrawn,
        over_quota,
    };
    std::uint64_t turn = 0;
    std::uint64_t request = 0;
    std::string attempt{};
    State state = State::queued;
    std::string bound_sid{};
    Json interruption = Json::object();
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

inline constexpr auto receipt_words = text::words<Receipt::State>({
    {Receipt::State::queued, "queued"},
    {Receipt::State::running, "running"},
    {Receipt::State::delivered, "delivered"},
    {Receipt::State::pending_approval, "pending_approval"},
    {Receipt::State::joined, "joined"},
    {Receipt::State::failed, "failed"},
    {Receipt::State::steered, "steered"},
    {Receipt::State::refused, "refused"},
    {Receipt::State::expired, "expired"},
    {Receipt::State::answered, "answered"},
    {Receipt::State::withdrawn, "withdrawn"},
    {Receipt::State::over_quota, "over_quota"},
});

// `status` is meaningful for `refused_status` only.
struct Error {
    std::uint16_t kind = 0;
    std::uint16_t status = 0;
    friend bool operator==(const Error&, const Error&) = default;
};
inline constexpr std::uint16_t refused_status = 0;  // an HTTP status neither good nor temporary
inline constexpr std::uint16_t unreadable = 1;      // no valid receipt for this question
inline constexpr std::uint16_t unreachable = 2;     // not sent (a back-off holds it back too), 408, 429, 5xx, or
                                                    // the token refresh failed
inline constexpr std::uint16_t not_owner = 3;       // signed out, someone else, or the sign-in changed
inline constexpr std::uint16_t invalid_question = 4;

// Not empty, no white space at either end, at most 64 characters.
[[nodiscard]] bool sid(std::string_view text);

[[nodiscard]] std::expected<Json, Error> body(std::string_view machine_uid, const Identity& identity,
                                              const ReconcileAction& action);
// Adds `stop` to a "cancel" body when the word is "owner" or "quit".
void stamp_stop(Json& body, const ReconcileAction& action, const std::optional<std::string>& stop);
[[nodiscard]] std::expected<Receipt, Error> parse(const Json& reply, const Identity& identity,
                                                  const ReconcileAction& action);

[[nodiscard]] bool terminal(const Receipt& receipt);
[[nodiscard]] bool dispatched_or_stopped(const Receipt& receipt);
[[nodiscard]] bool can_dispatch_to(const Receipt& receipt, std::string_view sid);

// What an exchange uses; all outlive it. The question goes with the
// machine's shared client, which notes every answer's status.
struct Platform {
    auth::AuthState& auth;
    machine::MachineState& machine;
    rt::Runtime& runtime;
};

// At most two attempts: one token refresh after a first 401.
[[nodiscard]] boost::asio::awaitable<std::expected<Receipt, Error>> reconcile_stopped(
    Platform platform, session::AgentProvenance provenance, Identity identity, ReconcileAction action,
    std::optional<std::string> stop);
[[nodiscard]] boost::asio::awaitable<std::expected<Receipt, Error>> reconcile_stopped(
    framework::App& app, session::AgentProvenance provenance, Identity identity, ReconcileAction action,
    std::optional<std::string> stop);
[[nodiscard]] boost::asio::awaitable<std::expected<Receipt, Error>> reconcile(framework::App& app,
                                                                            session::AgentProvenance provenance,
                                                                            Identity identity, ReconcileAction action);

}  // namespace corvane::agents::recovery_wire
