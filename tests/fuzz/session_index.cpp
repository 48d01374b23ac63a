// The session index "agents/index.json" as start-up loads it (through the
// durable layer, which sets aside a file that does not read). The oracle:
// an index that loads is written, loads back the same, and writes the same
// bytes again.

#include <cstdint>

#include "agents/recovery/journal/journal.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace journal = corvane::agents::journal;
using corvane::fuzz::fail;

const corvane::fuzz::Scratch scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto loaded = journal::Index::load_status(scratch.fresh_file("agents/index.json", text));
    if (loaded.status != journal::IndexLoad::loaded) return 0;
    const auto bytes = journal::serialize(loaded.index);
    const auto again = journal::Index::load_status(scratch.fresh_file("agents/index.json", bytes));
    if (again.status != journal::IndexLoad::loaded) fail("the written index does not load", bytes);
    if (again.index != loaded.index) fail("the written index loads otherwise", text);
    if (journal::serialize(again.index) != bytes) fail("the written form is not stable", text);
    return 0;
}
