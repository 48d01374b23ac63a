// An adapter's standard output through the protocol client's line buffer
// and dispatcher, the seam the routing benchmark uses: the bytes arrive in
// pieces of varying size, every line is dispatched, the events are taken
// (a permission request dropped unanswered answers "cancelled") and what
// the client would write back is collected. The oracle: the lines
// dispatched are exactly the ones a plain splitter finds, each once, and
// none past a line longer than the limit; every line the client writes is
// strict JSON.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/connection/acp/core.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace acp = corvane::agents::acp;
using corvane::fuzz::fail;

constexpr std::size_t limit = 1024;  // small, so that mutations pass it

struct Split {
    std::vector<std::string> lines;
    bool overflowed = false;
};

// Lines end at a line feed, which goes with one carriage return before it;
// what follows the last line feed is a last line as it is.
Split reference_split(std::string_view text) {
    Split split;
    for (;;) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.size() > limit) {
            split.overflowed = true;
            return split;
        }
        if (end == std::string_view::npos) {
            if (!line.empty()) split.lines.emplace_back(line);
            return split;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        split.lines.emplace_back(line);
        text.remove_prefix(end + 1);
    }
}

void check_written(acp::Core& core) {
    while (auto line = core.outgoing.try_receive()) {
        const auto parsed = corvane::json::parse(*line);
        if (!parsed) fail("the client wrote a line that is not strict JSON", *line);
        if (!parsed->is_object() || parsed->value("jsonrpc", "") != "2.0")
            fail("the client wrote a line that is no JSON-RPC message", *line);
        if (line->find('\n') != std::string::npos) fail("the client wrote a line feed inside a line", *line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    auto core = std::make_shared<acp::Core>(nullptr);
    auto [sender, receiver] = acp::event_channel();
    // Requests waiting for ids 0 to 3, so that responses find their hooks.
    for (int i = 0; i < 4; ++i)
        if (!core->send_request("session/new", acp::Json::object(), [](auto) {}))
            fail("a request was refused before the connection ended");

    std::vector<std::string> dispatched;
    acp::LineBuffer buffer{limit};
    std::vector<std::string_view> lines;  // as the connection reads them
    // Piece sizes from a small generator seeded by the input's size, so a
    // replay splits the same way.
    std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761U + 1;
    for (std::size_t at = 0; at < text.size();) {
        state = state * 1103515245U + 12345U;
        const std::size_t piece = 1 + (state >> 16) % (2 * limit);
        buffer.feed(text.substr(at, piece), lines);
        at += piece;
        for (const auto& line : lines) {
            core->dispatch(line, sender);
            dispatched.emplace_back(line);
        }
        lines.clear();
        while (receiver.try_receive()) {
        }
        check_written(*core);
    }
    if (auto rest = buffer.take_rest(); !rest.empty()) {
        core->dispatch(rest, sender);
        dispatched.push_back(std::move(rest));
    }
    while (receiver.try_receive()) {
    }
    check_written(*core);

    const auto expected = reference_split(text);
    if (buffer.overflowed() != expected.overflowed) fail("the line limit was judged otherwise", text);
    if (dispatched != expected.lines) fail("the lines dispatched are not the lines of the text", text);
    core->end();
    return 0;
}
