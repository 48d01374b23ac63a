// What machine presence reads of the platform and of its own file: a
// heartbeat reply's `data`, the managed groups and orders in it, a
// Retry-After value and the install id file. The oracle: the reader never
// fails, the managed list is positive, sorted, unique and at most 32 long,
// at most 32 energy checks reach their reader, a back-off lies in 1..120 s,
// and an accepted id is 1 to 64 printable ASCII bytes without a space.

#include <algorithm>
#include <any>
#include <cstdint>
#include <string_view>

#include "headless/managed/managed.h"
#include "json/reader.h"
#include "machine/identity.h"
#include "machine/owners.h"
#include "machine/reply.h"
#include "machine/state.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;
using corvane::json::Value;
namespace machine = corvane::machine;

void check_reply(const Value& data, std::string_view input) {
    machine::Owners owners;
    std::size_t offered = 0;
    owners.parse_energy_checks = [&](const Value& checks) {
        if (!checks.is_array()) fail("the energy checks were not a list", input);
        offered = checks.size();
        return std::vector<std::any>(checks.size());
    };
    const auto reply = machine::parse_beat(data, owners);
    if (offered > machine::most_energy_checks) fail("more than 32 energy checks were offered", input);
    const auto& managed = reply.managed;
    if (managed.size() > corvane::headless::managed::most_groups) fail("more than 32 managed groups", input);
    if (std::ranges::find(managed, 0u) != managed.end()) fail("a managed group 0", input);
    if (std::ranges::adjacent_find(managed, std::greater_equal<>{}) != managed.end())
        fail("the managed groups are not sorted and unique", input);
    for (const auto& order : reply.orders) {
        if (order.id == 0) fail("an order without its id", input);
        if (order.workspace == 0u) fail("an order for workspace 0", input);
        if (order.by && order.by->id == 0) fail("an order by person 0", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    if (auto parsed = corvane::json::parse(input)) {
        check_reply(*parsed, input);
        if (parsed->is_object())
            if (const auto found = parsed->find("data"); found != parsed->end()) check_reply(*found, input);
    }
    const auto secs = machine::backoff_secs(input);
    if (secs < 1 || secs > 120) fail("a back-off outside 1..120 s", input);
    if (const auto uid = machine::uid_at(input)) {
        if (uid->empty() || uid->size() > 64) fail("an id of the wrong length", input);
        if (!std::ranges::all_of(*uid, [](char c) { return c >= 33 && c <= 126; })) fail("an id with a blank", input);
    }
    return 0;
}
