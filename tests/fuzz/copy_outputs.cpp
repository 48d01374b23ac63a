// What repository copies read from outside: the copies record
// "headless/repositories.json" and git's standard error while it clones.
// The oracle: a record that parses writes back to bytes that parse to the
// same; progress is a percentage, reports only grow and come at most once a
// tenth, the kept tail stays within its bound, and the failure word is one
// of the four.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "headless/clone/output.h"
#include "headless/clone/registry.h"
#include "oracle.h"

namespace {

namespace clone = corvane::headless::clone;
using corvane::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    if (const auto record = clone::Registry::parse(text)) {
        const auto again = clone::Registry::parse(record->serialized());
        if (!again || again->copies != record->copies) fail("a record that does not read back", text);
    }

    if (const auto percent = clone::progress(text); percent && *percent > 100) fail("a percentage over 100", text);
    std::vector<int> reports;
    clone::ErrorReader reader{[&](std::uint8_t percent) { reports.push_back(percent); }};
    // Fed in two parts, as reads split it.
    reader.feed(text.substr(0, text.size() / 2));
    reader.feed(text.substr(text.size() / 2));
    if (reader.tail().size() > clone::tail_limit) fail("a tail over its bound", text);
    if (reports.size() > 10) fail("more than one report a tenth", text);
    for (std::size_t i = 0; i < reports.size(); ++i)
        if (reports[i] < 10 || reports[i] > 100 || (i > 0 && reports[i] / 10 <= reports[i - 1] / 10))
            fail("a report out of order", text);
    const auto word = clone::failure_word(reader.tail());
    if (word != "no_space" && word != "repository_not_readable" && word != "network" && word != "copy_failed")
        fail("an unknown failure word", text);
    return 0;
}
