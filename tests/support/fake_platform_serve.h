/*
 * Drives one client connection from its first request to its end. serve_http reads requests in a
 * loop, records them and answers from a scripted reply, or hands the stream over for good when a
 * request upgrades to WebSocket. A WebSocket session then runs two coroutines on one socket:
 * read_frames records what the client sends, and write_frames sends queued frames for as long as
 * its connection is the newest. The functions ending in _of are plain overloads per stream kind,
 * which keeps the heavy template bodies in the files that define them.
 */
#pragma once

// Internal to the fake platform: serving HTTP and WebSocket, written once
// for both stream kinds and instantiated by the per-kind files, one heavy
// operation to a file.

#include <sstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/fake_platform_impl.h"

namespace corvane::support {

namespace fake {
// Makes an awaited operation return its error code in a tuple instead of throwing, so a closed
// connection is an ordinary branch here.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace fake

using namespace fake;

template <typename Stream>
asio::awaitable<void> FakePlatform::Impl::serve_http(Stream stream) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // pass must still find.
    beast::flat_buffer buffer;
    for (;;) {
        Request request;
        const beast::error_code read_error = co_await read_request_of(stream, buffer, request);
        if (read_error) co_return;
        RecordedRequest recorded{std::string{request.method_string()}, std::string{request.target()}, {}, request.body()};
        for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
        record(recorded);

        // Upgrade requests are recorded above like others. The stream is moved away here, so this
        // coroutine has to end once the session does.
        if (websocket::is_upgrade(request) && upgrades(recorded.path())) {
            co_await serve_websocket(WebSocket<Stream>{std::move(stream)}, std::move(request));
            co_return;
        }

        FakeReply reply = take_reply(recorded);
        if (reply.hang) {
            // A timer at the end of time never fires; the wait ends only when it is cancelled, and
            // the client sees an open, silent connection.
            asio::steady_timer never{stream.get_executor(), asio::steady_timer::time_point::max()};
            co_await never.async_wait(tuple_awaitable);
            co_return;
        }
        if (reply.held) {
            std::optional<bool> sent;
            // Polled once a millisecond while it returns nothing. A returned true lets the answer
            // go out, and false closes the connection without one.
            while (!(sent = reply.held())) {
                asio::steady_timer again{stream.get_executor(), std::chrono::milliseconds{1}};
                co_await again.async_wait(tuple_awaitable);
            }
            if (!*sent) co_return;
        }
        // The request is recorded and its answer lost: the connection closes.
        if (reply.drop) co_return;
        if (reply.delay.count() > 0) {
            asio::steady_timer delay{stream.get_executor(), reply.delay};
            co_await delay.async_wait(tuple_awaitable);
        }
        Response response;
        // The version goes in first because keep_alive picks its Connection header by it, and
        // prepare_payload comes last because it measures the finished body.
        response.version(request.version());
        response.result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) response.insert(name, value);
        if (request.method() != http::verb::head) response.body() = std::move(reply.body);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        // Serialized first and written as one buffer: http::async_write would
        // instantiate the whole stream stack once for each buffer shape it sends.
        std::ostringstream text;
        text << response;
        const std::string bytes = std::move(text).str();
        auto [write_error, write_size] = co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
        // A client that asked to close gets its answer first; returning then destroys the stream.
        if (write_error || !response.keep_alive()) co_return;
    }
}

template <typename Stream>
asio::awaitable<beast::error_code> FakePlatform::Impl::read_request(Stream& stream, beast::flat_buffer& buffer,
                                                                    Request& request) {
    auto [error, size] = co_await http::async_read(stream, buffer, request, tuple_awaitable);
    co_return error;
}

template <typename Ws>
asio::awaitable<void> FakePlatform::Impl::close(Ws& ws, websocket::close_reason reason) {
    (void)co_await ws.async_close(reason, tuple_awaitable);
}

template <typename Ws>
asio::awaitable<void> FakePlatform::Impl::read_frames(Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await ws.async_read(buffer, tuple_awaitable);
        if (error) {
            if (error == websocket::error::closed) {
                const auto& reason = ws.reason();
                // Stays empty when the client's close frame carried no code. Read errors other
                // than a close end the loop without recording a frame.
                std::optional<std::uint16_t> code;
                if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
                record(Frame::close(code, std::string{reason.reason.data(), reason.reason.size()}));
            }
            co_return;
        }
        const std::string data = beast::buffers_to_string(buffer.data());
        record(ws.got_text() ? Frame::text(data) : Frame::binary(data));
        // async_read appends to the buffer, so without this the next message would be recorded
        // with this one in front.
        buffer.consume(size);
    }
}

template <typename Ws>
asio::awaitable<void> FakePlatform::Impl::write_frames(Ws& ws, std::uint64_t id, asio::steady_timer& wake) {
    for (;;) {
        // Only the newest connection takes from the queue. Once a second client connects as id 2,
        // the writer with id 1 gets nothing more and just waits.
        std::optional<Frame> frame = newest_websocket == id ? next_outgoing() : std::nullopt;
        if (!frame) {
            co_await wake.async_wait(tuple_awaitable);
            // The wait reports the same error for a nudge to the timer and for the coroutine's own
            // cancellation, so the state decides between looking again and ending.
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            continue;
        }
        beast::error_code error;
        switch (frame->kind) {
        case FrameKind::text:
        case FrameKind::binary: {
            ws.text(frame->kind == FrameKind::text);
            auto [written, size] = co_await ws.async_write(asio::buffer(frame->data), tuple_awaitable);
            error = written;
            break;
        }
        case FrameKind::ping:
        case FrameKind::pong: {
            // Control frames hold at most 125 bytes of payload, and a longer text makes this
            // constructor throw.
            const websocket::ping_data payload{frame->data.data(), frame->data.size()};
            auto [sent] = frame->kind == FrameKind::ping ? co_await ws.async_ping(payload, tuple_awaitable)
                                                         : co_await ws.async_pong(payload, tuple_awaitable);
            error = sent;
            break;
        }
        case FrameKind::close: {
            // Left at its default, the reason sends a close frame with neither code nor text, so
            // the frame's data counts only beside a code.
            websocket::close_reason reason;
            if (frame->close_code) {
                reason.code = *frame->close_code;
                reason.reason = frame->data;
            }
            co_await close_of(ws, reason);
            co_return;
        }
        }
        if (error) co_return;
    }
}

template <typename Stream>
asio::awaitable<void> FakePlatform::Impl::serve_websocket_on(WebSocket<Stream> ws, Request request) {
    // No keep-alive pings of our own: a test sends the pings it wants.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // Control frames never come out of async_read as messages, so pings and pongs are recorded
    // here, while a read is running. Beast answers pings by itself.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) record(Frame::ping(std::string{payload}));
        if (kind == websocket::frame_type::pong) record(Frame{FrameKind::pong, std::string{payload}, {}});
    });
    // Accepted synchronously: the request is already read, and the answer is
    // one small write to a fresh loopback socket, which the kernel takes at
    // once. Over TLS the asynchronous form compiles three times as long.
    beast::error_code error;
    ws.accept(request, error);
    if (error) co_return;
    std::uint64_t id = 0;
    {
        std::lock_guard lock{mutex};
        // Counted after the handshake, so a refused one uses up no id; the first session gets 1.
        id = ++websocket_count;
    }
    newest_websocket = id;
    asio::steady_timer wake{ws.get_executor(), asio::steady_timer::time_point::max()};
    wakes.push_back(&wake);
    // Takes the timer's address off the list however the coroutine ends. Declared after the timer,
    // it is destroyed before it, so the list never holds a dead pointer.
    struct Unregister {
        std::vector<asio::steady_timer*>& list;
        asio::steady_timer* timer;
        ~Unregister() { std::erase(list, timer); }
    } unregister{wakes, &wake};
    co_await first_of(read_frames_of(ws), write_frames_of(ws, id, wake));
}

}  // namespace corvane::support
