// A session's streamed answer through the scrubber. The input gives a
// released value and the text of one agent message, cut into chunks where
// it holds a 0x01 byte; a 0x02 byte stands for the value. The oracle: the
// chunks as scrubbed, joined, never hold the value, however the cuts split
// it, and a text that never holds it comes back whole but for an end that
// could begin it.
//
// Value characters (A-Z, 0-9, "-", "_") do not occur in "[secret hidden]",
// so no replacement can join with its neighbours into a new occurrence.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "oracle.h"

namespace {

using Json = nlohmann::ordered_json;
using corvane::fuzz::fail;
namespace secrets = corvane::agents::local_secrets;

constexpr std::string_view sid = "fuzz";
constexpr std::string_view value_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

Json chunk(const std::string& text) {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

std::string text_of(const Json& line) {
    const auto content = line.find("content");
    if (content == line.end() || !content->is_object()) return {};
    const auto text = content->find("text");
    return text != content->end() && text->is_string() ? text->get<std::string>() : std::string{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::size_t length = 4 + static_cast<unsigned char>(input[0]) % 28;
    if (input.size() < 1 + length) return 0;
    std::string value;
    for (const unsigned char c : input.substr(1, length)) value += value_chars[c % value_chars.size()];

    // Printable text, so every chunk is a valid JSON string.
    std::string whole;
    std::vector<std::string> chunks(1);
    for (const unsigned char c : input.substr(1 + length)) {
        if (c == 0x01) {
            chunks.emplace_back();
        } else if (c == 0x02) {
            chunks.back() += value;
            whole += value;
        } else {
            const char shown = static_cast<char>(0x20 + c % 0x5f);
            chunks.back() += shown;
            whole += shown;
        }
    }

    secrets::released::end_all();
    secrets::released::add(sid, value);
    std::string out;
    for (const auto& text : chunks) out += text_of(secrets::scrub_line(sid, "update", chunk(text)));
    out += text_of(secrets::scrub_line(sid, "turn_end", Json::object()));
    if (out.find(value) != std::string::npos) fail("a scrubbed stream shows the value", input);
    // Without the value, only an end that could begin it may be held back
    // and dropped when the turn ends.
    if (whole.find(value) == std::string::npos &&
        (!whole.starts_with(out) || !value.starts_with(std::string_view{whole}.substr(out.size()))))
        fail("a stream without the value changed", input);
    if (secrets::scrub_with({value}, whole).find(value) != std::string::npos) fail("a scrubbed text shows the value", input);
    secrets::released::end_all();
    return 0;
}
