/*
 * Checks and converts the data of an engine step: the order that comes in, the numbered parts that
 * go out, and the tool calls in between. read_order turns JSON into an Order or a refusal word; it
 * checks images for shape, while their type and size wait for image_blocks. The message channel
 * closes when its last sender or its receiver goes away. A process-wide set under one mutex holds
 * the busy engine and account pairs, which Slot adds and removes.
 */
#include "agents/connection/engine_step/records.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/runtime/fields/json_fields.h"
#include "log/log.h"
#include "text/overloaded.h"

namespace corvane::agents::engine_step {

using fields::member;
using fields::text_member;
using fields::whole;

namespace {

constexpr std::string_view log_target = "agents::engine_step";
constexpr std::string_view unsupported = "unsupported";
constexpr std::size_t images_max = 5;
// The Base64 length of image_bytes_max: 5,242,880 bytes make 1,747,627 groups of three, the last
// one short, and four characters per group give 6,990,508.
constexpr std::size_t image_base64_max = 6'990'508;
constexpr std::size_t image_bytes_max = 5'242'880;
// Four images of the full 5,242,880 bytes fill this exactly, so a fifth fits just when others are
// smaller.
constexpr std::size_t images_bytes_max = 20'971'520;
constexpr std::size_t tool_name_max = 48;
constexpr std::size_t description_max = 4096;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Empty text counts as blank, and whitespace here means the ASCII kind alone.
bool blank(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Letter-and-digit groups joined by single "_".
bool tool_name(std::string_view name) {
    if (name.empty() || name.size() > tool_name_max) return false;
    if (name.front() == '_' || name.back() == '_') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_') {
            // Reading i + 1 stays inside the name because a trailing "_" was refused above.
            // Barring "__" also keeps the split in call_allowed clear, where "__" parts the server
            // from the tool.
            if (name[i + 1] == '_') return false;
        } else if (!ascii_alnum(name[i])) {
            return false;
        }
    }
    return true;
}

// Counts the bytes that are not UTF-8 continuation bytes, so a two-byte "é" is one character.
std::size_t utf8_chars(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The decoded size of canonical standard Base64; none when it is not.
std::optional<std::size_t> base64_size(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" count as padding; a third meets the alphabet check and is refused.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t data_end = text.size() - padding;
    for (std::size_t i = 0; i < data_end; ++i)
        if (alphabet.find(text[i]) == std::string_view::npos) return std::nullopt;
    if (padding > 0) {
        // The unused bits of the last character must be zero.
        const auto last = alphabet.find(text[data_end - 1]);
        if ((last & (padding == 1 ? 0x03 : 0x0f)) != 0) return std::nullopt;
    }
    // "TQ==" gives 4 / 4 * 3 - 2 = 1 byte, while "TR==" was refused above because R is 17 and its
    // low four bits are not zero. Empty text gives 0, which image_blocks refuses.
    return text.size() / 4 * 3 - padding;
}

bool is_space_or_control(char32_t c) {
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    switch (c) {
        case U' ': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029': case U'\u202F':
        case U'\u205F': case U'\u3000': case U'\u0085':
            return true;
        default:
            return c >= U'\u2000' && c <= U'\u200A';
    }
}

// The code point at `pos` and its length; invalid bytes count as one
// character of their own.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    if (pos + length > text.size()) length = 1;
    // A lead byte whose continuation is missing stands alone, so the byte
    // after it (a line feed, say) is still read as itself.
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) length = 1;
    // An invalid byte is returned as its own value, so a stray 0x85 reads as U+0085 and becomes a
    // gap in plain_text.
    if (length == 1) return {byte, 1};
    // The mask drops the length marker of the lead byte: C3 A9 gives 0x03, then 3 * 64 + 0x29 =
    // 0xE9, "é".
    char32_t c = byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return {c, length};
}

// The set may be touched just while the lock is held, so a caller must keep lock alive as long as
// it uses the reference. The mutex is not recursive: calling this again on the same thread with
// the lock held would hang.
std::set<std::pair<std::string, std::string>>& busy_set(std::unique_lock<std::mutex>& lock) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> busy;  // guarded by mutex
    lock = std::unique_lock{mutex};
    return busy;
}

}  // namespace

bool plain_name(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           std::ranges::all_of(text, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::expected<std::vector<Image>, std::string> images_of(const Json* value) {
    std::vector<Image> images;
    if (value == nullptr || value->is_null()) return images;
    if (!value->is_array()) return std::unexpected(std::string{unsupported});
    for (const auto& element : *value) {
        const auto* media_type = text_member(element, "media_type");
        const auto* data = text_member(element, "data");
        if (media_type == nullptr || data == nullptr) return std::unexpected(std::string{unsupported});
        images.push_back(Image{*media_type, *data});
    }
    return images;
}

std::expected<std::vector<Tool>, std::string> tools_of(const Json* value) {
    const std::string refused = "failed";
    std::vector<Tool> tools;
    if (value == nullptr || value->is_null()) return tools;
    // Leaving the tools out means none, but an empty array is refused.
    if (!value->is_array() || value->empty() || value->size() > tools_max) return std::unexpected(refused);
    // Measures the JSON as written out again here, without extra whitespace, not the bytes that
    // arrived.
    if (value->dump().size() > tools_json_max) return std::unexpected(refused);
    std::set<std::string> seen;
    for (const auto& element : *value) {
        const auto* name = text_member(element, "name");
        const auto* description = text_member(element, "description");
        const Json* schema = member(element, "input_schema");
        if (name == nullptr || !tool_name(*name)) return std::unexpected(refused);
        if (description == nullptr || utf8_chars(*description) > description_max) return std::unexpected(refused);
        if (schema == nullptr || !schema->is_object()) return std::unexpected(refused);
        // A repeated name refuses the whole list, as call_allowed tells tools apart by name alone.
        if (!seen.insert(*name).second) return std::unexpected(refused);
        tools.push_back(Tool{*name, *description, acp::JsonBox{*schema}});
    }
    return tools;
}

std::expected<Order, std::string> read_order(const Json& value, std::string_view id) {
    const auto refuse = [] { return std::unexpected(std::string{unsupported}); };
    const auto* step = text_member(value, "step");
    // The order must carry the step id that was asked for; one for another step is refused.
    if (step == nullptr || *step != id) return refuse();
    const auto* engine = text_member(value, "engine");
    if (engine == nullptr || *engine != engines::wire_name(engines::EngineId::claude)) return refuse();
    const auto* profile = text_member(value, "profile");
    const auto* model = text_member(value, "model");
    if (profile == nullptr || !plain_name(*profile) || model == nullptr || !plain_name(*model)) return refuse();
    const auto* system = text_member(value, "system");
    if (system == nullptr || system->size() > system_max || blank(*system)) return refuse();
    const auto* prompt = text_member(value, "prompt");
    if (prompt == nullptr || prompt->size() > prompt_max || blank(*prompt)) return refuse();
    // Seconds out of range are clamped when the Order is built, while an answer_max out of range
    // refuses it.
    const auto seconds = whole(member(value, "seconds"));
    if (!seconds) return refuse();
    const auto answer_max = whole(member(value, "answer_max"));
    if (!answer_max || *answer_max < 1 || *answer_max > answer_max_limit) return refuse();
    auto images = images_of(member(value, "images"));
    if (!images) return std::unexpected(images.error());
    auto tools = tools_of(member(value, "tools"));
    if (!tools) return std::unexpected(tools.error());
    return Order{
        .step = *step,
        .engine = *engine,
        .profile = *profile,
        .model = *model,
        .system = *system,
        .prompt = *prompt,
        .images = std::move(*images),
        .tools = std::move(*tools),
        .seconds = std::clamp(*seconds, seconds_min, seconds_max),
        .answer_max = *answer_max,
    };
}

Json part(std::uint64_t seq, std::string_view text) {
    Json body{{"seq", seq}};
    if (!text.empty()) body["text"] = text;
    return body;
}

Json end_part(std::uint64_t seq, std::string_view stop, const std::optional<acp::JsonBox>& usage,
              const std::optional<std::string>& model) {
    Json end{{"stop", stop}};
    if (usage) end["usage"] = **usage;
    // A model name that is not plain is dropped, and the end part still goes out.
    if (model && plain_name(*model)) end["model"] = *model;
    return Json{{"seq", seq}, {"end", std::move(end)}};
}

Json fail_part(std::uint64_t seq, std::string_view reason, const std::optional<std::string>& until) {
    Json body{{"seq", seq}, {"fail", reason}};
    if (until) body["until"] = *until;
    return body;
}

// Moves up to limit bytes from the start of text into the result without splitting a UTF-8
// character: "aé" with limit 2 yields "a" and leaves "é". A limit below the size of the first
// character yields an empty string and leaves text as it was, so a caller that loops until text is
// empty needs a limit of at least 4.
std::string front(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return std::exchange(text, std::string{});
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string head = text.substr(0, cut);
    text.erase(0, cut);
    return head;
}

// None means the reply gives no leave to go on or cannot be read: go must be a JSON true, and the
// number 1 will not do. A result wins over pending, and a result without text is none even if
// pending is set.
std::optional<std::variant<CallAnswer::Answer, NotYet>> call_reply(const Json& data) {
    const Json* go = member(data, "go");
    if (go == nullptr || !go->is_boolean() || !go->get<bool>()) return std::nullopt;
    if (const Json* result = member(data, "result"); result != nullptr) {
        const auto* text = text_member(*result, "text");
        if (text == nullptr) return std::nullopt;
        const Json* error = member(*result, "error");
        return CallAnswer::Answer{*text, error != nullptr && error->is_boolean() && error->get<bool>()};
    }
    const Json* pending = member(data, "pending");
    if (pending != nullptr && pending->is_boolean() && pending->get<bool>()) return NotYet{};
    return std::nullopt;
}

// Allows a call when its server is ours and its tool is one the order offered. With a server
// called s and a tool read_file, toolName must be "mcp__s__read_file".
bool call_allowed(const Json& call, const std::vector<Tool>& tools) {
    const Json* claude = member(call, "_meta");
    claude = claude != nullptr ? member(*claude, "claudeCode") : nullptr;
    if (claude == nullptr) return false;
    const auto* tool = text_member(*claude, "toolName");
    if (tool == nullptr) return false;
    std::optional<std::string> server;
    if (const Json* mcp = member(*claude, "mcpServer"); mcp != nullptr) {
        if (const auto* name = text_member(*mcp, "name")) server = *name;
    }
    constexpr std::string_view prefix = "mcp__";
    if (!server && tool->starts_with(prefix)) {
        const std::string_view rest = std::string_view{*tool}.substr(prefix.size());
        // Splits at the last "__", because an offered tool name cannot contain one but a server
        // name might: "a__b__c" gives the server "a__b".
        if (const auto split = rest.rfind("__"); split != std::string_view::npos) server = std::string{rest.substr(0, split)};
    }
    // An empty server does not equal server_name, so a call whose server is unknown is refused. A
    // server named by mcpServer is not enough either, as toolName must still carry the prefix
    // below.
    if (server != server_name) return false;
    const std::string own = fmt::format("{}{}__", prefix, server_name);
    if (!tool->starts_with(own) || tool->size() == own.size()) return false;
    const std::string_view name = std::string_view{*tool}.substr(own.size());
    return std::ranges::any_of(tools, [&](const Tool& offered) { return offered.name == name; });
}

std::expected<Json, std::string> image_blocks(const std::vector<Image>& images, bool accepts) {
    Json blocks = Json::array();
    if (images.empty()) return blocks;
    const auto refuse = [] { return std::unexpected(std::string{unsupported}); };
    if (images.size() > images_max || !accepts) return refuse();
    std::size_t total = 0;
    for (const auto& image : images) {
        constexpr std::array<std::string_view, 4> types{"image/png", "image/gif", "image/jpeg", "image/webp"};
        if (std::ranges::find(types, image.media_type) == types.end()) return refuse();
        // This cheap test keeps base64_size from scanning oversized text. The exact one below is
        // still needed: 6,990,508 characters without padding decode to 5,242,881 bytes, one too
        // many.
        if (image.data.size() > image_base64_max) return refuse();
        const auto size = base64_size(image.data);
        if (!size || *size == 0 || *size > image_bytes_max) return refuse();
        total += *size;
        if (total > images_bytes_max) return refuse();
        blocks.push_back(Json{{"type", "image"}, {"mimeType", image.media_type}, {"data", image.data}});
    }
    return blocks;
}

std::string rpc_result(const Json& id, const Json& result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

std::string rpc_error(const Json& id, std::int64_t code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}}.dump();
}

Json tools_handle(const std::vector<Tool>& tools) {
    Json list = Json::array();
    for (const auto& tool : tools)
        list.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", *tool.input_schema}});
    return list;
}

std::vector<std::string> names(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& element : array) {
        if (element.is_string()) {
            out.push_back(element.get<std::string>());
        } else if (const auto* name = text_member(element, "name")) {
            out.push_back(*name);
        } else {
            // A placeholder keeps the result as long as the array.
            out.emplace_back("?");
        }
    }
    return out;
}

// Runs of spaces and controls become one space, so "a", two line feeds and "b" give "a b". The
// space is written when the next visible character arrives, which is why none leads or trails.
std::optional<std::string> plain_text(std::string_view text) {
    std::string joined;
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = decode_at(text, pos);
        if (is_space_or_control(c)) {
            gap = !joined.empty();
        } else {
            if (gap) joined.push_back(' ');
            gap = false;
            joined.append(text.substr(pos, length));
        }
        pos += length;
    }
    // The limit counts bytes, so non-ASCII text keeps fewer than 80 characters. The cut may fall
    // just after a space, which the loop then removes.
    if (joined.size() > 80) {
        joined = front(joined, 80);
        while (!joined.empty() && joined.back() == ' ') joined.pop_back();
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

// Logs the engine, the time and a failure's reason, but no text of the answer.
void log_outcome(std::string_view engine, const Outcome& outcome, std::uint64_t seconds) {
    std::visit(text::overloaded{
                   [&](const Outcome::Done&) {
                       log::info(log_target, "engine step: {} answered in {}s", engine, seconds);
                   },
                   [&](const Outcome::Failed& failed) {
                       log::warn(log_target, "engine step: {} ended without an answer ({}) after {}s", engine,
                                 failed.reason, seconds);
                   },
                   [&](const Outcome::Cancelled&) {
                       log::warn(log_target, "engine step: {} ended without an answer (stopped) after {}s", engine,
                                 seconds);
                   },
               },
               outcome.value);
}

// ---- channel

struct MsgSender::Count {
    // Senders that share one Count keep the channel open together, and its destructor closes the
    // channel when the last of them goes. Copying is barred because the end of a copy would close
    // the channel early.
    explicit Count(std::shared_ptr<rt::UnboundedChannel<Msg>> channel_in) : channel{std::move(channel_in)} {}
    ~Count() { channel->close(); }
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    std::shared_ptr<rt::UnboundedChannel<Msg>> channel;
};

bool MsgSender::send(Msg message) const { return count_->channel->send(std::move(message)).has_value(); }

MsgReceiver::~MsgReceiver() {
    if (channel_) channel_->close();
}

boost::asio::awaitable<std::optional<Msg>> MsgReceiver::receive() { return channel_->receive(); }
std::optional<Msg> MsgReceiver::try_receive() { return channel_->try_receive(); }
boost::asio::awaitable<void> MsgReceiver::ready() { return channel_->ready(); }

std::pair<MsgSender, MsgReceiver> msg_channel() {
    auto channel = std::make_shared<rt::UnboundedChannel<Msg>>();
    return {MsgSender{std::make_shared<MsgSender::Count>(channel)}, MsgReceiver{channel}};
}

// ---- slot

std::optional<Slot> Slot::take(std::string engine, std::string account) {
    std::unique_lock<std::mutex> lock;
    auto& busy = busy_set(lock);
    auto pair = std::make_pair(std::move(engine), std::move(account));
    // A pair already taken gives none at once instead of a wait. insert gets a copy, because the
    // pair itself moves into the Slot.
    if (!busy.insert(pair).second) return std::nullopt;
    // The temporary Slot is destroyed while the lock is still held, so a moved-from Slot must have
    // an empty pair_; otherwise its destructor would lock the same mutex again and hang.
    return Slot{std::move(pair)};
}

Slot::~Slot() {
    if (!pair_) return;
    std::unique_lock<std::mutex> lock;
    busy_set(lock).erase(*pair_);
}

std::set<std::pair<std::string, std::string>> busy_accounts() {
    std::unique_lock<std::mutex> lock;
    // The copy is made before the lock is released, so the caller needs no lock to read it, but it
    // may be out of date at once.
    return busy_set(lock);
}

}  // namespace corvane::agents::engine_step
