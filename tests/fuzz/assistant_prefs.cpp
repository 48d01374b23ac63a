// The assistant's settings file as start-up reads it. The oracle: whatever
// the bytes, the record is within its bounds with a shortcut in normal form,
// and its written form reads back as the same record and the same bytes.

#include <cmath>
#include <string>

#include "assistant/shortcut.h"
#include "assistant/state.h"
#include "oracle.h"

namespace {

bool within(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace assistant = corvane::assistant;
    using corvane::fuzz::fail;
    const auto text = corvane::fuzz::text_of(data, size);
    const assistant::Prefs prefs = assistant::read_prefs(text);
    if (prefs.x.has_value() != prefs.y.has_value()) fail("one coordinate without the other", text);
    if (prefs.x && (!within(*prefs.x, -100000, 100000) || !within(*prefs.y, -100000, 100000)))
        fail("a place off every screen", text);
    if (!within(prefs.h, 480, 10000) || !within(prefs.narrow_w, 380, 10000) || !within(prefs.wide_w, 760, 10000) ||
        !within(prefs.shift, 0, 10000))
        fail("a size outside its bounds", text);
    const auto normal = assistant::normalize_accelerator(prefs.shortcut);
    if (!normal || *normal != prefs.shortcut) fail("a shortcut not in normal form", prefs.shortcut);

    const auto written = assistant::prefs_text(prefs);
    if (!written) fail("a record that cannot be written", written.error());
    if (assistant::read_prefs(*written) != prefs) fail("the written form reads back otherwise", *written);
    if (assistant::prefs_text(assistant::read_prefs(*written)) != written) fail("the written form changes", *written);
    return 0;
}
