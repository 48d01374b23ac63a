// The Google helper's records as they arrive from outside: the bytes of
// google/state.json, a token file and a launch's settings. The oracles: a
// record that reads is written back and read again as itself, a token of the
// right shape has exactly three pieces, and every launch account's names
// pass their checks.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "agents/google/keys.h"
#include "agents/google/names/names.h"
#include "agents/google/states.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace google = corvane::agents::google;
using corvane::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    if (auto states = google::States::parse(text)) {
        auto again = google::States::parse(states->to_bytes());
        if (!again || !(*again == *states)) fail("a record did not survive being written", text);
    }
    if (google::token_shape_ok(text) && std::ranges::count(text, ':') != 2)
        fail("a token of more or fewer pieces passed", text);
    auto value = corvane::json::parse(text);
    if (!value) return 0;
    for (const auto& account : google::accounts_of(*value))
        if (!google::valid_local(account.local) || !google::valid_name(account.name))
            fail("a launch account with a bad name was kept", text);
    return 0;
}
