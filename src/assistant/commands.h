#pragma once

// The assistant's entry points: the nine page commands, summoning, the
// banner click, sign-out and what the notifications read. Each command
// answers "the assistant window is not available in this build" before
// any other check wherever the window is not offered, as in this build.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}
namespace corvane::notify {
struct AssistantPort;  // notify/notify.h
}

namespace corvane::assistant {

inline constexpr std::string_view only_assistant = "only the assistant window can do that";
inline constexpr std::string_view cannot_send_to_itself = "the assistant window cannot send to itself";
inline constexpr std::string_view main_not_open = "the main window is not open";

// The command's JSON answer, or the sentence it refuses with.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

[[nodiscard]] Reply assistant_open(framework::App& app);
[[nodiscard]] Reply assistant_state(framework::App& app);
[[nodiscard]] Reply assistant_set_on_top(framework::App& app, bool on);
[[nodiscard]] Reply assistant_set_wide(framework::App& app, std::string_view caller, bool on);
[[nodiscard]] Reply assistant_set_shortcut(framework::App& app, std::string_view accelerator);
[[nodiscard]] Reply assistant_watch_pointer(framework::App& app, std::string_view caller, bool on);
[[nodiscard]] Reply assistant_send(framework::App& app, std::string_view caller, const nlohmann::ordered_json& reference);
[[nodiscard]] Reply assistant_take_refs(framework::App& app, std::string_view caller);
// Brings the main window forward and hands it the route; waits for the
// GUI thread.
[[nodiscard]] Reply assistant_open_main(framework::App& app, std::string_view caller, std::string_view route);

// Builds the window where it is offered, shows and focuses it.
[[nodiscard]] std::expected<void, std::string> summon(framework::App& app);

// A clicked banner aimed at the assistant: summons it from a task on the
// runtime, then hands the page `event` with the route when there is one.
void open_for_click(framework::App& app, std::string event, std::optional<std::string> route);

// Sign-out: the queued references and deliveries go. Nothing without the state.
void on_signed_out(framework::App& app);

// What the notifications read of the assistant; `available` asks the state
// at each call, so the port may be made before the state is registered.
[[nodiscard]] notify::AssistantPort notify_port(framework::App& app);

}  // namespace corvane::assistant
