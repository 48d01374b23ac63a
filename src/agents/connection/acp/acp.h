#pragma once

// The Agent Client Protocol client: JSON-RPC 2.0, one JSON object per line,
// on an adapter child's standard input and output. A Connection owns the
// child and its group; what the adapter sends arrives as AcpEvents on a
// channel whose receiving side the owner keeps, numbered from one process-
// wide counter so that stamped responses can be ordered against updates.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/connection/process/process.h"
#include "agents/resources/model/mod.h"
#include "rt/oneshot.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::acp {

using Json = nlohmann::ordered_json;

// One JSON value held by pointer, so this header needs only the forward
// declaration; copies are deep. A default box holds null.
class JsonBox {
public:
    JsonBox();
    JsonBox(Json value);  // implicit: a box stands for its value
    JsonBox(const JsonBox& other);
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(const JsonBox& other);
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    [[nodiscard]] const Json& operator*() const { return *get(); }
    [[nodiscard]] Json& operator*() { return value_ ? *value_ : revive(); }
    [[nodiscard]] const Json* operator->() const { return get(); }
    [[nodiscard]] Json* operator->() { return value_ ? value_.get() : &revive(); }

private:
    [[nodiscard]] const Json* get() const { return value_ ? value_.get() : &null_value(); }
    [[nodiscard]] static const Json& null_value();
    Json& revive();  // gives a moved-from box a null of its own

    // Empty only once moved from, so that a move allocates nothing (events
    // move several times on their way through the channel); reads as null.
    std::unique_ptr<Json> value_;
};

// ---- protocol errors

inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int request_cancelled = -32800;
inline constexpr int auth_required = -32000;
inline constexpr int resource_not_found = -32002;

struct ProtocolError {
    int code = internal_error;
    std::string message;
    std::optional<JsonBox> data{};
};

// The standard message of a code ("Internal error" for -32603); empty for
// codes of the adapter's own.
[[nodiscard]] std::string_view standard_message(int code);
// "{message} ({code})".
[[nodiscard]] std::string describe(const ProtocolError& error);
// The internal error with data {"reason": "timeout", "what": what,
// "after_secs": whole seconds}.
[[nodiscard]] ProtocolError timeout_err(std::string_view what, std::chrono::nanoseconds after);
// The internal error with data {"reason": "connection ended", "what": what}.
[[nodiscard]] ProtocolError connection_ended_err(std::string_view what);
// The message, then the data when it is a text, then the texts under the
// data's "error", "message" and "reason" (empty ones included).
[[nodiscard]] std::vector<std::string> diagnostic_texts(const ProtocolError& error);
// Whether a diagnostic text names exhausted capacity (quota, usage, session
// or rate limits, usage credits), ignoring ASCII case.
[[nodiscard]] bool is_capacity_error(const ProtocolError& error);

// ---- steering

enum class SteeringOutcome { injected, not_injected, uncertain };

[[nodiscard]] std::string_view wire_name(SteeringOutcome outcome);
// Written as its wire name; read from the wire name, from an object whose
// one member is named by it (null or empty object inside), or from its
// position 0 to 2. Any other value: an error naming the three words.
[[nodiscard]] Json to_json(SteeringOutcome outcome);
[[nodiscard]] std::expected<SteeringOutcome, std::string> read_steering_outcome(const Json& value);

struct SteeringResult {
    SteeringOutcome outcome;
    std::string reason;  // "injected", "no_running_turn", "delivery_unconfirmed"
    friend bool operator==(const SteeringResult&, const SteeringResult&) = default;
};

// A request ready to be sent on a Handle.
struct Request {
    std::string method;
    JsonBox params;
};

// "_session/steering" for a running turn; tells the adapter not to start a
// turn when none runs.
[[nodiscard]] Request steering_request(std::string_view session_id, const Json& prompt);
[[nodiscard]] SteeringResult steering_outcome(const std::expected<Json, ProtocolError>& answer);

// ---- incoming happenings

// Receipt numbers: one counter for the process, shared by every connection;
// the first number drawn is 1 and none repeats.
inline std::atomic<std::uint64_t> RECEIPT_SEQ{0};
[[nodiscard]] inline std::uint64_t next_receipt() { return RECEIPT_SEQ.fetch_add(1) + 1; }

struct Core;

// Answers one "session/request_permission". Dropped unanswered, it answers
// with the cancelled outcome, so the adapter never waits and nothing is
// granted. Answers after the connection ended go nowhere.
class Responder {
public:
    Responder(Responder&& other) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    ~Responder();

    // False when the connection had already ended: the answer went nowhere.
    bool respond(const Json& result);
    void respond_error(const ProtocolError& error);
    [[nodiscard]] bool answered() const { return core_ == nullptr; }

private:
    friend struct Core;
    Responder(std::shared_ptr<Core> core, JsonBox id) : core_{std::move(core)}, id_{std::move(id)} {}
    std::shared_ptr<Core> core_;
    JsonBox id_;
};

struct Update {
    JsonBox params;  // {"sessionId", "update"} as the adapter sent them
    std::uint64_t receipt = 0;
};
struct Permission {
    std::string id;  // a fresh random UUID, hyphenated lower case
    JsonBox params;  // {"sessionId", "toolCall", "options"}
    Responder responder;
};
struct ClaudeSdk {
    JsonBox message;  // the "message" param of "_claude/sdkMessage"; null when absent
    std::uint64_t receipt = 0;
};
struct Closed {
    std::string reason;  // "closed", or "{message} ({code})" of the library's error
};
// Put in by the stream's owner; the consumer completes it on reaching it.
struct Drain {
    rt::OneshotSender<std::monostate> done;
};

using AcpEvent = std::variant<Update, Permission, ClaudeSdk, Closed, Drain>;

struct EventQueue;

// The sending side of an unbounded channel of events; copies are clones.
// Sending never waits. When the receiver is gone the event is dropped.
class EventSender {
public:
    EventSender(const EventSender& other);
    EventSender(EventSender&& other) noexcept = default;
    EventSender& operator=(const EventSender& other);
    EventSender& operator=(EventSender&& other) noexcept;
    ~EventSender();

    // False when the receiver is gone (the event was dropped).
    bool send(AcpEvent event) const;

private:
    friend std::pair<EventSender, class EventReceiver> event_channel();
    explicit EventSender(std::shared_ptr<EventQueue> queue);
    std::shared_ptr<EventQueue> queue_;
};

// The receiving side. The channel ends once every sender is gone and the
// events sent before are taken. Dropping it drops the queued events (their
// permission requests are answered cancelled).
class EventReceiver {
public:
    EventReceiver(EventReceiver&& other) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept;
    ~EventReceiver();

    [[nodiscard]] boost::asio::awaitable<std::optional<AcpEvent>> receive();
    [[nodiscard]] std::optional<AcpEvent> try_receive();

private:
    friend std::pair<EventSender, EventReceiver> event_channel();
    explicit EventReceiver(std::shared_ptr<EventQueue> queue) : queue_{std::move(queue)} {}
    std::shared_ptr<EventQueue> queue_;
};

[[nodiscard]] std::pair<EventSender, EventReceiver> event_channel();

enum class Direction { standard_input, standard_output, standard_error };
// Sees every line: before it is written, as it is read from standard
// output, and each standard-error line. Called from the connection's tasks.
using LineObserver = std::shared_ptr<const std::function<void(std::string_view line, Direction direction)>>;

// ---- starting an adapter

struct SpawnSpec {
    std::string program;
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};  // the child's whole environment
    std::filesystem::path cwd;
    std::optional<resources::Slot> slot{};
};

// Starts the adapter child with its three streams piped, through `spawner`
// when given, else platform::spawn. Its failure text comes back unchanged.
[[nodiscard]] std::expected<process::OwnedChild, std::string> spawn(const SpawnSpec& spec,
                                                                    const process::Spawner& spawner = nullptr);

// ---- the protocol handle

// A sent request's response, to be awaited once.
class PendingResponse {
public:
    // Defined where the slot is complete, so holders outside the layer can move it.
    PendingResponse(PendingResponse&&) noexcept;
    ~PendingResponse();

    // The request's JSON-RPC id; none when the connection had already ended.
    [[nodiscard]] std::optional<std::int64_t> id() const { return id_; }
    // The response or the adapter's error; when the connection ends first,
    // the internal error with {"reason": "connection ended", "what": label}.
    [[nodiscard]] boost::asio::awaitable<std::expected<Json, ProtocolError>> wait();
    // Returns once wait() would not wait, taking nothing: the form to race
    // against other signals, whose race may drop a completed branch's result.
    [[nodiscard]] boost::asio::awaitable<void> ready();

private:
    friend class Handle;
    struct Slot;
    PendingResponse(std::optional<std::int64_t> id, std::string label, std::unique_ptr<Slot> slot);
    std::optional<std::int64_t> id_;
    std::string label_;
    std::unique_ptr<Slot> slot_;
};

// The connection's handle for sending; copies stay valid while the
// connection runs and are harmless after. Thread-safe.
class Handle {
public:
    explicit Handle(std::shared_ptr<Core> core) : core_{std::move(core)} {}

    [[nodiscard]] PendingResponse send(const Request& request) const;
    [[nodiscard]] PendingResponse send(const Request& request, std::string label) const;
    // False when the connection has ended (nothing was sent).
    bool notify(std::string_view method, const Json& params) const;

private:
    friend class Connection;
    std::shared_ptr<Core> core_;
};

// A response with its place in the receipt order.
struct Stamped {
    JsonBox value;
    std::uint64_t receipt = 0;
};

// Guards one sent request: dropped while armed, it sends "$/cancel_request"
// for the request's id.
class CancelOnDrop {
public:
    CancelOnDrop(Handle handle, std::int64_t id) : handle_{std::move(handle)}, id_{id} {}
    CancelOnDrop(CancelOnDrop&& other) noexcept
        : handle_{std::move(other.handle_)}, id_{std::exchange(other.id_, std::nullopt)} {}
    CancelOnDrop& operator=(CancelOnDrop&&) = delete;
    ~CancelOnDrop();

    void settled() { id_.reset(); }

private:
    Handle handle_;
    std::optional<std::int64_t> id_;
};

// Time budgets of the requests and the close; tests shorten them.
struct Budgets {
    std::chrono::nanoseconds initialize = std::chrono::seconds(15);
    std::chrono::nanoseconds authenticate = std::chrono::seconds(300);
    std::chrono::nanoseconds new_session = std::chrono::seconds(30);
    std::chrono::nanoseconds load = std::chrono::seconds(300);
    std::chrono::nanoseconds resume = std::chrono::seconds(30);
    std::chrono::nanoseconds set_option = std::chrono::seconds(15);
    std::chrono::nanoseconds close = std::chrono::seconds(5);
    std::chrono::nanoseconds close_confirm = std::chrono::seconds(1);
};

// A session configuration value: an option value id, or a boolean.
using OptionValue = std::variant<std::string, bool>;

struct SessionPlace {
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> additional_directories{};
    JsonBox mcp_servers{};  // a list of server entries; null sends an empty list
    std::optional<JsonBox> meta{};
};

struct Task;
struct StderrTail;
class Connection;

// Opens the connection on a started child with piped streams. On any
// failure the child's group is killed: "no stdin pipe", "no stdout pipe",
// "no stderr pipe", or "adapter connection ended before it opened: {}" with
// the scrubbed standard-error lines joined by " | " (lines that look like
// secrets left out) when the adapter's output ended before it opened.
[[nodiscard]] boost::asio::awaitable<std::expected<Connection, std::string>> connect_spawned(
    process::OwnedChild child, EventSender events, LineObserver observer = nullptr);

// One client connection to one adapter child. Requests may be sent from
// several tasks at once; `close` needs the connection alone.
class Connection {
public:
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    // Not closed: stops the connection task and kills the group at once,
    // without waiting; the child's drop kills group and leader again.
    ~Connection();

    [[nodiscard]] Handle handle() const { return Handle{core_}; }
    [[nodiscard]] const process::ProcessTree& tree() const { return *tree_; }
    // The last 200 standard-error lines, oldest first, known secrets scrubbed.
    [[nodiscard]] std::vector<std::string> stderr_tail() const;

    void set_budgets(const Budgets& budgets) { budgets_ = budgets; }
    [[nodiscard]] const Budgets& budgets() const { return budgets_; }
    // Registered state that outlives the connection.
    void set_clock(rt::Clock& clock) { clock_ = &clock; }

    [[nodiscard]] boost::asio::awaitable<std::expected<Json, ProtocolError>> initialize() const;
    // Answers the adapter's answer (which callers may ignore) or its error.
    [[nodiscard]] boost::asio::awaitable<std::expected<Json, ProtocolError>> authenticate(std::string method_id) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<Stamped, ProtocolError>> new_session_with_meta(
        SessionPlace place) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<Stamped, ProtocolError>> new_session(
        std::filesystem::path cwd) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<Stamped, ProtocolError>> load_with_meta(
        std::string session_id, SessionPlace place) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<Json, ProtocolError>> resume_with_meta(
        std::string session_id, SessionPlace place) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<Stamped, ProtocolError>> set_option(
        std::string session_id, std::string config_id, OptionValue value) const;
    // Written at once; no time-out, stamp or guard: the caller decides.
    [[nodiscard]] PendingResponse prompt(std::string_view session_id, const Json& blocks) const;

    // Sends with the gate held until its response hook exists, so the
    // response's receipt number falls between the updates around it. Past
    // `limit`: timeout_err, and the adapter is sent "$/cancel_request".
    [[nodiscard]] boost::asio::awaitable<std::expected<Stamped, ProtocolError>> send_stamped(
        Request request, std::string label, std::chrono::nanoseconds limit) const;

    // Ends the connection and the adapter's group within the close budget
    // plus the confirmation budget. Never fails; closing again only kills
    // the (empty) group.
    [[nodiscard]] boost::asio::awaitable<void> close();

private:
    friend boost::asio::awaitable<std::expected<Connection, std::string>> connect_spawned(process::OwnedChild,
                                                                                        EventSender, LineObserver);
    Connection(process::OwnedChild child, std::shared_ptr<Core> core, std::shared_ptr<StderrTail> tail,
               std::unique_ptr<Task> task);

    [[nodiscard]] rt::Clock& clock() const;
    [[nodiscard]] boost::asio::awaitable<std::expected<Json, ProtocolError>> plain(Request request, std::string label,
                                                                                   std::chrono::nanoseconds limit) const;

    std::optional<process::OwnedChild> child_;
    std::shared_ptr<Core> core_;  // the handle's state and the gate
    std::optional<process::ProcessTree> tree_;
    std::shared_ptr<StderrTail> stderr_;
    std::unique_ptr<Task> task_;  // the stop signal and the connection task
    Budgets budgets_{};
    rt::Clock* clock_ = nullptr;
};

// spawn, then connect_spawned; a start failure comes back unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<Connection, std::string>> connect(
    SpawnSpec spec, EventSender events, LineObserver observer = nullptr, process::Spawner spawner = nullptr);

// A copy of a standard-error tail with known secrets scrubbed; a line that
// ends in cut_marker was cut where it was read, and its kept start is
// scrubbed as cut (local_secrets::scrub_cut_off).
[[nodiscard]] std::vector<std::string> scrubbed_tail(const std::vector<std::string>& tail);

}  // namespace corvane::agents::acp
