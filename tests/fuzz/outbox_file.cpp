// The reply outbox "agents/pending_replies.json" as start-up loads it
// (through the durable layer, so a file that does not read is set aside).
// The oracle: what loads is saved, loads back the same entries, and saves
// the same bytes again.

#include <cstdint>

#include "agents/inbox/outbox/outbox.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace outbox = corvane::agents::outbox;
using corvane::fuzz::fail;

const corvane::fuzz::Scratch scratch;

bool same_entries(const outbox::Outbox& a, const outbox::Outbox& b) {
    if (a.entries.size() != b.entries.size() || a.next_id != b.next_id) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto& x = a.entries[i];
        const auto& y = b.entries[i];
        if (x.id != y.id || x.item != y.item || x.attempts != y.attempts || x.queued_at != y.queued_at ||
            x.next_at != y.next_at)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto path = scratch.fresh_file("agents/pending_replies.json", text);
    const auto loaded = outbox::Outbox::load(path);
    for (const auto& entry : loaded.entries)
        if (!outbox::valid_item(entry.item)) fail("an entry of an unchecked kind loaded", text);
    const auto bytes = serialize(loaded);
    const auto again = outbox::Outbox::load(scratch.fresh_file("agents/pending_replies.json", bytes));
    if (!same_entries(loaded, again)) fail("the written outbox loads otherwise", text);
    if (serialize(again) != bytes) fail("the written form is not stable", text);
    return 0;
}
