// The durable input queue "agents/context_refresh.json": the file's
// reading rules. The oracle: what reads is written in its compact form and
// reads back the same, and that form is stable.

#include <cstdint>

#include "agents/queue/refresh_store/refresh_store.h"
#include "oracle.h"

namespace {

namespace store = corvane::agents::refresh_store;
using corvane::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto queue = store::decode(text);
    if (!queue) return 0;
    const auto bytes = store::encode(*queue);
    if (!bytes) fail("a queue that was read cannot be written", text);
    const auto again = store::decode(*bytes);
    if (!again) fail("the written queue does not read", again.error().message + " in " + *bytes);
    if (*again != *queue) fail("the written queue reads otherwise", text);
    if (store::encode(*again) != bytes) fail("the written form is not stable", text);
    static_cast<void>(queue->sids());
    return 0;
}
