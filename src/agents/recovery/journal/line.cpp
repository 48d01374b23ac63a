/*
 * Turns a numbered transcript line into JSON and back through one shared field table, so both
 * directions agree on the names and their order.
 */
#include "agents/recovery/journal/line.h"

#include "json/fields.h"

namespace corvane::agents::journal {

namespace {

constexpr json::Fields line_fields{
    json::field<&JournalLine::seq>("seq"),
    json::field<&JournalLine::at>("at"),
    json::field<&JournalLine::kind>("kind"),
    json::field<&JournalLine::payload>("payload"),
};

}  // namespace

nlohmann::ordered_json to_json(const JournalLine& line) { return line_fields.write(line); }

std::optional<JournalLine> read_line(const nlohmann::ordered_json& value) {
    auto line = line_fields.read<JournalLine>(value, "struct JournalLine");
    if (!line) return std::nullopt;
    // Moves the payload's JSON tree out instead of copying it.
    return std::move(*line);
}

}  // namespace corvane::agents::journal
