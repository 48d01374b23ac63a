/*
 * Starts an adapter child with piped streams, talks JSON-RPC to it under time budgets, and ends
 * its whole process group. Opening runs two detached tasks: one collects standard error into a
 * shared tail, the other pumps the protocol and shares a Core with the handles that send. Requests
 * go out either plainly or stamped; the stamped ones carry a receipt number that orders the
 * response against updates, and cancel themselves when given up. Ending has two paths: close()
 * waits within a budget and confirms the exit, while the destructor, which cannot wait, stops and
 * kills at once.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agents/connection/acp/core.h"
#include "agents/connection/acp/pump.h"
#include "agents/signin/local_secrets/cut.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/runtime/redact.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/timeout.h"
#include "rt/watch.h"
#include "text/overloaded.h"

namespace corvane::agents::acp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view connection_log = "corvane::agents::acp";
// How long a failed open waits for the adapter's last standard-error lines.
constexpr auto early_exit_stderr_wait = std::chrono::seconds(1);

}  // namespace

// ---- opening

std::expected<process::OwnedChild, std::string> spawn(const SpawnSpec& spec, const process::Spawner& spawner) {
    // The environment is cleared first, so the child sees exactly the pairs in spec.env and
    // inherits nothing from this process. connect_spawned needs all three streams piped.
    process::Command command{
        .program = spec.program,
        .args = spec.args,
        .clear_env = true,
        .env = spec.env,
        .cwd = spec.cwd,
        .stdin_mode = process::Stdio::piped,
        .stdout_mode = process::Stdio::piped,
        .stderr_mode = process::Stdio::piped,
    };
    // A spawner places the child in its scope itself, after its own checks.
    if (spawner) return (*spawner)(command);
    // A failed preparation is only logged: the child still starts, without what the slot would
    // have set up.
    if (spec.slot) {
        if (auto prepared = resources::enforcer().prepare(command, *spec.slot); !prepared)
            log::warn(connection_log, "resources: a session could not be prepared ({})", prepared.error());
    }
    return process::platform::spawn(command);
}

// Keeps the number and order of the lines; only their text changes.
std::vector<std::string> scrubbed_tail(const std::vector<std::string>& tail) {
    std::vector<std::string> scrubbed;
    scrubbed.reserve(tail.size());
    for (const auto& line : tail) {
        // A line cut at the limit lost its rest unread: what it kept may end
        // in the start of a value.
        if (line.ends_with(cut_marker)) {
            // The marker is taken off before scrubbing so that the cut-off value, if there is one,
            // stands at the very end of the text, and is put back afterwards so that readers still
            // see the line was cut.
            const std::string_view kept = std::string_view{line}.substr(0, line.size() - cut_marker.size());
            scrubbed.push_back(local_secrets::scrub_cut_off(kept) + std::string{cut_marker});
        } else {
            scrubbed.push_back(local_secrets::scrub(line));
        }
    }
    return scrubbed;
}

namespace {

// Kills the group, then the leader, and hands the text back, so that a failing path can kill and
// report in one expression. The kill results are dropped because the caller already has an error
// to return.
std::string failed_open(process::OwnedChild& child, std::string text) {
    [[maybe_unused]] auto killed = child.tree().terminate();
    [[maybe_unused]] auto leader = child.kill();
    return text;
}

}  // namespace

// Owns the child from the start: each return before the Connection exists goes through
// failed_open, so no adapter outlives a failed open.
asio::awaitable<std::expected<Connection, std::string>> connect_spawned(process::OwnedChild child, EventSender events,
                                                                       LineObserver observer) {
    auto in = child.take_stdin();
    if (!in) co_return std::unexpected(failed_open(child, "no stdin pipe"));
    auto out = child.take_stdout();
    if (!out) co_return std::unexpected(failed_open(child, "no stdout pipe"));
    auto err = child.take_stderr();
    if (!err) co_return std::unexpected(failed_open(child, "no stderr pipe"));

    // Each of the two tasks gets its own strand on the caller's io_context, so neither runs
    // concurrently with itself while both may run side by side.
    auto& io = context_of(co_await asio::this_coro::executor);
    auto tail = std::make_shared<StderrTail>();
    asio::co_spawn(asio::make_strand(io), pump_stderr(std::move(*err), tail, observer),
                   [](std::exception_ptr error) { log_escaped("standard-error reader", error); });

    auto core = std::make_shared<Core>(observer);
    auto task = std::make_unique<Task>(asio::make_strand(io));
    // Two one-shot signals: `opened` is awaited below, and `finished` is kept in the task so that
    // close() can wait for the pump's end.
    auto [opened_sender, opened] = rt::oneshot<std::monostate>();
    auto [finished_sender, finished] = rt::oneshot<std::monostate>();
    task->finished.emplace(std::move(finished));
    // The completion handler holds its own reference to the task state, so the strand and the
    // cancellation signal outlive the Connection for as long as the pump still runs.
    asio::co_spawn(task->state->strand,
                   pump_connection(core, std::move(*in), std::move(*out), std::move(events), std::move(opened_sender),
                                  task->stop.subscribe()),
                   asio::bind_cancellation_slot(task->state->signal.slot(),
                                                [state = task->state, done = std::move(finished_sender)](
                                                    std::exception_ptr error) mutable {
                                                    // Reached on a normal return as well as on an
                                                    // escaped exception, so a waiting close() hears of
                                                    // both.
                                                    log_escaped("connection", error);
                                                    [[maybe_unused]] auto sent = done.send({});
                                                }));

    // An empty result means the pump dropped the sender without reporting an open connection.
    if (co_await opened.receive()) co_return Connection{std::move(child), core, tail, std::move(task)};

    // The adapter's output ended first: its standard error says why, once
    // the reader has it all.
    auto reader_done = tail->ended.subscribe();
    // Waits only when the reader is still going, and for one second at most; after that the lines
    // read so far have to do.
    if (!reader_done.current()) {
        [[maybe_unused]] auto waited = co_await rt::timeout(system_clock(), early_exit_stderr_wait, reader_done.changed());
    }
    task->abort();
    std::vector<std::string> shown;
    // Two filters: scrubbing replaces known secrets within a line, then a line that still looks
    // like a secret is left out whole. With the lines "a" and "b" left, the error ends in "opened:
    // a | b".
    for (auto& line : scrubbed_tail(tail->copy()))
        if (!looks_secret(line)) shown.push_back(std::move(line));
    co_return std::unexpected(
        failed_open(child, fmt::format("adapter connection ended before it opened: {}", fmt::join(shown, " | "))));
}

// Takes its arguments by value because a coroutine may be suspended after the caller's own objects
// are gone.
asio::awaitable<std::expected<Connection, std::string>> connect(SpawnSpec spec, EventSender events,
                                                               LineObserver observer, process::Spawner spawner) {
    auto child = spawn(spec, spawner);
    if (!child) co_return std::unexpected(std::move(child.error()));
    co_return co_await connect_spawned(std::move(*child), std::move(events), std::move(observer));
}

// ---- the connection

Connection::Connection(process::OwnedChild child, std::shared_ptr<Core> core, std::shared_ptr<StderrTail> tail,
                       std::unique_ptr<Task> task)
    : core_{std::move(core)}, tree_{child.tree()}, stderr_{std::move(tail)}, task_{std::move(task)} {
    // Moved in here, not in the initializer list: child_ is declared before tree_, so moving there
    // would empty `child` before its tree is read.
    child_.emplace(std::move(child));
}

// The optionals are exchanged with nullopt because a moved-from optional still counts as engaged,
// and the source's destructor would then kill the group that now belongs to the new object.
Connection::Connection(Connection&& other) noexcept
    : child_{std::exchange(other.child_, std::nullopt)},
      core_{std::move(other.core_)},
      tree_{std::exchange(other.tree_, std::nullopt)},
      stderr_{std::move(other.stderr_)},
      task_{std::move(other.task_)},
      budgets_{other.budgets_},
      clock_{other.clock_} {}

// Does nothing for a moved-from connection, whose task_ and tree_ are both empty.
Connection::~Connection() {
    if (task_) {
        task_->stop.send(true);
        task_->abort();
    }
    if (tree_) [[maybe_unused]] auto killed = tree_->terminate();
    // child_ goes last: its drop kills the group and the leader again.
}

rt::Clock& Connection::clock() const { return clock_ != nullptr ? *clock_ : system_clock(); }

std::vector<std::string> Connection::stderr_tail() const { return scrubbed_tail(stderr_->copy()); }

// One deadline covers both the pump's end and the child's own exit: with the default 5 seconds, a
// pump that takes 3 leaves the child 2. Confirmation then has its own second, so about 6 seconds
// in all.
asio::awaitable<void> Connection::close() {
    auto& clock = this->clock();
    const auto deadline = clock.monotonic_now() + budgets_.close;
    // Clamped at zero, so a passed deadline gives an empty wait and not a negative one.
    auto left = [&] { return std::max<std::chrono::nanoseconds>(deadline - clock.monotonic_now(), {}); };
    // Taken out of the member before the first wait, so a second close() or the destructor does
    // not stop the task again.
    if (auto task = std::move(task_)) {
        task->stop.send(true);
        if (task->finished) {
            auto finished = co_await rt::timeout(clock, left(), task->finished->receive());
            if (!finished) task->abort();
        }
    }
    if (!tree_) co_return;
    // An empty child_ here means that close() already took the child.
    if (!child_) {
        [[maybe_unused]] auto killed = tree_->terminate();
        co_return;
    }
    auto child = std::move(*child_);
    // Moving from the optional leaves it engaged, so it is reset to make the check above work.
    child_.reset();
    [[maybe_unused]] auto exited = co_await child.wait_bounded(left(), clock);
    // Sent even when the leader exited by itself, since other processes of its group may still
    // run.
    [[maybe_unused]] auto killed = tree_->terminate();
    // `&&` runs both waits at the same time, so the confirmation budget is spent once, not twice.
    auto [reaped, emptied] =
        co_await (child.wait_bounded(budgets_.close_confirm, clock) && tree_->wait_empty(budgets_.close_confirm, clock));
    if (!reaped || !emptied) log::warn(connection_log, "agents: adapter cleanup exceeded its budget or could not confirm tree exit");
}

// ---- requests

asio::awaitable<std::expected<Json, ProtocolError>> Connection::plain(Request request, std::string label,
                                                                     std::chrono::nanoseconds limit) const {
    // Unlike send_stamped, a time-out here sends the adapter no cancel request; the caller just
    // stops waiting.
    auto pending = handle().send(request, label);
    auto answer = co_await rt::timeout(clock(), limit, pending.wait());
    if (!answer) co_return std::unexpected(timeout_err(label, limit));
    co_return std::move(*answer);
}

// The result has three layers: no value at all after a time-out, an empty one when the hook was
// dropped unanswered, and otherwise the response or the adapter's error.
asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::send_stamped(Request request, std::string label,
                                                                               std::chrono::nanoseconds limit) const {
    auto [sender, receiver] = rt::oneshot<std::expected<Stamped, ProtocolError>>();
    std::optional<CancelOnDrop> guard;
    {
        auto gate = co_await core_->gate.lock();
        // The number is drawn inside the hook, when the response is handled, and not when the
        // waiting coroutine resumes, by which time later updates may have taken numbers. Between
        // updates 7 and 9 the response thus gets 8. An error draws a number too, which goes
        // unused.
        auto id = core_->send_request(
            request.method, *request.params,
            [sender = std::move(sender)](std::expected<Json, ProtocolError> response) mutable {
                const auto receipt = next_receipt();
                if (response) {
                    Stamped stamped{.value = JsonBox{std::move(*response)}, .receipt = receipt};
                    [[maybe_unused]] auto sent = sender.send(std::move(stamped));
                } else {
                    [[maybe_unused]] auto sent = sender.send(std::unexpected(std::move(response.error())));
                }
            });
        // Without an id nothing was sent, so there is nothing to cancel.
        if (id) guard.emplace(handle(), *id);
    }
    // The gate's scope has ended, so other stamped requests can go out while this one waits. If
    // this coroutine is destroyed during the wait, the guard sends the cancel request as well.
    auto result = co_await rt::timeout(clock(), limit, receiver.receive());
    if (!result) co_return std::unexpected(timeout_err(label, limit));  // the guard cancels it
    // Disarmed before the result is looked at: an answer and an ended connection both leave
    // nothing to cancel.
    if (guard) guard->settled();
    if (!*result) co_return std::unexpected(connection_ended_err(label));
    co_return std::move(**result);
}

namespace {

// A null session_id means a new session, and "sessionId" is then left out.
Json place_params(const SessionPlace& place, const std::string* session_id) {
    Json params = Json::object();
    if (session_id != nullptr) params["sessionId"] = *session_id;
    params["cwd"] = place.cwd.string();
    if (!place.additional_directories.empty()) {
        Json folders = Json::array();
        for (const auto& folder : place.additional_directories) folders.push_back(folder.string());
        params["additionalDirectories"] = std::move(folders);
    }
    // This key is sent even without servers, as [], whereas "additionalDirectories" and "_meta"
    // are left out when there is nothing to send.
    params["mcpServers"] = place.mcp_servers->is_null() ? Json::array() : *place.mcp_servers;
    if (place.meta) params["_meta"] = **place.meta;
    return params;
}

}  // namespace

asio::awaitable<std::expected<Json, ProtocolError>> Connection::initialize() const {
    // Offers neither file access nor a terminal, but does announce boolean options, the form
    // set_option sends for a bool. Json::object() is spelled out because bare braces would not
    // make an empty object.
    Json params{
        {"protocolVersion", 1},
        {"clientCapabilities",
         {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
          {"terminal", false},
          {"session", {{"configOptions", {{"boolean", Json::object()}}}}}}},
        {"clientInfo", {{"name", "my-corvane"}, {"version", CORVANE_VERSION}}},
    };
    Request request{.method = "initialize", .params = JsonBox{std::move(params)}};
    co_return co_await plain(std::move(request), "initialize", budgets_.initialize);
}

asio::awaitable<std::expected<Json, ProtocolError>> Connection::authenticate(std::string method_id) const {
    // Time-out and connection errors name this request by its label "sign-in", not by its method.
    Request request{.method = "authenticate", .params = JsonBox{Json{{"methodId", method_id}}}};
    co_return co_await plain(std::move(request), "sign-in", budgets_.authenticate);
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::new_session_with_meta(SessionPlace place) const {
    Request request{.method = "session/new", .params = JsonBox{place_params(place, nullptr)}};
    co_return co_await send_stamped(std::move(request), "session/new", budgets_.new_session);
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::new_session(std::filesystem::path cwd) const {
    SessionPlace place{.cwd = std::move(cwd)};
    co_return co_await new_session_with_meta(std::move(place));
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::load_with_meta(std::string session_id,
                                                                                 SessionPlace place) const {
    Request request{.method = "session/load", .params = JsonBox{place_params(place, &session_id)}};
    co_return co_await send_stamped(std::move(request), "session/load", budgets_.load);
}

asio::awaitable<std::expected<Json, ProtocolError>> Connection::resume_with_meta(std::string session_id,
                                                                                SessionPlace place) const {
    // Sent plainly, so unlike session/load its answer has no receipt number to order it against
    // updates.
    Request request{.method = "session/resume", .params = JsonBox{place_params(place, &session_id)}};
    co_return co_await plain(std::move(request), "session/resume", budgets_.resume);
}

asio::awaitable<std::expected<Stamped, ProtocolError>> Connection::set_option(std::string session_id,
                                                                             std::string config_id,
                                                                             OptionValue value) const {
    Json params{{"sessionId", session_id}, {"configId", config_id}};
    // A text goes as "value" alone; a boolean also needs its type, as in "type": "boolean",
    // "value": true.
    std::visit(text::overloaded{
                   [&](const std::string& word) { params["value"] = word; },
                   [&](bool flag) {
                       params["type"] = "boolean";
                       params["value"] = flag;
                   },
               },
               value);
    Request request{.method = "session/set_config_option", .params = JsonBox{std::move(params)}};
    co_return co_await send_stamped(std::move(request), "session/set_config_option", budgets_.set_option);
}

// Not a coroutine: the request is sent before this returns, and the blocks are copied into it, so
// the arguments need not outlive the call.
PendingResponse Connection::prompt(std::string_view session_id, const Json& blocks) const {
    const Request request{.method = "session/prompt", .params = JsonBox{Json{{"sessionId", session_id}, {"prompt", blocks}}}};
    return handle().send(request);
}

}  // namespace corvane::agents::acp
