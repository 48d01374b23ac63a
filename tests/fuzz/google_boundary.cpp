// The engine's init message of a Claude helper session, checked against its
// tool boundary. The oracle: a message that passes offers only tools the
// helper may use, and exactly the session's servers.

#include <cstdint>
#include <string_view>

#include "agents/google/boundary/boundary.h"
#include "json/reader.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace google = corvane::agents::google;
    const std::string_view text = corvane::fuzz::text_of(data, size);
    auto value = corvane::json::parse(text);
    if (!value) return 0;
    const corvane::agents::session::HelperBoundary boundary{"corvane", {"Work", "home"}};
    if (google::boundary_of(*value, boundary)) return 0;
    if (!value->is_object()) corvane::fuzz::fail("a message that is no object passed", text);
    for (const auto& tool : (*value)["tools"]) {
        const auto owner = google::claude_owner(tool.get<std::string>(), {"corvane", "Work", "home"});
        if (!owner || !google::helper_allows(tool.get<std::string>(), owner->server, boundary))
            corvane::fuzz::fail("a tool the helper may not have passed", text);
    }
    if ((*value)["mcp_servers"].size() != 3) corvane::fuzz::fail("servers other than the session's passed", text);
    return 0;
}
