#pragma once

// Presence as the pages and the rest of the program meet it: the status
// record that `machine_status` answers and "machine:changed" carries, the
// failure streak of the heartbeat loop, the process-wide back-off every
// platform caller honours, and the kicks that ask for an early beat.
//
// The app-handle forms fetch machine::MachineState, which setup registers
// before anything can call them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/http_client.h"

namespace corvane::framework {
class App;
}

namespace corvane::machine {

class MachineState;

inline constexpr std::string_view changed_event = "machine:changed";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view reconnecting = "reconnecting";

struct MachineStatus {
    std::optional<std::uint64_t> id{};  // null while not registered under the current run
    std::string name{};
    std::string presence{};
    friend bool operator==(const MachineStatus&, const MachineStatus&) = default;
};
// {id, name, presence} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const MachineStatus& status);

// None while no loop runs (the command answers null).
[[nodiscard]] std::optional<MachineStatus> machine_status(const MachineState& state);

// Every platform answer's status and headers; true exactly for HTTP 429,
// which the caller treats as its own request failing.
bool note_status(framework::App& app, int status, const net::ResponseHeaders& headers);
[[nodiscard]] std::optional<std::chrono::nanoseconds> throttled_for(framework::App& app);
// Sleeps on the state's clock while a back-off is in force, re-checking
// after each sleep, so an extension is honoured.
[[nodiscard]] boost::asio::awaitable<void> wait_out_throttle(MachineState& state);

// A platform caller's note of each answer, for parts that take it as a seam.
using StatusNote = std::function<void(int status, const net::ResponseHeaders& headers)>;
[[nodiscard]] StatusNote status_note(framework::App& app);

// Stores the presence; a change goes to every window.
void set_presence(framework::App& app, std::string_view presence);
// The loop's failure streak: the first failure of a streak is logged and
// kept in `last_error`; recovery logs once. Presence changes only while
// `run` is the current generation.
void note_failing(framework::App& app, std::uint64_t run, std::string& last_error, std::string_view message);
void note_healthy(framework::App& app, std::uint64_t run, std::string& last_error);

// An early beat, gathered with other kicks; nothing while the realtime link
// is up under a socket contract.
void kick(framework::App& app);
// A beat without the settle window.
void kick_now(framework::App& app);

}  // namespace corvane::machine
