// What the browser tools read from outside: a page script's or the console
// read's JSON answer, the platform's list of mockup sites, and the texts an
// agent sends (typed text, reasons, targets). The oracles: the console's
// kept entries are at most 100 warnings and errors of at most 2,000
// characters; mockup places are unique; words and quotes are well-formed
// text within their bounds; a script built from any text is one ASCII
// expression.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include <set>

#include "agents/browser_tools/browser_app/app.h"
#include "agents/browser_tools/driver.h"
#include "agents/browser_tools/words.h"
#include "json/reader.h"
#include "oracle.h"
#include "text/utf8.h"

namespace {

namespace browser = corvane::agents::browser_tools;
namespace driver = corvane::agents::browser_driver;
using Json = nlohmann::ordered_json;
using corvane::fuzz::fail;

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++count;
    return count;
}

void page_answer(std::string_view input) {
    const auto parsed = corvane::json::parse(input);
    if (!parsed) return;
    if (const auto clean = browser::clean_console(*parsed)) {
        if (!clean->entries.is_array() || clean->entries.size() > 100) fail("too many console entries", input);
        for (const auto& entry : clean->entries) {
            if (entry.size() != 2 || (entry["level"] != "warn" && entry["level"] != "error"))
                fail("a console entry of another kind", input);
            if (characters(entry["text"].get<std::string>()) > 2000) fail("a console entry too long", input);
        }
        if (clean->dropped > 1'000'000 + 100'000'000ull) fail("a dropped count past its cap", input);
    }
    std::set<std::string> places;
    for (const auto& row : corvane::agents::browser_app::mockup_rows(*parsed))
        if (row.host_port.empty() || !places.insert(row.host_port).second) fail("a mockup place twice or empty", input);
    static_cast<void>(browser::credential_field(*parsed));
    const auto words = browser::element_words(*parsed);
    if (!words.starts_with("the ") || !corvane::text::valid_utf8(words)) fail("element words", input);
    static_cast<void>(browser::capital(words));
    if (auto target = browser::target_of(*parsed)) {
        for (const auto& script : {driver::click(*target), driver::resolve(*target)})
            for (unsigned char c : script)
                if (c >= 0x80) fail("a script that is not ASCII", input);
    }
}

void agent_text(std::string_view input) {
    const std::string text = corvane::text::lossy_utf8(input);
    static_cast<void>(browser::looks_like_live_secret(input));
    if (const auto quoted = browser::quote(text)) {
        if (quoted->empty() || characters(*quoted) > 80 || quoted->front() == ' ' || quoted->back() == ' ')
            fail("a quote out of shape", input);
    }
    const auto capitalised = browser::capital(text);
    if (!corvane::text::valid_utf8(capitalised)) fail("a capital that is not text", input);
    const auto script = driver::type_text(driver::RefTarget{text}, text, true, true, false);
    for (unsigned char c : script)
        if (c >= 0x80) fail("a script that is not ASCII", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    page_answer(input);
    agent_text(input);
    return 0;
}
