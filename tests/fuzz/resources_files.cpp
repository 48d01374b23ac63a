// Resource protection's two files: "agents/resources_state.json" (the trip
// history) and "agents/resources.json" (the mode and the owner's switch,
// edited by hand). The oracle: a history that reads writes, reads back the
// same and writes the same bytes; the settings never fail to load and a
// saved record loads back as it was.

#include <cstdint>

#include "agents/resources/recovery_rules/recovery_rules.h"
#include "agents/resources/model/settings/settings.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace resources = corvane::agents::resources;
using corvane::fuzz::fail;

const corvane::fuzz::Scratch scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    if (const auto history = resources::recovery_rules::parse(text)) {
        const auto bytes = resources::recovery_rules::serialize(*history);
        const auto again = resources::recovery_rules::parse(bytes);
        if (!again || *again != *history) fail("the written history reads otherwise", text);
        if (resources::recovery_rules::serialize(*again) != bytes) fail("the written form is not stable", text);
    }
    const auto path = scratch.fresh_file("agents/resources.json", text);
    const auto settings = resources::settings::Settings::load(path);
    if (!settings.save(path)) fail("loaded settings do not save", text);
    if (resources::settings::Settings::load(path) != settings) fail("saved settings load otherwise", text);
    return 0;
}
