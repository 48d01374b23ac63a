#pragma once

// The broker-client role of the executable: an engine's tool configuration
// runs this program with `--mcp-broker <socket>`, and then nothing of the
// desktop program starts, not even the log. The client connects, presents
// the handle from MY_CORVANE_MCP_HANDLE and then copies lines between its
// standard input and output and the broker, on two threads.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace corvane::agents::broker {

inline constexpr std::string_view broker_flag = "--mcp-broker";
inline constexpr std::string_view handle_variable = "MY_CORVANE_MCP_HANDLE";
inline constexpr int bad_socket_path_status = 2;
inline constexpr int handshake_failed_status = 2;

struct BrokerLaunch {
    enum class Kind { not_broker, bad_socket_path, broker };
    Kind kind = Kind::not_broker;
    std::string socket_path{};  // only for broker
};

// `args` excludes the program name. The argument after the first
// `--mcp-broker` is the socket path; missing, empty, or longer than one
// character and starting with "--" makes it unusable.
[[nodiscard]] BrokerLaunch read_broker_launch(std::span<const std::string> args);

// {"v":1,"handle":<the handle as a JSON string>} and a newline.
[[nodiscard]] std::string hello_line(std::string_view handle);
// A positive acknowledgement: `v` the unsigned 1 and `ok` the boolean true.
[[nodiscard]] bool ack_ok(std::string_view line);

// Connects, says hello and relays; 2 when the handshake fails (one line on
// standard error says why), 0 once the relay ended. Ends the process itself
// when standard input ends.
[[nodiscard]] int run_broker(const std::string& socket_path, const std::string& handle,
                             std::chrono::milliseconds handshake = std::chrono::seconds(10));

// Returns at once unless this process was started as the broker client;
// then it runs the client and ends the process with its status.
void take_over_if_broker();

}  // namespace corvane::agents::broker
