// The Gemini usage files as found on disk, google/runs.json and
// google/quota.json, and an engine's error text read as plan exhaustion.
// The oracles: runs that read keep their order through a report row (which
// carries no identity), and a reading's words are at most 200 characters.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/google/gemini_use/gemini_use.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace gemini_use = corvane::agents::gemini_use;
    const std::string_view text = corvane::fuzz::text_of(data, size);
    if (auto runs = gemini_use::parse_runs(text)) {
        for (const auto& run : *runs) {
            const auto row = run.row();
            if (row.contains("id") || row.contains("origin") || row.contains("owner"))
                corvane::fuzz::fail("a report row names its run", text);
        }
    }
    if (auto pause = gemini_use::parse_pause(text)) {
        const auto row = pause->report();
        if (row["engine"] != "gemini" || row.contains("since")) corvane::fuzz::fail("a pause row of another shape", text);
    }
    if (auto reading = gemini_use::quota_of(text)) {
        std::size_t characters = 0;
        for (const unsigned char c : reading->words) characters += (c & 0xC0) != 0x80;
        if (characters > 200) corvane::fuzz::fail("refusal words past 200 characters", text);
    }
    return 0;
}
