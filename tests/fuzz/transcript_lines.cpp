// Transcript bytes through the replay reader, as a crash or an older
// version may leave them. The oracle: every line read back writes as one
// compact line that reads back as itself, lines come in file order with
// numbers above the asked one, and no line is read that the bytes do not
// hold whole.

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/recovery/journal/transcript.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;
namespace journal = corvane::agents::journal;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    const auto all = journal::replay_text(text, 0);
    std::size_t lines_in_text = text.empty() ? 0 : 1;
    for (const char c : text) lines_in_text += c == '\n' ? 1 : 0;
    if (all.size() > lines_in_text) fail("more lines than the bytes hold", text);
    for (const auto& line : all) {
        const auto written = journal::to_json(line).dump() + "\n";
        const auto again = journal::replay_text(written, 0);
        if (again.size() != 1 || again[0] != line) fail("a line does not read back as written", written);
    }
    const std::uint64_t after = all.empty() ? 0 : all.front().seq;
    const auto later = journal::replay_text(text, after);
    std::size_t at = 0;
    for (const auto& line : all) {
        if (line.seq <= after) continue;
        if (at >= later.size() || later[at] != line) fail("the lines after a number are not those of the whole", text);
        ++at;
    }
    if (at != later.size()) fail("replay after a number added lines", text);
    return 0;
}
