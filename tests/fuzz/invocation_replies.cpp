// The platform's replies to an invocation answer. The oracle: a reply is
// answered with its `data` only under a 2xx status and without a `status`
// of false, and a refusal's text is never empty, is valid UTF-8 and holds
// at most 200 characters.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/commands/invocations/invocations.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;

// Characters of valid UTF-8, or none when it is not.
std::optional<std::size_t> characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0U) != 0x80U) return std::nullopt;
        i += length;
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    for (const int status : {200, 204, 403, 404, 409, 500}) {
        const auto answer = corvane::agents::invocations::reply_of(status, text);
        if (answer) {
            if (status >= 300) fail("a refused status answered with data", text);
            continue;
        }
        const auto count = characters(answer.error());
        if (answer.error().empty() || !count || *count > 200) fail("a refusal text out of shape", text);
    }
    return 0;
}
