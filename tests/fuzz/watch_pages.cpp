// What the tool process answers a mail page: the search reply and each
// message's metadata. The oracle: no reader crashes; a page has at most 25
// distinct usable ids and a next token only when the platform can carry it
// back; every page row has its eight members, in order, with their types.

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/rows.h"
#include "agents/mail/watch/reads.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace watch = corvane::agents::watch;
using corvane::fuzz::fail;
using Json = nlohmann::ordered_json;

void check_search(const Json& value, std::string_view input) {
    const auto page = watch::search_page(value);
    if (page.ids.size() > watch::mail_page_rows) fail("a page of more than 25 messages", input);
    const std::set<std::string> distinct(page.ids.begin(), page.ids.end());
    if (distinct.size() != page.ids.size()) fail("a message twice on a page", input);
    for (const auto& id : page.ids)
        if (!watch::gmail_id(id)) fail("an unusable message id", input);
    if (!page.next) return;
    const bool printable = std::ranges::all_of(*page.next, [](char c) { return c > ' ' && c < 0x7F; });
    if (page.next->empty() || page.next->size() > 512 || !printable)
        fail("a next token the platform cannot carry back", input);
}

void check_row(const Json& value, std::string_view input) {
    const auto* id = value.is_object() && value.contains("id") ? &value.at("id") : nullptr;
    const auto row = watch::message_row(value, id != nullptr && id->is_string() ? id->get<std::string>() : "m1",
                                        watch::Snippet::with);
    for (const auto& source : {row.value_or(Json::object()), value}) {
        const auto made = watch::page_row(source);
        constexpr std::array<std::string_view, 8> keys{"id",      "thread_id", "from",   "subject",
                                                       "snippet", "received",  "unread", "important"};
        if (made.size() != keys.size()) fail("a page row with other members", input);
        std::size_t at = 0;
        for (const auto& [key, member] : made.items())
            if (key != keys[at++]) fail("a page row out of order", input);
        if (!made["from"].is_object() || !made["unread"].is_boolean() || !made["important"].is_boolean() ||
            !(made["received"].is_null() || made["received"].is_string()))
            fail("a page row member of the wrong type", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    auto value = corvane::json::parse(input);
    if (!value) return 0;
    check_search(*value, input);
    check_row(*value, input);
    return 0;
}
