#pragma once

// The records an engine step's parts exchange: the claimed order, the part
// bodies posted to the platform, tool calls and their answers, the messages
// of a running step and the per-account slot. Pure apart from the slot's
// process-wide set.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/connection/engine_step/step_id/step_id.h"
#include "rt/channel.h"
#include "rt/oneshot.h"

namespace corvane::agents::engine_step {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view server_name = "redezidid";
inline constexpr std::string_view steps_folder_name = "engine/steps";
inline constexpr std::size_t system_max = 65'536;
inline constexpr std::size_t prompt_max = 131'072;
inline constexpr std::uint64_t seconds_min = 10;
inline constexpr std::uint64_t seconds_max = 120;
inline constexpr std::uint64_t answer_max_limit = 32'768;
inline constexpr std::size_t tools_max = 64;
inline constexpr std::size_t tools_json_max = 65'536;

struct Image {
    std::string media_type;
    std::string data;  // standard Base64, as received
};

struct Tool {
    std::string name;
    std::string description;
    acp::JsonBox input_schema;
};

struct Order {
    std::string step;
    std::string engine;
    std::string profile;
    std::string model;
    std::string system;
    std::string prompt;
    std::vector<Image> images{};
    std::vector<Tool> tools{};
    std::uint64_t seconds = seconds_min;
    std::uint64_t answer_max = 1;
};

// 1 to 64 ASCII letters, digits, "-", "." or "_".
[[nodiscard]] bool plain_name(std::string_view text);

// The order claimed for `id`, or the refusal word: "failed" for an
// unusable tool list, "unsupported" for every other failed check.
[[nodiscard]] std::expected<Order, std::string> read_order(const Json& value, std::string_view id);
[[nodiscard]] std::expected<std::vector<Image>, std::string> images_of(const Json* value);
[[nodiscard]] std::expected<std::vector<Tool>, std::string> tools_of(const Json* value);

// Part bodies, keys in wire order.
[[nodiscard]] Json part(std::uint64_t seq, std::string_view text);
[[nodiscard]] Json end_part(std::uint64_t seq, std::string_view stop, const std::optional<acp::JsonBox>& usage,
                            const std::optional<std::string>& model);
[[nodiscard]] Json fail_part(std::uint64_t seq, std::string_view reason, const std::optional<std::string>& until);

// Takes the front of `text` of at most `limit` bytes, moved back to a UTF-8
// character boundary; the rest stays in `text`.
[[nodiscard]] std::string front(std::string& text, std::size_t limit);

struct Call {
    std::string id;
    std::string name;
    acp::JsonBox input;
};

struct CallAnswer {
    struct Answer {
        std::string text;
        bool error = false;
    };
    struct Failed {};
    struct TimedOut {};
    std::variant<Failed, Answer, TimedOut> value;
};

// A tool-call reply's data: an answer, "not yet" (nullopt inside), or a
// failure (the outer none).
struct NotYet {};
[[nodiscard]] std::optional<std::variant<CallAnswer::Answer, NotYet>> call_reply(const Json& data);

// Whether the engine may make this tool call (the call serialised as JSON).
[[nodiscard]] bool call_allowed(const Json& call, const std::vector<Tool>& tools);

// The prompt's image blocks, or "unsupported".
[[nodiscard]] std::expected<Json, std::string> image_blocks(const std::vector<Image>& images, bool accepts);

// The broker's JSON-RPC reply lines, compact, without a line feed.
[[nodiscard]] std::string rpc_result(const Json& id, const Json& result);
[[nodiscard]] std::string rpc_error(const Json& id, std::int64_t code, std::string_view message);

// The MCP forms of the tools, in order.
[[nodiscard]] Json tools_handle(const std::vector<Tool>& tools);

// The elements' names: a string itself, else its "name" string, else "?".
[[nodiscard]] std::vector<std::string> names(const Json& array);

// Whitespace and control characters collapsed to single blanks, at most 80
// bytes; none when nothing is left.
[[nodiscard]] std::optional<std::string> plain_text(std::string_view text);

struct Outcome {
    struct Done {
        std::optional<std::string> model{};
        std::optional<acp::JsonBox> usage{};
        std::string stop;
    };
    struct Failed {
        std::string reason;
        std::optional<std::string> until{};
    };
    struct Cancelled {};
    std::variant<Cancelled, Done, Failed> value;

    [[nodiscard]] static Outcome failed(std::string reason) { return Outcome{Failed{std::move(reason)}}; }
};

void log_outcome(std::string_view engine, const Outcome& outcome, std::uint64_t seconds);

// ---- the step's message channel: several senders, one receiver

struct Msg {
    struct Part {
        std::string text;
    };
    struct CallMsg {
        Call call;
        std::shared_ptr<rt::OneshotSender<CallAnswer>> answer;
    };
    struct End {
        Outcome outcome;
    };
    std::variant<Part, CallMsg, End> value;
};

class MsgReceiver;

// Copies are clones; the channel ends once every clone is gone.
class MsgSender {
public:
    // False when the receiver is gone or the channel closed.
    bool send(Msg message) const;

private:
    friend std::pair<MsgSender, MsgReceiver> msg_channel();
    struct Count;
    explicit MsgSender(std::shared_ptr<Count> count) : count_{std::move(count)} {}
    std::shared_ptr<Count> count_;
};

class MsgReceiver {
public:
    [[nodiscard]] boost::asio::awaitable<std::optional<Msg>> receive();
    [[nodiscard]] std::optional<Msg> try_receive();
    [[nodiscard]] boost::asio::awaitable<void> ready();
    ~MsgReceiver();
    MsgReceiver(MsgReceiver&&) noexcept = default;
    MsgReceiver& operator=(MsgReceiver&&) noexcept = default;

private:
    friend std::pair<MsgSender, MsgReceiver> msg_channel();
    explicit MsgReceiver(std::shared_ptr<rt::UnboundedChannel<Msg>> channel) : channel_{std::move(channel)} {}
    std::shared_ptr<rt::UnboundedChannel<Msg>> channel_;
};

[[nodiscard]] std::pair<MsgSender, MsgReceiver> msg_channel();

// ---- one step per (engine, account)

class Slot {
public:
    [[nodiscard]] static std::optional<Slot> take(std::string engine, std::string account);
    Slot(Slot&& other) noexcept : pair_{std::exchange(other.pair_, std::nullopt)} {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    [[nodiscard]] const std::string& engine() const { return pair_->first; }
    [[nodiscard]] const std::string& account() const { return pair_->second; }

private:
    explicit Slot(std::pair<std::string, std::string> pair) : pair_{std::move(pair)} {}
    std::optional<std::pair<std::string, std::string>> pair_;
};

// The accounts that run a step now; for tests and the slot.
[[nodiscard]] std::set<std::pair<std::string, std::string>> busy_accounts();

}  // namespace corvane::agents::engine_step
