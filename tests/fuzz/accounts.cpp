// The accounts file "agents/profiles.json" as start-up loads it (through
// the durable layer, so a file that does not read is set aside). The
// oracle: what loads is written, loads back the same, and writes the same
// bytes again.

#include <cstdint>

#include "agents/accounts/profiles/profiles.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace profiles = corvane::agents::profiles;
using corvane::fuzz::fail;

const corvane::fuzz::Scratch scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto registry = profiles::Profiles::load(scratch.fresh_file("agents/profiles.json", text));
    const auto bytes = registry.to_bytes();
    if (!bytes) fail("a loaded registry cannot be written", bytes.error());
    const auto again = profiles::Profiles::load(scratch.fresh_file("agents/profiles.json", *bytes));
    if (again != registry) fail("the written registry loads otherwise", text);
    if (again.to_bytes() != bytes) fail("the written form is not stable", text);
    return 0;
}
