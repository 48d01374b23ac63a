#pragma once

// The platform's energy checks: how much plan capacity the engine account of
// one of the person's agents has left. A check arrives in the heartbeat
// reply and as a realtime push; both end in `dispatch`, which runs each new
// check once as its own task (agents/capacity/energy/check.h holds its steps).

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}
namespace corvane::machine {
struct Owners;
}

namespace corvane::agents::energy {

// The sources of account capacity (accounts, bindings, workspace account
// lists) change under this counter; the energy checks compare it to notice
// that what they read has changed. Raised by one after every saved change.
extern std::atomic<std::uint64_t> SOURCE_REVISION;

// One element of a heartbeat reply's "energy_checks".
struct Pending {
    std::uint64_t agent = 0;
    std::string request;  // a UUID
    friend bool operator==(const Pending&, const Pending&) = default;
};

// The checks of the reply's "energy_checks" when it is a list: of its first
// 32 elements, those that read as an object {"agent", "request"} or a pair
// [agent, request] with a non-zero agent and a UUID request. Never fails.
[[nodiscard]] std::vector<Pending> parse_pending(const nlohmann::ordered_json& reply);
// The same over the list itself.
[[nodiscard]] std::vector<Pending> parse_pending_list(const nlohmann::ordered_json& checks);

enum class DispatchError : std::uint8_t { invalid, unavailable };
// "invalid Energy check", "Energy check unavailable".
[[nodiscard]] std::string_view to_message(DispatchError error);

// Starts the check as a task unless it runs already or its answer was
// accepted; returns at once. Unavailable while nobody is signed in.
[[nodiscard]] std::expected<void, DispatchError> dispatch(framework::App& app, std::uint64_t agent,
                                                          std::string request);

// Connects the heartbeat's energy reader and entry and the realtime link's
// energy route to `dispatch`, and registers the check ledger.
void connect(framework::App& app, machine::Owners& owners);

}  // namespace corvane::agents::energy
