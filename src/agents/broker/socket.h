#pragma once

// The broker socket: where it lives, its one-line hello, and the
// connections that are served by a local tool server or relayed to the
// platform. Only this user's processes are served.

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/broker/registry/registry.h"
#include "agents/broker/transport/platform/socket_path.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::broker {

inline constexpr std::size_t hello_limit = 4096;  // bytes, newline included
inline constexpr std::chrono::seconds hello_deadline{10};
inline constexpr std::string_view hello_accepted = "{\"v\":1,\"ok\":true}\n";
inline constexpr std::string_view hello_refused = "{\"v\":1,\"ok\":false}\n";

// The handle of a valid hello: {"v":1,"handle":"<non-empty>"}.
[[nodiscard]] std::optional<std::string> parse_hello(std::string_view line);

// Whether `replies` hold the successful answer to a tools/list `request`.
[[nodiscard]] bool is_successful_tools_list(std::string_view request, const std::vector<std::string>& replies);

// The listener's generation, binding one first when there is none; none
// when the socket cannot be bound (logged).
std::shared_ptr<ListenerGeneration> ensure_listening(framework::App& app, std::string_view machine_uid);

// Marks the session's platform tools unavailable while `grant` is still
// the registry's current one.
void mark_unavailable_if_current(framework::App& app, const Grant& grant, std::string reason);

}  // namespace corvane::agents::broker
