// Lines an engine's broker client sends: the hello, and relayed requests
// whose replies may be event streams. The oracle: an accepted hello names a
// non-empty handle, event-stream lines are never blank, and an error line is
// one JSON object carrying the request's id.

#include <nlohmann/json.hpp>

#include "agents/broker/relay.h"
#include "agents/broker/socket.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace broker = corvane::agents::broker;
    using corvane::fuzz::fail;
    const auto text = corvane::fuzz::text_of(data, size);
    if (const auto handle = broker::parse_hello(text); handle && handle->empty()) fail("an empty handle", text);
    for (const auto& line : broker::extract_sse(text))
        if (line.empty() || line.front() == ' ' || line.back() == ' ') fail("a blank or untrimmed data line", text);
    static_cast<void>(broker::is_successful_tools_list(text, {std::string{text}}));
    const broker::RelayError error{broker::RelayError::Expired{}};
    for (const auto& line : error.as_rpc(text)) {
        const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("id") || !parsed.contains("error")) fail("a malformed error line", line);
    }
    return 0;
}
