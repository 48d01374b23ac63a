#pragma once

// Inside the client: the state behind a connection's handle (request ids,
// response hooks, the outgoing queue, the gate), the line splitter and the
// dispatcher of incoming lines. Used by the connection and the benchmark.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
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
    void dispatch_request(Json& message, const EventSender& events);
    void dispatch_notification(Json& message, const EventSender& events);
    void dispatch_response(Json& message);

    std::mutex mutex_;
    std::int64_t next_id_ = 0;                // guarded by mutex_
    std::map<std::int64_t, Hook> pending_;    // guarded by mutex_
    bool ended_ = false;                      // guarded by mutex_
};

// The longest line an adapter may send on its standard output, line feed
// not counted: room for the largest real messages (an image, a long tool
// result) while a runaway adapter cannot fill the program's memory.
inline constexpr std::size_t max_line_bytes = std::size_t{16} << 20;
// The longest standard-error line kept; the rest of a longer one is cut.
inline constexpr std::size_t max_stderr_line_bytes = std::size_t{8} << 10;
// Follows a cut standard-error line.
inline constexpr std::string_view cut_marker = " [\u2026 line cut]";

// What the connection ends with when a line passes max_line_bytes.
[[nodiscard]] std::string overlong_line_message(std::size_t limit);

// Splits bytes read in pieces into lines at line feeds; a carriage return
// before the line feed goes. No line grows past `limit` bytes: a longer one
// either stops the buffer (`refuse`: it takes nothing more) or is kept up to
// the limit and marked with cut_marker (`cut`).
class LineBuffer {
public:
    enum class LongLines : std::uint8_t { refuse, cut };
    explicit LineBuffer(std::size_t limit = max_line_bytes, LongLines long_lines = LongLines::refuse)
        : limit_{limit}, long_lines_{long_lines} {}

    // Appends `bytes` and adds every line it completes to `lines`.
    void feed(std::string_view bytes, std::vector<std::string>& lines);
    // The same without copies: a line lying whole within `bytes` is a view
    // into them, one gathered from earlier reads a view into this buffer.
    // The views hold until the next feed.
    void feed(std::string_view bytes, std::vector<std::string_view>& lines);
    // What is left after the end of the stream: a last line without its
    // line feed, if any.
    [[nodiscard]] std::string take_rest();
    // A line passed the limit in `refuse` mode.
    [[nodiscard]] bool overflowed() const { return overflowed_; }

private:
    std::string finish_line();
    // Calls `whole(view)` for each line within `bytes`, `gathered(string)`
    // for each one that ends a partial line.
    template <typename Whole, typename Gathered>
    void split(std::string_view bytes, Whole&& whole, Gathered&& gathered);

    std::size_t limit_;
    LongLines long_lines_;
    std::string partial_;
    bool cutting_ = false;  // the partial line was cut; its rest is skipped
    bool overflowed_ = false;
    std::deque<std::string> gathered_;  // the lines of the last view feed that span reads
};

inline constexpr std::size_t read_buffer_size = 8192;

// The text of an error object as JSON-RPC writes it.
[[nodiscard]] Json error_json(const ProtocolError& error);

}  // namespace corvane::agents::acp
