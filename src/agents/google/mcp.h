#pragma once

// The program's MCP client for one run of the Google helper: JSON-RPC 2.0,
// one message per line, one request outstanding at a time. It answers the
// helper's own requests while it waits and turns tool results into text or
// a failure word. It never logs, retries or restarts the helper.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/connection/process/process.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::google {

using Json = nlohmann::ordered_json;

// Every failure of a request is one of these; the wire word is the
// enumerator's name.
enum class McpFailure { sign_in_failed, sign_in_timeout };
[[nodiscard]] std::string_view to_message(McpFailure failure);

inline constexpr std::chrono::seconds handshake_deadline{60};
// A person's Google sign-in: the profile call waits for it to be done.
inline constexpr std::chrono::seconds sign_in_deadline{360};
inline constexpr std::chrono::seconds calendar_deadline{60};

struct SignInBudgets {
    std::chrono::nanoseconds handshake = handshake_deadline;
    std::chrono::nanoseconds profile = sign_in_deadline;
    std::chrono::nanoseconds calendar = calendar_deadline;
};
// The longest line the helper may write, line feed not counted; a longer
// one fails the request, so a runaway helper cannot fill memory.
inline constexpr std::size_t max_helper_line_bytes = std::size_t{64} << 20;

// The helper's standard output as the client reads it.
class McpReader {
public:
    virtual ~McpReader() = default;
    // What is there now, without waiting: the bytes read (0 at the end of
    // the output), none when nothing is there yet, or the error's text.
    [[nodiscard]] virtual std::expected<std::optional<std::size_t>, std::string> read_now(std::span<char> buffer) = 0;
    // Waits until read_now would not answer none. Cancellable; a cancelled
    // wait has taken nothing, so no byte is lost to a deadline.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> readable() = 0;
};

// The helper's standard input.
class McpWriter {
public:
    virtual ~McpWriter() = default;
    // Some of `bytes`: how many were taken, or the error's text.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> write_some(
        std::string_view bytes) = 0;
};

// Ends over pipes: the read end of the helper's standard output and the
// write end of its standard input. Dropping either closes its pipe.
[[nodiscard]] std::unique_ptr<McpReader> pipe_reader(process::UniqueFd output);
[[nodiscard]] std::unique_ptr<McpWriter> pipe_writer(process::UniqueFd input);

// Use it from one task, one call after another: `handshake` first and once,
// then any number of `request` or `call_tool`. Dropping it closes the
// helper's standard input. Deadlines run on `clock`, which outlives it; a
// line of the helper's longer than `line_limit` fails its request.
class Mcp {
public:
    Mcp(std::unique_ptr<McpReader> reader, std::unique_ptr<McpWriter> writer, rt::Clock& clock,
        std::size_t line_limit = max_helper_line_bytes);
    // Over a helper's pipes: its standard output and its standard input.
    Mcp(process::UniqueFd output, process::UniqueFd input, rt::Clock& clock,
        std::size_t line_limit = max_helper_line_bytes);
    Mcp(Mcp&& other) noexcept;
    Mcp& operator=(Mcp&& other) noexcept;
    ~Mcp();

    // Writes the message as one compact line.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, McpFailure>> send(Json message);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, McpFailure>> notify(std::string_view method);
    // Sends the request under the next id (ids start at 1; a failed request
    // uses up its id too) and reads until its reply: the reply's "result".
    // The deadline starts once the request is written and covers the whole
    // wait; after a time-out the client stays usable and the late
    // reply is skipped when it comes.
    [[nodiscard]] boost::asio::awaitable<std::expected<Json, McpFailure>> request(
        std::string_view method, Json params, std::chrono::nanoseconds deadline);
    // "initialize" announcing `version`, then "notifications/initialized".
    [[nodiscard]] boost::asio::awaitable<std::expected<void, McpFailure>> handshake(
        std::string version, std::chrono::nanoseconds deadline = handshake_deadline);
    // "tools/call" of `name` with no arguments: the tool's text.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, McpFailure>> call_tool(
        std::string name, std::chrono::nanoseconds deadline);
    // The sign-in run of a fresh account copy: the handshake, "people_getMe"
    // (answered once the person has signed in), then "calendar_list" when
    // the profile holds no address. The address, empty when neither gives
    // one; a failing calendar call is no failure.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, McpFailure>> sign_in(
        std::string version, SignInBudgets budgets = {});

private:
    struct Lines;

    // The next line of the helper's output by `deadline`.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, McpFailure>> next_line(
        std::chrono::steady_clock::time_point deadline);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, McpFailure>> write_line(std::string line);

    std::unique_ptr<McpReader> reader_;
    std::unique_ptr<McpWriter> writer_;
    rt::Clock* clock_;
    std::unique_ptr<Lines> lines_;
    std::uint64_t next_id_ = 1;
};

// The text of a tool result's first "text" item; none when it has none, or
// when that item's "text" is not a string.
[[nodiscard]] std::optional<std::string> tool_text(const Json& result);
// The failure of a tool text that is a JSON object with "error"; none for
// any other text.
[[nodiscard]] std::optional<McpFailure> failure_of(std::string_view text);

}  // namespace corvane::agents::google
