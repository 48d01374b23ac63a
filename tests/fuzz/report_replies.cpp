// What the session reports read of the platform: a report's answer and a
// heartbeat reply's report requests. The oracle: neither reader fails,
// every context stop is a "context" row of the stop list, and the asked ids
// are distinct, at most 128, each 1 to 64 bytes of ASCII letters, digits,
// "-" and "_".

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include "agents/runtime/inventory/inventory.h"
#include "agents/inbox/report/report.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;
using corvane::json::Value;
namespace agents = corvane::agents;

void check_answer(const Value& body, std::string_view input) {
    const auto reply = agents::report::parse_reply(body, {});
    const auto* data = body.is_object() && body.contains("data") ? &body.at("data") : nullptr;
    const auto* stop = data != nullptr && data->is_object() && data->contains("stop") ? &data->at("stop") : nullptr;
    for (const auto& context : reply.context_stops) {
        if (stop == nullptr || !stop->is_array()) fail("a context stop without a stop list", input);
        const bool named = std::ranges::any_of(*stop, [&](const Value& row) {
            return row.is_object() && row.value("reason", Value()) == "context" && row.value("sid", Value()) == context.sid &&
                   row.value("agent", Value()) == context.agent &&
                   row.value("ownership_epoch", Value()) == context.ownership_epoch;
        });
        if (!named) fail("a context stop no \"context\" row names", input);
    }
}

void check_requests(const Value& data, std::string_view input) {
    const auto ids = agents::inventory::parse_report(data);
    if (ids.size() > agents::inventory::most_report_requests) fail("more than 128 asked ids", input);
    std::set<std::string> seen;
    for (const auto& id : ids) {
        if (id.empty() || id.size() > 64) fail("an asked id of the wrong length", input);
        if (!std::ranges::all_of(id, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            }))
            fail("an asked id with another character", input);
        if (!seen.insert(id).second) fail("an asked id twice", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    auto parsed = corvane::json::parse(input);
    if (!parsed) return 0;
    check_answer(*parsed, input);
    check_requests(*parsed, input);
    if (parsed->is_object())
        if (const auto found = parsed->find("data"); found != parsed->end()) check_requests(*found, input);
    return 0;
}
