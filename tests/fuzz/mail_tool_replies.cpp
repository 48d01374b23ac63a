// What the Google tools answer, read into the mail watch's rows, message
// records, calendar events and details, document texts and label lookups.
// The oracle: nothing throws, every text is valid UTF-8 (a row or record
// serialises), one-line values keep to 300 characters, bodies to 20,000,
// lists to their caps, and a found label is a user label of the list.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/calendar.h"
#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/links.h"
#include "agents/mail/watch/reading/record.h"
#include "agents/mail/watch/reading/rows.h"
#include "agents/mail/watch/reading/tools.h"
#include "json/reader.h"
#include "oracle.h"
#include "text/utf8.h"

namespace {

namespace watch = corvane::agents::watch;
using corvane::fuzz::fail;
using Json = nlohmann::ordered_json;

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::string dumped(const Json& value, std::string_view what) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        fail(what, "not valid UTF-8");
    }
}

void line_at_most(const Json& object, std::string_view key, std::size_t most, std::string_view what) {
    if (!object.contains(key)) return;
    const auto& value = object[std::string{key}];
    if (!value.is_string()) fail(what, key);
    if (chars(value.get_ref<const std::string&>()) > most) fail(what, value.get_ref<const std::string&>());
}

void check_rows(const Json& message, std::string_view id) {
    for (const auto snippet : {watch::Snippet::without, watch::Snippet::with}) {
        const auto row = watch::message_row(message, id, snippet);
        if (!row) continue;
        dumped(*row, "a message row");
        for (const auto* key : {"from", "subject", "date", "snippet"}) line_at_most(*row, key, 300, "a row's line");
        if ((*row)["labels"].size() > 50) fail("more than 50 labels");
    }
    if (const auto held = watch::held_row(message, id)) {
        dumped(*held, "a held row");
        if (held->contains("to") && (*held)["to"].size() > 20) fail("more than 20 recipients");
    }
}

void check_record(const Json& message, std::string_view id) {
    const auto record = watch::message_of(message, id, std::string{}, std::string{});
    if (!record) return;
    dumped(record->first, "a message record");
    line_at_most(record->first, "subject", 300, "a record's subject");
    line_at_most(record->first, "body", watch::most_body_chars, "a record's body");
    if (record->second.size() > watch::most_links) fail("more than 5 links");
    if (record->first["to"].size() > 50) fail("more than 50 recipients");
}

void check_events(const Json& items, const watch::Zone& zone) {
    if (!items.is_array()) return;
    for (const auto& item : items) {
        if (const auto event = watch::event_of(zone, item)) {
            dumped(event->row, "an event row");
            line_at_most(event->row, "title", 300, "an event title");
            if (event->end < event->start) fail("an event ending before it starts");
            if (!watch::event_id(event->id)) fail("an event with a bad id", event->id);
        }
        const auto detail = watch::detail_of(item);
        if (detail.location && (detail.location->empty() || chars(*detail.location) > 300))
            fail("a location line", *detail.location);
        if (detail.join && !corvane::text::valid_utf8(*detail.join)) fail("a join link", *detail.join);
    }
}

void check_labels(const Json& labels) {
    for (const auto* name : {"Work", "INBOX", "Label_1", " work "}) {
        const auto found = watch::find_label(labels, name);
        if (found.kind == watch::LabelKind::id && found.id.empty()) fail("a label without its id");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const watch::Zone zone = *watch::Zone::named("Europe/Berlin");
    const std::string_view input = corvane::fuzz::text_of(data, size);
    if (corvane::text::valid_utf8(input)) {
        const auto doc = watch::doc_text(input);
        if (chars(doc.title) > 300) fail("a document title", doc.title);
        if (!corvane::text::valid_utf8(doc.title) || !corvane::text::valid_utf8(doc.text)) fail("a document text");
    }
    const auto parsed = corvane::json::parse(input);
    if (!parsed) return 0;
    const Json& value = *parsed;
    const std::string id = value.is_object() && value.contains("id") && value["id"].is_string()
                               ? value["id"].get<std::string>()
                               : std::string{"m1"};
    check_rows(value, id);
    check_record(value, id);
    check_events(value, zone);
    if (value.is_object() && value.contains("items")) check_events(value["items"], zone);
    check_labels(value);
    return 0;
}
