/*
 * Runs the process as a relay between its standard streams and the broker's Unix socket when the
 * command line asks for it. One deadline covers connecting, sending the hello and reading the
 * acknowledgement; it is lifted before relaying starts. From then on a detached thread copies
 * standard input to the socket through a duplicated descriptor, while the calling thread copies
 * socket lines to standard output. Both descriptors refer to one open socket, so shutting down
 * either ends the connection for both, and whichever direction finishes first ends the process.
 */
#include "agents/broker/take_over.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "framework/launch.h"
#include "json/reader.h"
#include "rt/blocking_call.h"
#include "rt/thread_name.h"

namespace corvane::agents::broker {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t line_limit = 4096;

// Standard error, because standard output carries the relayed lines.
void say(const std::string& text) { std::fputs(("[my-corvane] mcp broker: " + text + "\n").c_str(), stderr); }

std::string errno_text(int error) { return std::strerror(error); }

// A connected socket whose reads and writes fail once the deadline passed.
class Client {
public:
    static std::expected<Client, std::string> connect(const std::string& path, std::optional<Clock::time_point> deadline) {
        sockaddr_un address{};
        // The length check leaves room for the terminating zero that the zeroed address supplies.
        // An embedded zero byte would cut the path short and name a different socket.
        if (path.empty() || path.size() > sizeof address.sun_path - 1 || path.find('\0') != std::string::npos)
            return std::unexpected(std::string{"invalid broker socket path"});
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(errno_text(errno));
        // From here the client owns the descriptor, so every early return below closes it.
        Client client{fd, deadline};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return client;
        if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(errno_text(errno));
        if (auto waited = client.wait(POLLOUT, "broker connect timed out"); !waited) return std::unexpected(waited.error());
        int pending = 0;
        socklen_t size = sizeof pending;
        // A socket also turns writable when its pending connect has failed; SO_ERROR tells the two
        // apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return std::unexpected(errno_text(errno));
        if (pending != 0) return std::unexpected(errno_text(pending));
        return client;
    }

    // The source is left with -1, so its destructor closes nothing and the descriptor has one
    // owner.
    Client(Client&& other) noexcept : fd_{std::exchange(other.fd_, -1)}, deadline_{other.deadline_} {}
    Client& operator=(Client&&) = delete;
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    [[nodiscard]] int fd() const { return fd_; }
    void clear_deadline() { deadline_.reset(); }
    // Shuts the connection down but keeps the descriptor open until the destructor. Unlike
    // closing, this also reaches the duplicate that the input thread holds.
    void close() const { ::shutdown(fd_, SHUT_RDWR); }

    // Success means poll reported something, which may be an error or hang-up; the caller's next
    // socket call finds out which. Without a deadline the wait is unbounded.
    std::expected<void, std::string> wait(short events, const char* late = "broker handshake timed out") const {
        while (true) {
            int timeout = -1;
            if (deadline_) {
                // Recomputed on each pass, so interrupted polls don't extend the deadline. The
                // cast drops fractions: with 0.4 ms left the count is 0 and the wait is already
                // late.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
                if (left <= 0) return std::unexpected(std::string{late});
                timeout = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
            }
            pollfd ready{.fd = fd_, .events = events, .revents = 0};
            rt::note_blocking("broker socket poll");
            const int polled = ::poll(&ready, 1, timeout);
            if (polled < 0 && errno == EINTR) continue;
            if (polled < 0) return std::unexpected(errno_text(errno));
            if (polled > 0) return {};
        }
    }

    std::expected<std::size_t, std::string> read(char* into, std::size_t size) const {
        while (true) {
            // Checked before each attempt, not just when waiting, so a peer that keeps sending
            // single bytes cannot stretch the handshake past its deadline.
            if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(std::string{"broker handshake timed out"});
            const auto got = ::read(fd_, into, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return std::unexpected(errno_text(errno));
            if (auto waited = wait(POLLIN); !waited) return std::unexpected(waited.error());
        }
    }

    std::expected<void, std::string> write_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(std::string{"broker handshake timed out"});
            // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would kill
            // the process by default.
            const auto put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(put));
                continue;
            }
            if (put == 0) return std::unexpected(std::string{"failed to write whole buffer"});
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return std::unexpected(errno_text(errno));
            if (auto waited = wait(POLLOUT); !waited) return std::unexpected(waited.error());
        }
        return {};
    }

private:
    Client(int fd, std::optional<Clock::time_point> deadline) : fd_{fd}, deadline_{deadline} {}
    int fd_;
    std::optional<Clock::time_point> deadline_;
};

// The socket's bytes through one 4 KiB buffer, so lines right behind the
// acknowledgement are kept for the output pump.
class Reader {
public:
    // Holds a reference, so the client must outlive the reader and stay where it is.
    explicit Reader(const Client& client) : client_{client} {}

    // One byte; none at the end of the stream, the error text on failure.
    std::expected<std::optional<char>, std::string> byte() {
        // Refills only once the buffer is used up; `byte` and `line` share the position, so they
        // can be mixed without losing data.
        if (at_ == size_) {
            auto got = client_.read(buffer_, sizeof buffer_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return std::optional<char>{};
            at_ = 0;
            size_ = *got;
        }
        return std::optional<char>{buffer_[at_++]};
    }

    // A line with its newline, or the last bytes before the end; none at the
    // end or on an error.
    std::optional<std::string> line() {
        std::string out;
        while (true) {
            if (at_ == size_) {
                auto got = client_.read(buffer_, sizeof buffer_);
                // An unfinished last line is still handed out; the following call reads again and,
                // at the end of the stream, returns none.
                if (!got || *got == 0) return out.empty() ? std::nullopt : std::optional<std::string>{out};
                at_ = 0;
                size_ = *got;
            }
            const char* begin = buffer_ + at_;
            const char* end = buffer_ + size_;
            const char* newline = std::find(begin, end, '\n');
            if (newline != end) {
                out.append(begin, newline + 1);
                at_ += static_cast<std::size_t>(newline + 1 - begin);
                return out;
            }
            out.append(begin, end);
            at_ = size_;
        }
    }

private:
    const Client& client_;
    char buffer_[4096];
    std::size_t at_ = 0;
    std::size_t size_ = 0;
};

std::expected<std::string, std::string> read_ack(Reader& reader) {
    std::string line;
    line.reserve(128);
    while (true) {
        // Tested before each byte, so a line of 4096 bytes including its newline passes, and a
        // 4096th byte that isn't a newline ends in this error.
        if (line.size() >= line_limit) return std::unexpected(std::string{"handshake too large"});
        auto next = reader.byte();
        if (!next) return std::unexpected(next.error());
        if (!*next) return std::unexpected(std::string{"unexpected end of file"});
        line.push_back(**next);
        if (**next == '\n') break;
    }
    // With an explicit length, a zero byte inside the line also fails validation.
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
        return std::unexpected(std::string{"invalid handshake encoding"});
    return line;
}

// Standard input to the socket; the end of either ends the process.
void pump_input(int fd) {
    char* line = nullptr;
    std::size_t capacity = 0;
    while (true) {
        // getline allocates and grows `line` itself and reuses it between calls, hence the single
        // free after the loop. A last line without a newline is forwarded too.
        const auto got = ::getline(&line, &capacity, stdin);
        if (got <= 0) break;
        std::string_view rest{line, static_cast<std::size_t>(got)};
        bool failed = false;
        while (!rest.empty()) {
            const auto put = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            // EAGAIN would count as failure here, which is why the socket must be blocking before
            // this thread starts.
            if (put <= 0) {
                failed = true;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
        if (failed) break;
    }
    std::free(line);
    ::shutdown(fd, SHUT_RDWR);
    // Leaves at once, without exit handlers, static destructors or stream flushing, while the
    // other thread may still be using them.
    std::_Exit(0);
}

int set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

BrokerLaunch read_broker_launch(std::span<const std::string> args) {
    const auto flag = std::ranges::find(args, broker_flag);
    if (flag == args.end()) return {};
    const auto path = std::next(flag);
    if (path == args.end() || path->empty() || (path->size() > 1 && path->starts_with("--")))
        return {.kind = BrokerLaunch::Kind::bad_socket_path};
    return {.kind = BrokerLaunch::Kind::broker, .socket_path = *path};
}

std::string hello_line(std::string_view handle) {
    std::string escaped = "\"\"";
    try {
        // dump throws on invalid UTF-8, leaving the empty JSON string set above. Otherwise it
        // escapes quotes and control characters, so a newline inside the handle cannot split the
        // hello into two lines.
        escaped = nlohmann::json(std::string{handle}).dump();
    } catch (const nlohmann::json::exception&) {
        // Not UTF-8: the broker refuses the empty handle.
    }
    return "{\"v\":1,\"handle\":" + escaped + "}\n";
}

bool ack_ok(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return false;
    const auto v = parsed->find("v");
    const auto ok = parsed->find("ok");
    // The types are checked before the values are fetched, so a string "1" or a numeric `ok` gives
    // false rather than an exception.
    return v != parsed->end() && v->is_number_unsigned() && v->get<std::uint64_t>() == 1 && ok != parsed->end() &&
           ok->is_boolean() && ok->get<bool>();
}

int run_broker(const std::string& socket_path, const std::string& handle, std::chrono::milliseconds handshake) {
    const auto deadline = Clock::now() + handshake;
    auto client = Client::connect(socket_path, deadline);
    if (!client) {
        say("cannot reach My Corvane (" + client.error() + ")");
        return handshake_failed_status;
    }
    // The input thread gets its own descriptor, which stays open after the client closes its one
    // on return.
    const int input_fd = ::fcntl(client->fd(), F_DUPFD_CLOEXEC, 0);
    if (input_fd < 0) {
        say("socket unusable (" + errno_text(errno) + ")");
        return handshake_failed_status;
    }
    const auto hello = hello_line(handle);
    // Framing adds 20 bytes to a handle that needs no escaping, so 4076 such characters just fit
    // into 4096; each escaped quote costs one more.
    if (handle.size() > line_limit || hello.size() > line_limit || !client->write_all(hello)) {
        say("handshake could not be sent");
        ::close(input_fd);
        return handshake_failed_status;
    }
    // The same reader must serve the acknowledgement and the relay, since one read may have
    // buffered both.
    Reader reader{*client};
    auto ack = read_ack(reader);
    if (!ack || !ack_ok(*ack)) {
        say("this session's Corvane grant is no longer valid");
        ::close(input_fd);
        return handshake_failed_status;
    }
    if (Clock::now() > deadline) {
        ::close(input_fd);
        return handshake_failed_status;
    }
    // Otherwise the relay's reads would start failing once the handshake time ran out.
    client->clear_deadline();
    // Both descriptors share one open socket: blocking from here on.
    static_cast<void>(set_blocking(input_fd));
    try {
        // Never joined: it ends the whole process when standard input ends,
        // without waiting for replies still on their way.
        std::thread{[input_fd] {
            rt::name_this_thread("takeover-input");
            pump_input(input_fd);
        }}.detach();
    } catch (const std::system_error&) {
        return 1;
    }
    while (auto line = reader.line()) {
        // Flushed per line, because standard output on a pipe is block-buffered and a reply could
        // sit there while the engine waits for it.
        if (std::fwrite(line->data(), 1, line->size(), stdout) != line->size() || std::fflush(stdout) != 0) break;
    }
    client->close();
    return 0;
}

void take_over_if_broker() {
    const framework::Launch launch = framework::this_launch();
    // subspan(1) on an empty span is undefined, so an empty argument list is handled apart. The
    // span points into `launch`, which must outlive it.
    const std::span<const std::string> args =
        launch.arguments.empty() ? std::span<const std::string>{} : std::span{launch.arguments}.subspan(1);
    const BrokerLaunch broker = read_broker_launch(args);
    switch (broker.kind) {
        case BrokerLaunch::Kind::not_broker: return;
        case BrokerLaunch::Kind::bad_socket_path: std::exit(bad_socket_path_status);
        case BrokerLaunch::Kind::broker: {
            const char* handle = std::getenv(handle_variable.data());
            const bool usable = handle != nullptr && g_utf8_validate(handle, -1, nullptr);
            // A missing or non-UTF-8 handle is sent as the empty one, leaving the refusal to the
            // broker.
            std::exit(run_broker(broker.socket_path, usable ? handle : ""));
        }
    }
}

}  // namespace corvane::agents::broker
