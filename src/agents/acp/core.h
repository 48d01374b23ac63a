#pragma once

// Inside the client: the state behind a connection's handle (request ids,
// response hooks, the outgoing queue, the gate), the line splitter and the
// dispatcher of incoming lines. Used by the connection and the benchmark.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/acp/acp.h"
#include "rt/channel.h"
#include "rt/mutex.h"

namespace corvane::agents::acp {

struct Core : std::enable_shared_from_this<Core> {
    // Runs on the dispatcher with the response (or the adapter's error).
    // Dropped without being run when the connection ends first.
    using Hook = std::move_only_function<void(std::expected<Json, ProtocolError>)>;

    explicit Core(LineObserver line_observer) : observer{std::move(line_observer)} {}

    // The request's id, or none when the connection has ended (the hook is
    // then dropped at once).
    std::optional<std::int64_t> send_request(std::string_view method, const Json& params, Hook hook);
    bool send_notification(std::string_view method, const Json& params);
    bool send_result(const Json& id, const Json& result);
    bool send_error(const Json& id, const ProtocolError& error);
    // Refuses every later send and drops the waiting hooks.
    void end();

    // Handles one incoming line, in line order: handlers and response hooks
    // run here, before the next line.
    void dispatch(std::string_view line, const EventSender& events);

    const LineObserver observer;
    rt::AsyncMutex gate;
    rt::UnboundedChannel<std::string> outgoing;

private:
    bool enqueue(std::string line);
    void dispatch_request(const Json& message, const EventSender& events);
    void dispatch_notification(const Json& message, const EventSender& events);
    void dispatch_response(const Json& message);

    std::mutex mutex_;
    std::int64_t next_id_ = 0;                // guarded by mutex_
    std::map<std::int64_t, Hook> pending_;    // guarded by mutex_
    bool ended_ = false;                      // guarded by mutex_
};

// Splits bytes read in pieces into lines at line feeds; a carriage return
// before the line feed goes.
class LineBuffer {
public:
    // Appends `bytes` and adds every line it completes to `lines`.
    void feed(std::string_view bytes, std::vector<std::string>& lines);
    // What is left after the end of the stream: a last line without its
    // line feed, if any.
    [[nodiscard]] std::string take_rest() { return std::exchange(partial_, {}); }

private:
    std::string partial_;
};

inline constexpr std::size_t read_buffer_size = 8192;

// The text of an error object as JSON-RPC writes it.
[[nodiscard]] Json error_json(const ProtocolError& error);

}  // namespace corvane::agents::acp
