// What the energy checks read of the platform: the heartbeat reply's
// "energy_checks" and the claim reply's "data". The oracle: the pending
// reader never fails, gives at most 32 checks, each with a non-zero agent
// and a 36-byte request id; a claim that reads carries the input's own
// request, agent, owner and deadline, and its unread start time is empty.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/capacity/energy/energy.h"
#include "agents/capacity/energy/check.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;
using corvane::json::Value;
namespace energy = corvane::agents::energy;

void check_pending(const Value& value, std::string_view input) {
    for (const auto& read : {energy::parse_pending(value), energy::parse_pending_list(value)}) {
        if (read.size() > 32) fail("more than 32 energy checks", input);
        for (const auto& check : read) {
            if (check.agent == 0) fail("a check of agent 0", input);
            if (check.request.size() != 36) fail("a request id that is not a UUID", input);
        }
    }
}

void check_claim(const Value& value, std::string_view input) {
    const auto claim = energy::read_claim(value);
    if (!claim) return;
    if (value.at("request") != claim->request) fail("a claim with another request", input);
    if (value.at("agent") != claim->agent || value.at("owner") != claim->owner) fail("a claim of another agent", input);
    if (value.at("deadline") != claim->deadline) fail("a claim with another deadline", input);
    if (claim->started) fail("a start time read from the wire", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    auto parsed = corvane::json::parse(input);
    if (!parsed) return 0;
    check_pending(*parsed, input);
    check_claim(*parsed, input);
    if (parsed->is_object())
        if (const auto found = parsed->find("data"); found != parsed->end()) check_claim(*found, input);
    return 0;
}
