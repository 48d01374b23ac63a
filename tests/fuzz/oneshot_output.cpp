// What a one-shot job reads of the Gemini tool: its stream-json output lines,
// the result judged against a schema, and its error and standard-error texts
// read as plan exhaustion. The oracle: an answer fits the schema and is at
// most 65,536 compact bytes, a failure is one of the known words, and the
// words of a refusal are at most 200 characters.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/google/gemini_use/gemini_use.h"
#include "agents/connection/oneshot/job.h"
#include "oracle.h"

namespace {

namespace oneshot = corvane::agents::oneshot;
namespace gemini_use = corvane::agents::gemini_use;
using corvane::fuzz::fail;

constexpr std::array<std::string_view, 5> words{"bad_answer", "job_failed", "not_signed_in", "timeout", "quota"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    const auto schema = oneshot::Json::parse(R"({"required":["a"],"properties":{"a":{"type":"string"},"n":{"type":"integer"}}})");
    oneshot::Reading reading;
    std::size_t start = 0;
    while (start <= input.size()) {
        const auto end = std::min(input.find('\n', start), input.size());
        static_cast<void>(reading.feed(input.substr(start, end - start)));
        start = end + 1;
    }
    if (reading.result) {
        const auto answered = oneshot::answer(**reading.result, schema);
        if (const auto* word = std::get_if<std::string>(&answered)) {
            if (std::ranges::find(words, *word) == words.end()) fail("an unknown failure word", input);
        } else {
            const auto& object = *std::get<corvane::agents::acp::JsonBox>(answered);
            if (!oneshot::fits(object, schema) || object.dump().size() > oneshot::answer_max)
                fail("an answer that does not fit", input);
        }
    }
    const auto value = oneshot::Json::parse(input, nullptr, false);
    if (!value.is_discarded()) static_cast<void>(oneshot::tool_stop(value));
    static_cast<void>(oneshot::failure_of(input));
    if (const auto reading_of = gemini_use::quota_of(input)) {
        std::size_t characters = 0;
        for (const char c : reading_of->words) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        if (characters > 200 || reading_of->words.empty()) fail("refusal words of the wrong length", input);
    }
    return 0;
}
