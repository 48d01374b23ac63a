/*
 * Checks JSON from two sides before the tools use it: a call's arguments become one target or a
 * refusal, and a page's console record becomes a bounded list with a count of what was left out.
 * Neither function keeps state, so they can be called in any order.
 */
#include "agents/browser_tools/driver.h"

#include <algorithm>
#include <string>

#include "text/utf8.h"

namespace corvane::agents::browser_tools {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t console_kept = 100;
// Applied to the page's own number before more is added, so the later additions can't overflow it.
constexpr std::uint64_t dropped_cap = 1'000'000;
constexpr std::size_t console_text = 2'000;

}  // namespace

// Tried in the order ref, selector, point. A value of the wrong type is passed over: a numeric ref
// with x 10 and y 20 gives the point.
std::expected<browser_driver::Target, Reply> target_of(const Json& args) {
    if (args.is_object()) {
        if (const auto ref = args.find("ref"); ref != args.end() && ref->is_string())
            return browser_driver::RefTarget{ref->get<std::string>()};
        if (const auto selector = args.find("selector"); selector != args.end() && selector->is_string())
            return browser_driver::SelectorTarget{selector->get<std::string>()};
        const auto x = args.find("x");
        const auto y = args.find("y");
        if (x != args.end() && y != args.end() && x->is_number() && y->is_number())
            return browser_driver::PointTarget{x->get<double>(), y->get<double>()};
    }
    return std::unexpected(Reply::refuse("Name the element: a ref from read_page's tree, a CSS selector, or x and y."));
}

std::optional<CleanConsole> clean_console(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto entries = record.find("entries");
    if (entries == record.end() || !entries->is_array()) return std::nullopt;
    CleanConsole clean{.entries = Json::array()};
    if (const auto dropped = record.find("dropped"); dropped != record.end()) {
        if (dropped->is_number_unsigned())
            clean.dropped = std::min(dropped->get<std::uint64_t>(), dropped_cap);
        else if (dropped->is_number_integer() && dropped->get<std::int64_t>() >= 0)
            clean.dropped = std::min(static_cast<std::uint64_t>(dropped->get<std::int64_t>()), dropped_cap);
    }
    // The last entries win: of 130, the first 30 are skipped and counted as dropped, and 100 are
    // looked at.
    const std::size_t skipped = entries->size() > console_kept ? entries->size() - console_kept : 0;
    clean.dropped += skipped;
    for (std::size_t i = skipped; i < entries->size(); ++i) {
        const Json& entry = (*entries)[i];
        const auto level = entry.is_object() ? entry.find("level") : entry.end();
        const auto text = entry.is_object() ? entry.find("text") : entry.end();
        const bool kept = entry.is_object() && level != entry.end() && text != entry.end() && text->is_string() &&
                          (*level == "warn" || *level == "error");
        if (!kept) {
            ++clean.dropped;
            continue;
        }
        // Built anew from two fields, so anything else the page put in an entry is left behind.
        clean.entries.push_back(
            Json{{"level", *level}, {"text", text::first_chars(text->get_ref<const std::string&>(), console_text)}});
    }
    return clean;
}

}  // namespace corvane::agents::browser_tools
