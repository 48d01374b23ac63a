// The steering records the platform sends or the outbox file keeps: steer
// deliveries and their filter, claim answers, receipts and context facts.
// The oracle: a delivery that passes the filter has the shape the filter
// promises, and a receipt or context fact that reads is written back as
// itself.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "agents/session/steering/poll/poll.h"
#include "agents/session/steering/records.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace steering = corvane::agents::steering;
using corvane::fuzz::fail;
using corvane::json::Value;

bool plain_sid(const std::string& sid) {
    return !sid.empty() && sid.size() <= 64 && std::ranges::all_of(sid, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

void check_one(const Value& value, std::string_view input) {
    static_cast<void>(steering::read_delivery(value));
    static_cast<void>(steering::read_claim(value));
    if (auto receipt = steering::read_receipt(value)) {
        auto again = steering::read_receipt(steering::to_json(*receipt));
        if (!again || *again != *receipt) fail("a receipt did not survive being written", input);
    }
    if (auto fact = steering::read_context(value)) {
        auto again = steering::read_context(steering::to_json(*fact));
        if (!again || *again != *fact) fail("a context fact did not survive being written", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    auto value = corvane::json::parse(text);
    if (!value) return 0;
    check_one(*value, text);
    if (value->is_structured())
        for (const auto& item : *value) check_one(item, text);
    for (const auto& delivery : steering::deliveries(*value)) {
        if (delivery.id == 0 || delivery.steer == 0 || delivery.target_request == 0 || delivery.target_turn == 0 ||
            delivery.id == delivery.target_request || !plain_sid(delivery.sid) || delivery.prompt.empty())
            fail("a delivery passed the filter that should not", text);
    }
    return 0;
}
