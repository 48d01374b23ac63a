// A local AI tool's user configuration as the MCP connections read it and
// add their entry to it. The first input byte picks the tool. The oracle:
// a file that parses without the entry takes it, by one splice that keeps
// every byte outside it (only white space inside an empty object gives
// way); the result holds exactly the entry and reads as configured.

#include <cstdint>
#include <string>

#include "mcp_connections/config.h"
#include "oracle.h"

namespace {

namespace mcp = corvane::mcp_connections;
using corvane::fuzz::fail;

const mcp::ConnectionEntry entry{.api_key = "k\"\\\t\xc3\xa9-1", .mcp_url = "https://mcp.example/m?a=\"1\"&b=\\"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto client = (data[0] & 1) == 0 ? mcp::ClientId::claude_code : mcp::ClientId::codex;
    const std::string_view text = corvane::fuzz::text_of(data + 1, size - 1);
    const auto config = mcp::Config::parse(client, text);
    if (!config || config->has_corvane()) return 0;

    const auto splice = mcp::plan_insert(client, text, true, entry);
    const auto updated = config->insert(entry);
    if (!updated) fail("a configuration without the entry did not take it", text);
    if (!splice) fail("insert succeeded without a splice", text);
    const bool whole = client == mcp::ClientId::claude_code && splice->at == 0 && splice->removed == text.size();
    if (!whole) {
        if (splice->at + splice->removed > text.size()) fail("the splice lies outside the file", text);
        const auto removed = text.substr(splice->at, splice->removed);
        if (removed.find_first_not_of(" \t\r\n") != std::string_view::npos) fail("the splice removed content", text);
        if (*updated != std::string{text.substr(0, splice->at)} + splice->inserted +
                            std::string{text.substr(splice->at + splice->removed)})
            fail("bytes outside the splice changed", text);
    }
    if (!mcp::Config::exact_entry(client, *updated, entry)) fail("the result does not hold exactly the entry", *updated);
    const auto again = mcp::Config::parse(client, *updated);
    if (!again || !again->has_corvane()) fail("the result does not read as configured", *updated);
    return 0;
}
