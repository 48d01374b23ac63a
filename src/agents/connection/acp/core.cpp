/*
 * Carries JSON-RPC between callers and the adapter as single lines of text. A request goes from
 * Handle::send to Core, which stores a hook under a new id and queues the line; dispatch later
 * matches the response to that id and runs the hook, which wakes the PendingResponse. Incoming
 * requests and notifications become events in a queue shared by EventSender and EventReceiver.
 * Core::end refuses later sends and destroys the waiting hooks unrun, which a waiter sees as a
 * "connection ended" error. LineBuffer is independent of Core and turns raw reads into the lines
 * that dispatch expects.
 */
#include "agents/connection/acp/core.h"

#include "json/reader.h"
#include "log/log.h"
#include "rt/random_id.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace corvane::agents::acp {

namespace {

constexpr std::string_view target = "corvane::agents::acp";

// Strings from callers (paths, prompts) may hold bytes that are not UTF-8;
// they are sent with U+FFFD rather than making the whole message fail.
std::string line_of(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json envelope() { return Json{{"jsonrpc", "2.0"}}; }

// The code must be an integer that fits: read narrower, 4294935296 would
// wrap to -32000 and ask for a sign-in the adapter never asked for.
std::optional<int> code_of(const Json& object) {
    auto code = object.find("code");
    if (code == object.end()) return std::nullopt;
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so
    // each kind gets its own range check before the cast.
    if (code->is_number_unsigned()) {
        const auto value = code->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(value);
    }
    // Refuses floats as well, so a code of 1.0 is no code.
    if (!code->is_number_integer()) return std::nullopt;
    const auto value = code->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// An error member that is no error object (not an object, or without an
// integer code within range) makes the response invalid: the request fails
// with the internal error, never with a code the adapter did not send.
ProtocolError error_of(const Json& object) {
    ProtocolError error;
    const auto code = object.is_object() ? code_of(object) : std::nullopt;
    // Only the message is set here; the code stays at the default of ProtocolError.
    if (!code) {
        error.message = std::string{standard_message(internal_error)};
        return error;
    }
    error.code = *code;
    // A missing or non-text message does not invalidate the error, since the code alone is enough.
    if (auto message = object.find("message"); message != object.end() && message->is_string())
        error.message = message->get<std::string>();
    // A `data` member that is null is still boxed, which keeps it distinct from an absent one.
    if (auto data = object.find("data"); data != object.end()) error.data = JsonBox{*data};
    return error;
}

// find returns end() on a value that is not an object, so such a value simply gives false.
bool is_text(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string();
}

}  // namespace

// ---- JsonBox

namespace {

// What an empty box reads as; a null value is all zero bytes, so it reads
// right even before static initialisation has run.
const Json null_box_value;

}  // namespace

JsonBox::JsonBox() : value_{std::make_unique<Json>()} {}
JsonBox::JsonBox(Json value) : value_{std::make_unique<Json>(std::move(value))} {}
// Reads through *other, so copying a box that was moved from gives a box holding null.
JsonBox::JsonBox(const JsonBox& other) : value_{std::make_unique<Json>(*other)} {}
// Leaves the other box without a value; nothing is allocated, as noexcept requires.
JsonBox::JsonBox(JsonBox&& other) noexcept : value_{std::move(other.value_)} {}
JsonBox& JsonBox::operator=(const JsonBox& other) {
    if (this == &other) return *this;
    // An existing allocation is reused; only a box that was moved from needs a new one.
    if (value_) {
        *value_ = *other;
    } else {
        value_ = std::make_unique<Json>(*other);
    }
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept {
    // The old value goes to the other box and is destroyed with it.
    if (this != &other) std::swap(value_, other.value_);
    return *this;
}
JsonBox::~JsonBox() = default;

const Json& JsonBox::null_value() { return null_box_value; }

// Gives the box a new null value to write into; anything it still held is destroyed.
Json& JsonBox::revive() {
    value_ = std::make_unique<Json>();
    return *value_;
}

Json error_json(const ProtocolError& error) {
    Json object{{"code", error.code}, {"message", error.message}};
    // The first star opens the optional, the second the box. Without data the member is left out
    // rather than written as null.
    if (error.data) object["data"] = **error.data;
    return object;
}

// ---- Core

bool Core::enqueue(std::string line) { return outgoing.send(std::move(line)).has_value(); }

// Taking the id, storing the hook and queueing the line happen under one lock, so requests are
// queued in id order and end() cannot come between the steps.
std::optional<std::int64_t> Core::send_request(std::string_view method, const Json& params, Hook hook) {
    std::unique_lock lock{mutex_};
    if (ended_) {
        lock.unlock();
        return std::nullopt;  // the hook goes with this frame
    }
    const std::int64_t id = next_id_++;
    Json message = envelope();
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    // dispatch_response needs the same mutex to look up an id, so even an immediate answer finds
    // its hook.
    pending_.emplace(id, std::move(hook));
    // end() sets ended_ and closes the queue under this mutex, so it has not closed the queue if
    // ended_ was false above.
    enqueue(line_of(message));
    return id;
}

bool Core::send_notification(std::string_view method, const Json& params) {
    Json message = envelope();
    message["method"] = method;
    message["params"] = params;
    std::lock_guard lock{mutex_};
    return !ended_ && enqueue(line_of(message));
}

// The id goes back as the JSON value it arrived as, whether text or number.
bool Core::send_result(const Json& id, const Json& result) {
    Json message = envelope();
    message["id"] = id;
    message["result"] = result;
    std::lock_guard lock{mutex_};
    return !ended_ && enqueue(line_of(message));
}

bool Core::send_error(const Json& id, const ProtocolError& error) {
    Json message = envelope();
    message["id"] = id;
    message["error"] = error_json(error);
    std::lock_guard lock{mutex_};
    return !ended_ && enqueue(line_of(message));
}

void Core::end() {
    std::map<std::int64_t, Hook> dropped;
    {
        std::lock_guard lock{mutex_};
        ended_ = true;
        // The hooks are moved out and destroyed after the lock is released, because their
        // destructors run foreign code that may call back into this object, and mutex_ is not
        // recursive. A second call finds pending_ empty.
        dropped.swap(pending_);
        outgoing.close();
    }
}

void Core::dispatch(std::string_view line, const EventSender& events) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto parsed = json::parse(line);
    if (!parsed) {
        log::debug(target, "agents: the adapter wrote a line that is not JSON ({})", parsed.error().message);
        // A stray line costs only itself; the connection goes on.
        return;
    }
    // The parsed message is ours alone: handlers move its parts into events.
    Json& message = *parsed;
    if (!message.is_object()) return;
    // The kind follows from which members are present, not from their values: `method` with `id`
    // is a request, `method` alone a notification, and {"id":3,"result":null} a response. Anything
    // else is ignored, arrays included.
    if (is_text(message, "method")) {
        if (message.contains("id")) {
            dispatch_request(message, events);
        } else {
            dispatch_notification(message, events);
        }
    } else if (message.contains("id") && (message.contains("result") || message.contains("error"))) {
        dispatch_response(message);
    }
}

void Core::dispatch_request(Json& message, const EventSender& events) {
    const auto& method = message["method"].get_ref<const std::string&>();
    const Json& id = message["id"];
    // One method is served; any other is answered at once so that the adapter is not left waiting
    // for a reply.
    if (method != "session/request_permission") {
        send_error(id, {.code = method_not_found, .message = std::string{standard_message(method_not_found)}});
        return;
    }
    // Members are tested before they are subscripted, because the subscript on a mutable object
    // would insert a missing key.
    auto params = message.find("params");
    if (params == message.end() || !params->is_object() || !is_text(*params, "sessionId") ||
        !params->contains("toolCall") || !(*params)["toolCall"].is_object() || !params->contains("options") ||
        !(*params)["options"].is_array()) {
        send_error(id, {.code = invalid_params, .message = std::string{standard_message(invalid_params)}});
        return;
    }
    // Only `params` is moved out of the message, so `id` still refers to a live value. The
    // Responder shares ownership of the Core, which must therefore be held by a shared_ptr. If the
    // event cannot be queued, it is destroyed here and its Responder answers "cancelled".
    events.send(Permission{.id = rt::random_uuid(), .params = JsonBox{std::move(*params)}, .responder = Responder{shared_from_this(), JsonBox{id}}});
}

void Core::dispatch_notification(Json& message, const EventSender& events) {
    // Looked up with find: the subscript operator makes a key string first.
    const auto& method = message.find("method")->get_ref<const std::string&>();
    auto params = message.find("params");
    if (method == "session/update") {
        if (params == message.end() || !params->is_object() || !is_text(*params, "sessionId")) return;
        if (auto update = params->find("update"); update == params->end() || !update->is_object()) return;
        // Malformed updates have already returned, so they take no receipt.
        const auto receipt = next_receipt();
        events.send(Update{.params = JsonBox{std::move(*params)}, .receipt = receipt});
    } else if (method == "_claude/sdkMessage") {
        // Stays null when the notification carries no `message`; the event is sent all the same.
        Json sdk_message;
        if (params != message.end() && params->is_object()) {
            if (auto inner = params->find("message"); inner != params->end()) sdk_message = std::move(*inner);
        }
        const auto receipt = next_receipt();
        events.send(ClaudeSdk{.message = JsonBox{std::move(sdk_message)}, .receipt = receipt});
    }
    // Other notifications are declined; the default is to ignore them.
}

void Core::dispatch_response(Json& message) {
    const Json& id = message["id"];
    // Requests go out with integer ids, so an answer to "3" as text matches nothing.
    if (!id.is_number_integer()) return;
    Hook hook;
    {
        std::lock_guard lock{mutex_};
        auto found = pending_.find(id.get<std::int64_t>());
        if (found == pending_.end()) return;  // unknown or already given up
        // The hook is taken out under the lock but run after it is released, so it may send
        // another request without deadlock. As the entry is erased, a second response with the
        // same id is ignored.
        hook = std::move(found->second);
        pending_.erase(found);
    }
    // `error` wins when both members are present, and error_of handles one that is malformed.
    if (auto error = message.find("error"); error != message.end()) {
        hook(std::unexpected(error_of(*error)));
    } else {
        hook(std::move(message["result"]));
    }
}

std::string overlong_line_message(std::size_t limit) {
    // Shifting by 20 divides by 1,048,576 and rounds down: 16,777,216 bytes print as 16 MiB.
    return fmt::format("adapter sent a line longer than {} MiB", limit >> 20);
}

namespace {

// Drops a UTF-8 sequence that a cut left incomplete at the end.
void drop_broken_end(std::string& text) {
    std::size_t at = text.size();
    std::size_t continuation = 0;
    // Steps back over at most three continuation bytes, the most a UTF-8 sequence can have, to
    // reach the lead byte.
    while (at > 0 && continuation < 3 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) {
        --at;
        ++continuation;
    }
    if (at == 0) return;
    const auto lead = static_cast<unsigned char>(text[at - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For E2 82, the start of a three-byte sequence, one continuation byte was counted; 1 + 1 < 3,
    // so both bytes go. With the third byte present, 2 + 1 < 3 is false and the text stays.
    if (length > 1 && continuation + 1 < length) text.resize(at - 1);
}

}  // namespace

std::string LineBuffer::finish_line() {
    // Both exchanges reset the state for the next line. The marker is added after the cut, so a
    // cut line may exceed limit_ by the marker's length.
    std::string line = std::exchange(partial_, {});
    if (std::exchange(cutting_, false)) line.append(cut_marker);
    return line;
}

template <typename Whole, typename Gathered>
void LineBuffer::split(std::string_view bytes, Whole&& whole, Gathered&& gathered) {
    std::size_t start = 0;
    // Each turn takes the bytes up to the next line feed, or to the end of the input. Once
    // overflowed_ is set, later feeds take nothing.
    while (!overflowed_) {
        const auto end = bytes.find('\n', start);
        auto piece = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A whole line within these bytes is handed on as it lies, not gathered.
        if (end != std::string_view::npos && partial_.empty() && !cutting_ && piece.size() <= limit_) {
            // The carriage return is removed after the size check, so it counts towards the limit.
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            whole(piece);
            start = end + 1;
            continue;
        }
        if (!cutting_) {
            // partial_ never exceeds limit_, so this cannot wrap. With a limit of 8 and 5 bytes
            // gathered, room is 3: a piece of 3 fits, while a piece of 4 is refused or cut to 3.
            const std::size_t room = limit_ - partial_.size();
            if (piece.size() <= room) {
                partial_.append(piece);
            } else if (long_lines_ == LongLines::refuse) {
                // Lines completed earlier in the same feed have already been handed on; only the
                // overlong one is lost.
                overflowed_ = true;
                partial_ = {};
                return;
            } else {
                partial_.append(piece.substr(0, room));
                drop_broken_end(partial_);
                cutting_ = true;
            }
        }
        // Without a line feed the line is unfinished, and partial_ or cutting_ carries it into the
        // next feed.
        if (end == std::string_view::npos) return;
        // Covers a carriage return that came in an earlier read than its line feed. In a cut line
        // the last byte kept is not the line's end, so it stays.
        if (!cutting_ && !partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        gathered(finish_line());
        start = end + 1;
    }
}

void LineBuffer::feed(std::string_view bytes, std::vector<std::string>& lines) {
    split(
        bytes, [&](std::string_view line) { lines.emplace_back(line); },
        [&](std::string line) { lines.push_back(std::move(line)); });
}

void LineBuffer::feed(std::string_view bytes, std::vector<std::string_view>& lines) {
    // This ends the life of the views given out by the previous feed. gathered_ must be a deque:
    // one feed can gather several overlong lines, and a vector would move the earlier strings and
    // leave their views dangling.
    gathered_.clear();
    split(
        bytes, [&](std::string_view line) { lines.push_back(line); },
        [&](std::string line) { lines.emplace_back(gathered_.emplace_back(std::move(line))); });
}

std::string LineBuffer::take_rest() {
    // The test of cutting_ keeps the marker even when the cut left no bytes at all.
    if (overflowed_ || (partial_.empty() && !cutting_)) return {};
    return finish_line();
}

// ---- Responder

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // A request still held by this responder is answered "cancelled" when `dropped` leaves
        // scope.
        Responder dropped{std::move(*this)};
        core_ = std::move(other.core_);
        id_ = std::move(other.id_);
    }
    return *this;
}

Responder::~Responder() {
    // core_ is null once the request was answered or the responder moved from, so a request gets
    // one answer.
    if (!core_) return;
    core_->send_result(*id_, Json{{"outcome", {{"outcome", "cancelled"}}}});
}

bool Responder::respond(const Json& result) {
    // Taking core_ out first marks the request as answered; a second call returns false and the
    // destructor stays silent.
    auto core = std::move(core_);
    return core && core->send_result(*id_, result);
}

void Responder::respond_error(const ProtocolError& error) {
    if (auto core = std::move(core_)) core->send_error(*id_, error);
}

// ---- events

struct EventQueue {
    rt::UnboundedChannel<AcpEvent> channel;
    // Counts the EventSender objects that hold the queue; the last to go closes the channel.
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> receiver_gone{false};
};

EventSender::EventSender(std::shared_ptr<EventQueue> queue) : queue_{std::move(queue)} { ++queue_->senders; }
EventSender::EventSender(const EventSender& other) : queue_{other.queue_} {
    if (queue_) ++queue_->senders;
}
EventSender& EventSender::operator=(const EventSender& other) {
    // The copy is counted before the old queue is released, so assigning between senders of one
    // queue never brings the count to zero and closes it.
    EventSender copy{other};
    return *this = std::move(copy);
}
EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        EventSender dropped{std::move(*this)};
        queue_ = std::move(other.queue_);
    }
    return *this;
}
EventSender::~EventSender() {
    if (queue_ && --queue_->senders == 0) queue_->channel.close();
}

bool EventSender::send(AcpEvent event) const {
    // False for a sender that was moved from, or once the receiver is gone.
    if (!queue_ || queue_->receiver_gone.load()) return false;
    return queue_->channel.send(std::move(event)).has_value();
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        EventReceiver dropped{std::move(*this)};
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    if (!queue_) return;
    // The flag and the close come before the drain. Otherwise an event sent meanwhile could stay
    // in a queue that senders keep alive, and a permission request in it would go unanswered.
    queue_->receiver_gone.store(true);
    queue_->channel.close();
    // Queued permission requests are answered as they go.
    while (queue_->channel.try_receive()) {
    }
}

boost::asio::awaitable<std::optional<AcpEvent>> EventReceiver::receive() { return queue_->channel.receive(); }
std::optional<AcpEvent> EventReceiver::try_receive() { return queue_->channel.try_receive(); }

std::pair<EventSender, EventReceiver> event_channel() {
    auto queue = std::make_shared<EventQueue>();
    return {EventSender{queue}, EventReceiver{queue}};
}

// ---- handle

struct PendingResponse::Slot {
    // The sending end lives in the hook stored by Core, so destroying the hook is what ends the
    // wait without a value.
    rt::OneshotReceiver<std::expected<Json, ProtocolError>> receiver;
};

PendingResponse::PendingResponse(std::optional<std::int64_t> id, std::string label, std::unique_ptr<Slot> slot)
    : id_{id}, label_{std::move(label)}, slot_{std::move(slot)} {}
PendingResponse::PendingResponse(PendingResponse&&) noexcept = default;
PendingResponse::~PendingResponse() = default;

boost::asio::awaitable<void> PendingResponse::ready() { co_await slot_->receiver.ready(); }

boost::asio::awaitable<std::expected<Json, ProtocolError>> PendingResponse::wait() {
    auto got = co_await slot_->receiver.receive();
    // Nothing was received because the hook was dropped unrun, either by Core::end or by a send
    // after it.
    if (!got) co_return std::unexpected(connection_ended_err(label_));
    co_return std::move(*got);
}

PendingResponse Handle::send(const Request& request) const { return send(request, request.method); }

PendingResponse Handle::send(const Request& request, std::string label) const {
    auto [sender, receiver] = rt::oneshot<std::expected<Json, ProtocolError>>();
    // On an ended connection the id is none and the hook is already gone; the caller still gets a
    // PendingResponse, whose wait() reports the ended connection.
    auto id = core_->send_request(request.method, *request.params,
                                  [sender = std::move(sender)](std::expected<Json, ProtocolError> result) mutable {
                                      // The waiter may have gone before the answer came, so a
                                      // failed send is ignored.
                                      [[maybe_unused]] auto sent = sender.send(std::move(result));
                                  });
    return PendingResponse{id, std::move(label), std::make_unique<PendingResponse::Slot>(std::move(receiver))};
}

bool Handle::notify(std::string_view method, const Json& params) const { return core_->send_notification(method, params); }

CancelOnDrop::~CancelOnDrop() {
    // This only tells the adapter. The hook stays in Core until a response arrives or the
    // connection ends.
    if (id_) handle_.notify("$/cancel_request", Json{{"requestId", *id_}});
}

}  // namespace corvane::agents::acp
