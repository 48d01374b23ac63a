/*
 * Speaks line-delimited JSON-RPC with a helper process over two pipes. A call goes down from
 * call_tool or handshake through request and send to write_line, and the answer comes back up
 * through next_line, which gathers raw chunks into whole lines. Request ids, unread lines and the
 * end-of-output mark live in the client and carry over from one call to the next, which is why
 * calls must not overlap. Pipe errors, malformed results and tool errors all end as one of two
 * failure words.
 */
#include "agents/google/mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/core.h"
#include "json/reader.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "text/case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::google {

namespace {

namespace asio = boost::asio;
using McpDescriptor = asio::posix::stream_descriptor;

// F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
std::expected<void, std::string> mcp_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(process::os_error(errno));
    return {};
}

// The pipe is put in non-blocking mode on first use, so that a read or a
// write that would block waits on the reactor instead of a worker.
class McpPipe {
public:
    explicit McpPipe(process::UniqueFd fd) : fd_{std::move(fd)} {}

protected:
    // The descriptor has one owner at a time: fd_ until the first wait, stream_ from then on.
    // Asking fd_ after the handover would give no usable descriptor.
    [[nodiscard]] int fd() { return stream_ ? stream_->native_handle() : fd_.get(); }

    std::expected<void, std::string> prepare() {
        if (prepared_) return {};
        if (!fd_ && !stream_) return std::unexpected(std::string{"no pipe"});
        if (auto set = mcp_nonblocking(fd()); !set) return set;
        prepared_ = true;
        return {};
    }

    asio::awaitable<std::expected<void, std::string>> wait(McpDescriptor::wait_type type) {
        if (auto ready = prepare(); !ready) co_return ready;
        // The stream needs an executor, which is known only inside a running coroutine, so it is
        // built at the first wait. It stays bound to that executor for later waits.
        if (!stream_) {
            auto executor = co_await asio::this_coro::executor;
            stream_.emplace(executor, fd_.release());
        }
        auto [error] = co_await stream_->async_wait(type, asio::as_tuple(asio::use_awaitable));
        if (error) co_return std::unexpected(error.message());
        co_return std::expected<void, std::string>{};
    }

private:
    process::UniqueFd fd_;
    std::optional<McpDescriptor> stream_;
    bool prepared_ = false;
};

class McpPipeReader final : public McpReader, McpPipe {
public:
    explicit McpPipeReader(process::UniqueFd fd) : McpPipe{std::move(fd)} {}

    // Zero bytes and none differ: 0 is the end of the output, while none means that the pipe is
    // open but empty and the caller should await readable.
    std::expected<std::optional<std::size_t>, std::string> read_now(std::span<char> buffer) override {
        if (auto ready = prepare(); !ready) return std::unexpected(ready.error());
        for (;;) {
            const auto got = ::read(fd(), buffer.data(), buffer.size());
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            return std::unexpected(process::os_error(errno));
        }
    }

    asio::awaitable<std::expected<void, std::string>> readable() override {
        co_return co_await wait(McpDescriptor::wait_read);
    }
};

class McpPipeWriter final : public McpWriter, McpPipe {
public:
    explicit McpPipeWriter(process::UniqueFd fd) : McpPipe{std::move(fd)} {}

    asio::awaitable<std::expected<std::size_t, std::string>> write_some(std::string_view bytes) override {
        if (auto ready = prepare(); !ready) co_return std::unexpected(ready.error());
        // Tries the write first and waits only when the pipe is full, then tries again. A short
        // count is returned as it is; the caller sends the remainder.
        for (;;) {
            auto written = process::write_to_pipe(fd(), bytes);
            if (written) co_return *written;
            if (written.error() != EAGAIN && written.error() != EWOULDBLOCK)
                co_return std::unexpected(process::os_error(written.error()));
            if (auto waited = co_await wait(McpDescriptor::wait_write); !waited)
                co_return std::unexpected(waited.error());
        }
    }
};

// Only `text` is lowered, so `lower_word` must already be in lower case. An empty word gives
// false, since its match is an empty range.
bool contains_ignoring_case(std::string_view text, std::string_view lower_word) {
    return !std::ranges::search(text, lower_word, {}, [](char c) { return text::lower(c); }).empty();
}

}  // namespace

std::unique_ptr<McpReader> pipe_reader(process::UniqueFd output) {
    return std::make_unique<McpPipeReader>(std::move(output));
}

std::unique_ptr<McpWriter> pipe_writer(process::UniqueFd input) {
    return std::make_unique<McpPipeWriter>(std::move(input));
}

// Lines read but not yet handed out: one read may bring several.
struct Mcp::Lines {
    explicit Lines(std::size_t line_limit) : buffer{line_limit} {}

    acp::LineBuffer buffer;
    std::deque<std::string> ready;
    // Scratch space for one feed: next_line moves its strings to `ready` and clears it, so that no
    // line is queued twice.
    std::vector<std::string> fed;
    std::array<char, acp::read_buffer_size> chunk{};
    bool ended = false;
};

std::string_view to_message(McpFailure failure) {
    switch (failure) {
        case McpFailure::sign_in_failed: return "sign_in_failed";
        case McpFailure::sign_in_timeout: return "sign_in_timeout";
    }
    return {};
}

// The clock is kept as a pointer, since a reference member would rule out move assignment.
Mcp::Mcp(std::unique_ptr<McpReader> reader, std::unique_ptr<McpWriter> writer, rt::Clock& clock,
         std::size_t line_limit)
    : reader_{std::move(reader)},
      writer_{std::move(writer)},
      clock_{&clock},
      lines_{std::make_unique<Lines>(line_limit)} {}

Mcp::Mcp(process::UniqueFd output, process::UniqueFd input, rt::Clock& clock, std::size_t line_limit)
    : Mcp{pipe_reader(std::move(output)), pipe_writer(std::move(input)), clock, line_limit} {}

// Defaulted here and not in the header because Lines must be a complete type where its unique_ptr
// is destroyed.
Mcp::Mcp(Mcp&& other) noexcept = default;
Mcp& Mcp::operator=(Mcp&& other) noexcept = default;
Mcp::~Mcp() = default;

asio::awaitable<std::expected<std::string, McpFailure>> Mcp::next_line(
    std::chrono::steady_clock::time_point deadline) {
    auto& lines = *lines_;
    for (;;) {
        // Queued lines go out before the end, an overflow or the deadline is looked at, so a reply
        // that has already arrived is still delivered.
        if (!lines.ready.empty()) {
            std::string line = std::move(lines.ready.front());
            lines.ready.pop_front();
            if (!text::valid_utf8(line, {.nul = text::Nul::text}))
                co_return std::unexpected(McpFailure::sign_in_failed);
            co_return line;
        }
        if (lines.ended || lines.buffer.overflowed()) co_return std::unexpected(McpFailure::sign_in_failed);
        // A helper that keeps writing other lines still runs out of time.
        if (clock_->monotonic_now() >= deadline) co_return std::unexpected(McpFailure::sign_in_timeout);
        auto got = reader_->read_now(lines.chunk);
        if (!got) co_return std::unexpected(McpFailure::sign_in_failed);
        if (!*got) {
            // Two layers of result: the outer one is missing when time ran out, the inner one when
            // the wait on the pipe failed. A successful wait brings no bytes, so the loop reads
            // again.
            auto waited = co_await rt::timeout(*clock_, deadline - clock_->monotonic_now(), reader_->readable());
            if (!waited) co_return std::unexpected(McpFailure::sign_in_timeout);
            if (!*waited) co_return std::unexpected(McpFailure::sign_in_failed);
            continue;
        }
        // At the end, an unfinished last line is still handed out once. The call after that finds
        // nothing queued and fails on `ended`.
        if (**got == 0) {
            lines.ended = true;
            if (auto rest = lines.buffer.take_rest(); !rest.empty()) lines.ready.push_back(std::move(rest));
            continue;
        }
        lines.buffer.feed({lines.chunk.data(), **got}, lines.fed);
        for (auto& line : lines.fed) lines.ready.push_back(std::move(line));
        lines.fed.clear();
    }
}

asio::awaitable<std::expected<void, McpFailure>> Mcp::write_line(std::string line) {
    // The view points into the by-value parameter, which lives in the coroutine frame and so
    // outlasts each suspension.
    std::string_view left = line;
    while (!left.empty()) {
        auto written = co_await writer_->write_some(left);
        // A count of 0 is a failure, as retrying it could loop forever. The min below keeps
        // remove_prefix within the view even if a writer reports too many bytes.
        if (!written || *written == 0) co_return std::unexpected(McpFailure::sign_in_failed);
        left.remove_prefix(std::min(*written, left.size()));
    }
    co_return std::expected<void, McpFailure>{};
}

asio::awaitable<std::expected<void, McpFailure>> Mcp::send(Json message) {
    std::string line;
    // dump throws on a string that is not valid UTF-8; nothing has been written by then. Line
    // feeds inside strings are escaped, so the one added below is the only one in the message.
    try {
        line = message.dump();
    } catch (const nlohmann::json::exception&) {
        co_return std::unexpected(McpFailure::sign_in_failed);
    }
    line.push_back('\n');
    co_return co_await write_line(std::move(line));
}

asio::awaitable<std::expected<void, McpFailure>> Mcp::notify(std::string_view method) {
    Json message{{"jsonrpc", "2.0"}, {"method", method}};
    co_return co_await send(std::move(message));
}

asio::awaitable<std::expected<Json, McpFailure>> Mcp::request(std::string_view method, Json params,
                                                                    std::chrono::nanoseconds deadline) {
    // The id is spent before the write. If request 1 times out, the next is 2, and a late reply to
    // 1 fails the id comparison below.
    const std::uint64_t id = next_id_++;
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto sent = co_await send(std::move(message)); !sent) co_return std::unexpected(sent.error());
    const auto deadline_at = clock_->monotonic_now() + deadline;
    for (;;) {
        auto line = co_await next_line(deadline_at);
        if (!line) co_return std::unexpected(line.error());
        const auto text = text::trim(*line);
        if (text.empty()) continue;
        // The helper may print other text between its messages.
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object()) continue;
        // "method" is tested before the id because the helper numbers its own requests: its
        // request 1 may arrive while our request 1 is waiting, and only "method" tells it from the
        // reply.
        const auto method_of = parsed->find("method");
        if (method_of != parsed->end() && method_of->is_string()) {
            const auto asked = parsed->find("id");
            // A message with a method but no id is a notification, which must not be answered.
            if (asked == parsed->end()) continue;
            // The id is echoed with whatever type it came in. Only its value is moved out, so
            // method_of remains valid.
            Json reply{{"jsonrpc", "2.0"}, {"id", std::move(*asked)}};
            if (*method_of == "ping") {
                reply["result"] = Json::object();
            } else {
                // -32601 is JSON-RPC's "method not found"; answering keeps the helper from waiting
                // for a reply that never comes.
                reply["error"] = Json{{"code", -32601}, {"message", "not supported"}};
            }
            if (auto sent = co_await send(std::move(reply)); !sent) co_return std::unexpected(sent.error());
            continue;
        }
        // Late replies to requests that ran out of time, and ids written as
        // text, are not this request's.
        if (json::whole(*parsed, "id") != id) continue;
        // The mere presence of "error" fails the request, even when its value is null or a
        // "result" stands beside it.
        if (parsed->contains("error")) co_return std::unexpected(McpFailure::sign_in_failed);
        const auto result = parsed->find("result");
        if (result == parsed->end()) co_return std::unexpected(McpFailure::sign_in_failed);
        co_return std::move(*result);
    }
}

asio::awaitable<std::expected<void, McpFailure>> Mcp::handshake(std::string version,
                                                                      std::chrono::nanoseconds deadline) {
    Json params{{"protocolVersion", "2025-06-18"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "my-corvane"}, {"version", std::move(version)}}}};
    // The notification may go out only after the helper has answered "initialize", so a failed
    // request ends the handshake before it.
    if (auto started = co_await request("initialize", std::move(params), deadline); !started)
        co_return std::unexpected(started.error());
    co_return co_await notify("notifications/initialized");
}

asio::awaitable<std::expected<std::string, McpFailure>> Mcp::call_tool(std::string name,
                                                                             std::chrono::nanoseconds deadline) {
    Json params{{"name", std::move(name)}, {"arguments", Json::object()}};
    auto result = co_await request("tools/call", std::move(params), deadline);
    if (!result) co_return std::unexpected(result.error());
    auto text = tool_text(*result);
    if (!text) co_return std::unexpected(McpFailure::sign_in_failed);
    // Worked out before "isError" is looked at, so that a time-out keeps its own word. With the
    // flag set, the text {"error":"Timed out"} gives sign_in_timeout and plain prose gives
    // sign_in_failed; without the flag, the JSON text still fails and the prose is returned.
    const auto word = failure_of(*text);
    if (result->is_object()) {
        const auto flag = result->find("isError");
        if (flag != result->end() && flag->is_boolean() && flag->get<bool>())
            co_return std::unexpected(word.value_or(McpFailure::sign_in_failed));
    }
    if (word) co_return std::unexpected(*word);
    co_return std::move(*text);
}

std::optional<std::string> tool_text(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    const auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return std::nullopt;
    // For an image item followed by the texts "a" and "b" the answer is "a". Items that are not
    // objects or have another type are passed over.
    for (const auto& item : *content) {
        if (!item.is_object()) continue;
        const auto type = item.find("type");
        if (type == item.end() || *type != "text") continue;
        // Only the first text item counts, whatever follows it.
        const auto text = item.find("text");
        if (text == item.end() || !text->is_string()) return std::nullopt;
        return text->get<std::string>();
    }
    return std::nullopt;
}

std::optional<McpFailure> failure_of(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto error = parsed->find("error");
    if (error == parsed->end()) return std::nullopt;
    // An "error" that is not a string, such as an object or null, leaves this empty and so counts
    // as sign_in_failed. The view points into `parsed`, which must outlive it.
    const std::string_view said = error->is_string() ? error->get_ref<const std::string&>() : std::string_view{};
    return contains_ignoring_case(said, "timed out") ? McpFailure::sign_in_timeout : McpFailure::sign_in_failed;
}

}  // namespace corvane::agents::google
