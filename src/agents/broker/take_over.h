#pragma once

// The broker-client role of the executable: an engine's tool configuration
// runs this program with `--mcp-broker <socket>`, and then nothing of the
// desktop program starts, not even the log.

#include <span>
#include <string>

namespace corvane::agents::broker {

inline constexpr std::string_view broker_flag = "--mcp-broker";
inline constexpr std::string_view handle_variable = "MY_CORVANE_MCP_HANDLE";
inline constexpr int bad_socket_path_status = 2;

struct BrokerLaunch {
    enum class Kind { not_broker, bad_socket_path, broker };
    Kind kind = Kind::not_broker;
    std::string socket_path{};  // only for broker
};

// `args` excludes the program name. The argument after the first
// `--mcp-broker` is the socket path; missing, empty, or longer than one
// character and starting with "--" makes it unusable.
[[nodiscard]] BrokerLaunch read_broker_launch(std::span<const std::string> args);

// Returns at once unless this process was started as the broker client;
// then it runs the client and ends the process with its status.
void take_over_if_broker();

}  // namespace corvane::agents::broker
