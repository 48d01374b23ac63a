#include "agents/broker/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "agents/broker/relay.h"
#include "agents/browser_tools/browser_app/app.h"
#include "agents/browser_tools/server.h"
#include "agents/browser_tools/state.h"
#include "agents/broker/release.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/local_secrets/tools.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/overloaded.h"
#include "text/trim.h"

namespace corvane::agents::broker {

namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Stream = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Json = nlohmann::ordered_json;

constexpr std::string_view socket_log = "corvane::agents::broker";

std::error_code last_error() { return {errno, std::generic_category()}; }

// The short folder lives in a shared temporary folder, so it must be ours
// alone before a socket is put in it.
std::expected<void, std::error_code> private_folder(const std::filesystem::path& folder, bool shared_parent) {
    std::error_code error;
    if (!shared_parent) {
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(error);
        if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(last_error());
        return {};
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return {};
}

std::expected<Acceptor, std::error_code> bind_at(const asio::any_io_executor& executor,
                                                 const std::filesystem::path& dir, std::string_view machine_uid) {
    const auto path = transport::platform::socket_path(dir, machine_uid);
    if (!path.has_parent_path()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const bool moved = path.parent_path() != dir;
    if (auto folder = private_folder(path.parent_path(), moved); !folder) return std::unexpected(folder.error());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    Acceptor acceptor{executor};
    boost::system::error_code error;
    const asio::local::stream_protocol::endpoint endpoint{path.string()};
    if (acceptor.open(endpoint.protocol(), error); error) return std::unexpected(std::error_code{error});
    if (acceptor.bind(endpoint, error); error) return std::unexpected(std::error_code{error});
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error)
        return std::unexpected(std::error_code{error});
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(last_error());
    return acceptor;
}

bool same_user(Stream& stream) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::geteuid();
}

// The hello, read byte by byte out of the connection's buffer so that what
// follows it stays there for the lines.
asio::awaitable<std::optional<std::string>> read_hello(Stream& stream, asio::streambuf& buffer) {
    std::string line;
    line.reserve(128);
    while (true) {
        if (buffer.size() == 0) {
            auto [error, got] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
            if (error || got == 0) co_return std::nullopt;
            buffer.commit(got);
        }
        const char* data = static_cast<const char*>(buffer.data().data());
        const std::size_t available = buffer.data().size();
        std::size_t used = 0;
        bool ended = false;
        while (used < available) {
            if (line.size() >= hello_limit) co_return std::nullopt;
            line.push_back(data[used++]);
            if (line.back() == '\n') {
                ended = true;
                break;
            }
        }
        buffer.consume(used);
        if (ended) break;
    }
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) co_return std::nullopt;
    co_return line;
}

asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

asio::awaitable<void> deadline_of(std::chrono::steady_clock::duration after) {
    asio::steady_timer timer{co_await asio::this_coro::executor, after};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The hello and its reply; the accepted grant, or none once the
// connection is to close.
asio::awaitable<std::optional<Grant>> host_hello(BrokerState& state, Stream& stream, asio::streambuf& buffer,
                                                 std::uint64_t generation) {
    auto line = co_await read_hello(stream, buffer);
    if (!line) co_return std::nullopt;
    std::optional<Grant> grant;
    if (auto handle = parse_hello(*line)) grant = state.lookup(*handle);
    if (grant && grant->generation && grant->generation->id() == generation) {
        if (!co_await write_all(stream, hello_accepted)) co_return std::nullopt;
        co_return grant;
    }
    static_cast<void>(co_await write_all(stream, hello_refused));
    log::warn(socket_log, "agents: broker hello refused (unknown handle)");
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> read_line(Stream& stream, asio::streambuf& buffer) {
    auto [error, got] = co_await asio::async_read_until(stream, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (error && got == 0) co_return std::nullopt;
    std::string line(static_cast<const char*>(buffer.data().data()), got);
    buffer.consume(got);
    co_return line;
}

asio::awaitable<void> wait_signal(rt::WatchReceiver<std::uint64_t> seen) { static_cast<void>(co_await seen.changed()); }

// The next line that is not blank, or none once the connection is to end:
// the stream ended or failed, or the grant's stop signal fired.
asio::awaitable<std::optional<std::string>> next_line(Stream& stream, asio::streambuf& buffer,
                                                      const rt::WatchReceiver<std::uint64_t>& stopped) {
    while (true) {
        auto line = co_await (read_line(stream, buffer) || wait_signal(stopped));
        if (line.index() == 1) co_return std::nullopt;
        auto& text = std::get<0>(line);
        if (!text) co_return std::nullopt;
        if (!text::trim(*text).empty()) co_return std::move(text);
    }
}

// Answers for one line, renewing an expired grant once.
asio::awaitable<std::vector<std::string>> relay_one(framework::App& app, Grant grant, std::string line) {
    auto replies = co_await post_line(app, grant, line);
    if (replies) {
        if (is_successful_tools_list(line, *replies)) grant.proof->raise();
        co_return std::move(*replies);
    }
    if (std::holds_alternative<RelayError::Unreachable>(replies.error().kind)) co_return replies.error().as_rpc(line);
    const RelayError expired{RelayError::Expired{}};
    auto renewed = co_await remint(app, grant);
    // Only a fresh grant is tried again; a failed remint marks the grant
    // unavailable, and a superseded one is not the grant to blame.
    auto* fresh = std::visit(text::overloaded{
                                 [](RemintOutcome::Fresh& minted) -> RemintOutcome::Fresh* { return &minted; },
                                 [](RemintOutcome::Superseded&) -> RemintOutcome::Fresh* { return nullptr; },
                                 [&](RemintOutcome::Failed&) -> RemintOutcome::Fresh* {
                                     mark_unavailable_if_current(app, grant, expired.detail());
                                     return nullptr;
                                 },
                             },
                             renewed.kind);
    if (fresh != nullptr) {
        auto again = co_await post_line(app, fresh->grant, line);
        if (again) {
            if (is_successful_tools_list(line, *again)) fresh->grant.proof->raise();
            co_return std::move(*again);
        }
        mark_unavailable_if_current(app, fresh->grant, again.error().detail());
        co_return again.error().as_rpc(line);
    }
    co_return expired.as_rpc(line);
}

// What a routed connection keeps of its grant: the handle it looks up per
// line and a view of the stop signal. Never the grant itself: a frame
// parked on the signal must not keep the signal alive, or the two would
// hold each other past the registry's end.
struct Routed {
    std::string handle;
    LocalServer kind;
    rt::WatchReceiver<std::uint64_t> stopped;
};

asio::awaitable<void> relay(framework::App& app, Stream& stream, asio::streambuf& buffer, Routed routed) {
    auto& state = app.state<BrokerState>();
    while (auto text = co_await next_line(stream, buffer, routed.stopped)) {
        auto current = state.lookup(routed.handle);
        if (!current) co_return;
        const auto answers = co_await relay_one(app, std::move(*current), std::move(*text));
        for (const auto& answer : answers)
            if (!co_await write_all(stream, answer + "\n")) co_return;
    }
}

constexpr std::string_view step_prefix = "step:";

// A local server's connection, one line at a time. Nothing here mints a
// browser handle, but one that is registered is served like the others.
asio::awaitable<void> local_lines(framework::App& app, Stream& stream, asio::streambuf& buffer, Routed routed) {
    auto& state = app.state<BrokerState>();
    auto* secrets = app.try_state<local_secrets::SecretsState>();
    const auto step_lines = state.step_lines();
    auto* browser = app.try_state<browser_tools::BrowserToolsState>();
    const bool served = routed.kind == LocalServer::secrets   ? secrets != nullptr
                        : routed.kind == LocalServer::browser ? browser != nullptr
                                                              : step_lines != nullptr;
    if (!served) co_return;
    AppRelease release{app};
    while (auto text = co_await next_line(stream, buffer, routed.stopped)) {
        if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) co_return;
        // Taken before the lookup, so a revocation from here on ends a pending step call.
        auto stopped = routed.stopped;
        auto current = state.lookup(routed.handle);
        if (!current || current->local != routed.kind) co_return;
        const std::string sid = std::move(current->sid);
        current.reset();
        std::vector<std::string> answers;
        if (routed.kind == LocalServer::secrets) {
            if (auto answer = co_await local_secrets::handle(std::move(*text), sid, *secrets, release))
                answers.push_back(std::move(*answer));
        } else if (routed.kind == LocalServer::browser) {
            // Each line gets views of its own, as each tool call does.
            browser_app::AppViews views{app};
            if (auto answer = co_await browser_tools::handle(*browser, views, sid, std::move(*text)))
                answers.push_back(std::move(*answer));
        } else {
            if (!sid.starts_with(step_prefix)) co_return;
            auto raced = co_await (step_lines(std::move(*text), sid.substr(step_prefix.size())) ||
                                   wait_signal(std::move(stopped)));
            if (raced.index() == 1) co_return;
            answers = std::get<0>(std::move(raced));
        }
        for (const auto& answer : answers)
            if (!co_await write_all(stream, answer + "\n")) co_return;
    }
}

asio::awaitable<void> serve(framework::App& app, Stream stream, std::uint64_t generation) {
    // Only this user's own processes may present a handle.
    if (!same_user(stream)) co_return;
    auto& state = app.state<BrokerState>();
    asio::streambuf buffer;
    auto greeted = co_await (host_hello(state, stream, buffer, generation) || deadline_of(hello_deadline));
    if (greeted.index() == 1) co_return;
    auto grant = std::get<0>(std::move(greeted));
    if (!grant) co_return;
    // A removal from here on wakes the receiver; one before it is seen by
    // the first line's lookup.
    Routed routed{.handle = grant->handle, .kind = grant->local.value_or(LocalServer::steps),
                  .stopped = grant->stop->subscribe()};
    const bool remote = !grant->local;
    grant.reset();
    if (remote)
        co_await relay(app, stream, buffer, std::move(routed));
    else
        co_await local_lines(app, stream, buffer, std::move(routed));
}

asio::awaitable<void> wait_closed(std::weak_ptr<ListenerGeneration> weak) {
    auto generation = weak.lock();
    if (!generation) co_return;
    auto closed = generation->watch_closed();
    generation.reset();
    for (;;) {
        if (closed.current()) co_return;
        const auto next = co_await closed.changed();
        if (!next) co_return;
    }
}

// Holds the generation only weakly, for the reason given at `Routed`.
asio::awaitable<void> connection(framework::App& app, Stream stream, std::uint64_t generation,
                                 std::weak_ptr<ListenerGeneration> weak) {
    co_await (serve(app, std::move(stream), generation) || wait_closed(std::move(weak)));
}

asio::awaitable<void> accept_loop(framework::App& app, std::shared_ptr<Acceptor> acceptor,
                                  std::shared_ptr<ListenerGeneration> generation) {
    auto& runtime = app.state<rt::Runtime>();
    while (true) {
        auto [error, stream] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::would_block || error == asio::error::try_again) continue;
        if (error) {
            log::warn(socket_log, "agents: broker accept failed: {}", error.message());
            static_cast<void>(app.state<BrokerState>().fail_generation(generation));
            co_return;
        }
        agents::task_group(runtime).spawn("broker connection",
                                          connection(app, std::move(stream), generation->id(), generation));
    }
}

}  // namespace

std::optional<std::string> parse_hello(std::string_view line) {
    auto parsed = json::parse(text::trim(line));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto v = parsed->find("v");
    const auto handle = parsed->find("handle");
    if (v == parsed->end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != 1) return std::nullopt;
    if (handle == parsed->end() || !handle->is_string() || handle->get_ref<const std::string&>().empty())
        return std::nullopt;
    return handle->get<std::string>();
}

bool is_successful_tools_list(std::string_view request, const std::vector<std::string>& replies) {
    auto parsed = json::parse(text::trim(request));
    if (!parsed || !parsed->is_object()) return false;
    const auto method = parsed->find("method");
    if (method == parsed->end() || *method != "tools/list" || !parsed->contains("id")) return false;
    const auto& id = (*parsed)["id"];
    for (const auto& line : replies) {
        auto reply = json::parse(text::trim(line));
        if (!reply || !reply->is_object()) continue;
        const auto reply_id = reply->find("id");
        if (reply_id == reply->end() || *reply_id != id) continue;
        const auto result = reply->find("result");
        if (result == reply->end() || !result->is_object() || reply->contains("error")) continue;
        const auto tools = result->find("tools");
        if (tools != result->end() && tools->is_array()) return true;
    }
    return false;
}

std::shared_ptr<ListenerGeneration> ensure_listening(framework::App& app, std::string_view machine_uid) {
    auto& state = app.state<BrokerState>();
    auto& runtime = app.state<rt::Runtime>();
    return state.with_listener([&](std::shared_ptr<ListenerGeneration>& slot) -> std::shared_ptr<ListenerGeneration> {
        if (slot) return slot;
        auto acceptor = bind_at(runtime.executor(), state.dir(), machine_uid);
        if (!acceptor) {
            log::warn(socket_log, "agents: broker socket unusable: {}", acceptor.error().message());
            return nullptr;
        }
        slot = std::make_shared<ListenerGeneration>(transport::platform::socket_path(state.dir(), machine_uid));
        agents::task_group(runtime).spawn("broker accept loop",
                                          accept_loop(app, std::make_shared<Acceptor>(std::move(*acceptor)), slot));
        return slot;
    });
}

void mark_unavailable_if_current(framework::App& app, const Grant& grant, std::string reason) {
    if (!app.state<BrokerState>().is_current(grant)) return;
    auto session = app.state<SessionsState>().sessions.with(
        [&](const std::map<std::string, std::shared_ptr<session::Session>>& live) -> std::shared_ptr<session::Session> {
            const auto found = live.find(grant.sid);
            return found == live.end() ? nullptr : found->second;
        });
    if (session)
        session->set_corvane_tools(session::CorvaneToolsState{session::CorvaneToolsState::Unavailable{std::move(reason)}});
}

}  // namespace corvane::agents::broker
