#pragma once

// The built commands, one list per owning area; each area's handlers live
// in app/commands_<area>.cpp. A table command in no list is answered by the
// not-built handler.

#include <optional>
#include <span>
#include <string_view>

#include "app/commands.h"

namespace corvane::app::commands {

struct Binding {
    std::string_view command;
    Handler handler;
};

[[nodiscard]] std::span<const Binding> auth_bindings();       // auth_*
[[nodiscard]] std::span<const Binding> notify_bindings();     // notify_*
[[nodiscard]] std::span<const Binding> update_bindings();     // update_*, app_info
[[nodiscard]] std::span<const Binding> text_size_bindings();  // text_size
[[nodiscard]] std::span<const Binding> machine_bindings();    // machine_status
[[nodiscard]] std::span<const Binding> popout_bindings();     // open_*_window, browser_view_*
[[nodiscard]] std::span<const Binding> agents_bindings();     // agent_*
[[nodiscard]] std::span<const Binding> session_bindings();    // agent_session_*
[[nodiscard]] std::span<const Binding> start_bindings();      // agent_session_start, agent_session_continue
[[nodiscard]] std::span<const Binding> resources_bindings();  // agent_resources, agent_resources_set_mode
[[nodiscard]] std::span<const Binding> mcp_connections_bindings();  // mcp_connection_install, mcp_connections_list
[[nodiscard]] std::span<const Binding> lanes_bindings();      // my_agent_lanes_*
[[nodiscard]] std::span<const Binding> assistant_bindings();  // assistant_*
[[nodiscard]] std::span<const Binding> browser_bindings();    // agent_browser_*

// The agents' and sign-in states every session command reads; the router
// has checked the runtime.
[[nodiscard]] std::optional<Failure> missing_session_state(framework::App& app, const CommandCall& call);

}  // namespace corvane::app::commands
