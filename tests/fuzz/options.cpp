// The advertised-options file "agents/options.json" as start-up loads it.
// The oracle: what loads is written, loads back the same, and writes the
// same bytes again.

#include <cstdint>

#include "agents/engines/options/options.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace options = corvane::agents::options;
using corvane::fuzz::fail;

const corvane::fuzz::Scratch scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto record = options::Options::load(scratch.fresh_file("options.json", text));
    const auto bytes = options::file_text(record);
    const auto again = options::Options::load(scratch.fresh_file("options.json", bytes));
    if (again != record) fail("the written record loads otherwise", text);
    if (options::file_text(again) != bytes) fail("the written form is not stable", text);
    return 0;
}
