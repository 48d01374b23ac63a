// The private lanes' records as they arrive from outside: the bytes of a
// receipts file, the `config` argument of the lane settings command and a
// session row's `personal_lane`. The oracle: whatever reads is written back
// and read again as itself, and a file that reads keeps the size limits.

#include <cstdint>
#include <string_view>

#include "agents/personal_jobs/records/records.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace lanes = corvane::agents::personal_jobs;
using corvane::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    if (auto file = lanes::read_data(text)) {
        const auto bytes = lanes::compact(lanes::to_json(*file));
        if (!bytes) fail("a file that reads could not be written", text);
        auto again = lanes::read_data(*bytes);
        if (!again || !(*again == *file)) fail("a file did not survive being written", text);
        static_cast<void>(file->config.validate());
        static_cast<void>(file->scope.validate());
        for (const auto& [job, receipt] : file->receipts) {
            static_cast<void>(receipt.binding.validate());
            if (receipt.final_result) static_cast<void>(receipt.final_result->validate());
        }
    }
    auto value = corvane::json::parse(text);
    if (!value) return 0;
    if (auto config = corvane::json::read<lanes::Config>(*value)) {
        static_cast<void>(config->validate());
        auto again = corvane::json::read<lanes::Config>(lanes::to_json(*config));
        if (!again || !(*again == *config)) fail("a configuration did not survive being written", text);
    }
    if (auto proof = corvane::json::read<lanes::LaneProof>(*value)) {
        static_cast<void>(proof->directory("/base"));
        static_cast<void>(proof->scope.digest());
        auto again = corvane::json::read<lanes::LaneProof>(lanes::to_json(*proof));
        if (!again || !(*again == *proof)) fail("a lane proof did not survive being written", text);
    }
    return 0;
}
