#include "machine/presence.h"

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/clock.h"

namespace corvane::machine {

namespace {

constexpr std::string_view log_target = "corvane::machine";

}  // namespace

nlohmann::ordered_json to_json(const MachineStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = status.id ? nlohmann::ordered_json(*status.id) : nlohmann::ordered_json(nullptr);
    out["name"] = status.name;
    out["presence"] = status.presence;
    return out;
}

std::optional<MachineStatus> machine_status(const MachineState& state) {
    if (!state.running.load()) return std::nullopt;
    auto id = state.current_machine_id();
    auto name = state.name();
    return MachineStatus{.id = id, .name = std::move(name), .presence = state.presence()};
}

bool note_status(framework::App& app, int status, const net::ResponseHeaders& headers) {
    return app.state<MachineState>().note_status(status, headers);
}

std::optional<std::chrono::nanoseconds> throttled_for(framework::App& app) {
    return app.state<MachineState>().throttled_for();
}

boost::asio::awaitable<void> wait_out_throttle(MachineState& state) {
    while (const auto left = state.throttled_for()) co_await state.clock().sleep(*left);
}

StatusNote status_note(framework::App& app) {
    return [&app](int status, const net::ResponseHeaders& headers) { static_cast<void>(note_status(app, status, headers)); };
}

void set_presence(framework::App& app, std::string_view presence) {
    auto& state = app.state<MachineState>();
    if (!state.swap_presence(presence)) return;
    const MachineStatus record{.id = state.current_machine_id(), .name = state.name(), .presence = std::string{presence}};
    app.emit(std::string{changed_event}, to_json(record));
}

void note_failing(framework::App& app, std::uint64_t run, std::string& last_error, std::string_view message) {
    if (last_error.empty()) {
        log::info(log_target, "machine: {}", message);
        last_error = std::string{message};
    }
    if (app.state<MachineState>().generation.load() == run) set_presence(app, reconnecting);
}

void note_healthy(framework::App& app, std::uint64_t run, std::string& last_error) {
    if (!last_error.empty()) {
        last_error.clear();
        log::info(log_target, "machine: heartbeat recovered");
    }
    if (app.state<MachineState>().generation.load() == run) set_presence(app, connected);
}

void kick(framework::App& app) {
    auto& state = app.state<MachineState>();
    if (state.socket_contract() != 0 && !state.link()) return;
    state.wake();
}

void kick_now(framework::App& app) { app.state<MachineState>().kick_now(); }

}  // namespace corvane::machine
