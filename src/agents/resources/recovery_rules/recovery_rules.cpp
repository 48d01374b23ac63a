/*
 * Decides what happens to a session after a resource trip, keeps the history that decision rests
 * on, and words the messages about it. next_with takes a LimitEvent, updates the History it is
 * given and answers Restart, Park or Stop; relaunched_with clears the marks that a relaunch ends.
 * Neither touches the disk, so a caller that wants the change kept must call History::save
 * afterwards. Loading and saving share the field tables below, and the stored executable name and
 * the prompt both take the command through exe_name.
 */
#include "agents/resources/recovery_rules/recovery_rules.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/resources/model/settings/settings.h"
#include "durable/durable.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::resources::recovery_rules {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view settings_target = "corvane::agents::resources::settings";
// Counts the characters exe_name keeps, not those it reads.
constexpr std::size_t most_name_chars = 40;

std::string gigabytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1'000'000'000.0);
}

// Decodes one UTF-8 code point at `at`, advancing it; a bad byte is taken
// alone as a non-space.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The high bits of the first byte give the length: 0xE2 shifted right by 4 is 0xE, so three
    // bytes. A continuation byte such as 0x80 matches no pattern and gets 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The size check also keeps the reads of text[at + i] below inside the text when a sequence is
    // cut off at its end.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    // The shift leaves just the payload bits of the first byte: 0x0F for length 3. The bytes E2 80
    // 83 give 0x2, then 0x80, then 0x2003, a space that separates accepts.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next >> 6) != 0x2) {
            // Steps over the first byte only, so the byte that broke the sequence is decoded
            // afresh: in C3 20 the space still ends a piece.
            ++at;
            return 0xFFFD;
        }
        point = (point << 6) | (next & 0x3F);
    }
    at += length;
    return point;
}

// Takes the Unicode white space characters and also NUL, so a command line whose arguments are
// joined by NUL bytes splits like one joined by spaces.
bool separates(char32_t point) {
    return point == 0 || (point >= 0x9 && point <= 0xD) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
           point == 0x202F || point == 0x205F || point == 0x3000;
}

// Answers a view into the caller's text, valid only as long as that text. For "  /bin/sh -c" start
// becomes 2, the next space is at 9, and the result is the 7 characters "/bin/sh".
std::string_view first_piece(std::string_view text) {
    std::size_t at = 0;
    std::optional<std::size_t> start;
    while (at < text.size()) {
        // The position is kept before decoding, because next_code_point moves at past the
        // character. It moves by at least one byte each time, so the loop ends on malformed text
        // too.
        const std::size_t here = at;
        const char32_t point = next_code_point(text, at);
        if (separates(point)) {
            if (start) return text.substr(*start, here - *start);
        } else if (!start) {
            start = here;
        }
    }
    if (!start) return {};
    return text.substr(*start);
}

// Only condition must be present; a measurement that was not taken may be missing from the file.
constexpr json::Fields cause_fields{
    json::field<&TripCause::condition>("condition"),
    json::field<&TripCause::pool_memory_bytes>("pool_memory_bytes", json::Presence::optional),
    json::field<&TripCause::pool_memory_current_bytes>("pool_memory_current_bytes", json::Presence::optional),
    json::field<&TripCause::table_ceiling_bytes>("table_ceiling_bytes", json::Presence::optional),
    json::field<&TripCause::enforced_cap_bytes>("enforced_cap_bytes", json::Presence::optional),
    json::field<&TripCause::memory_pressure_full_centi>("memory_pressure_full_centi", json::Presence::optional),
    json::field<&TripCause::pool_memory_pressure_full_centi>("pool_memory_pressure_full_centi",
                                                             json::Presence::optional),
    json::field<&TripCause::full_for_ms>("full_for_ms", json::Presence::optional),
    json::field<&TripCause::max_rise>("max_rise", json::Presence::optional),
    json::field<&TripCause::oom_rise>("oom_rise", json::Presence::optional),
    json::field<&TripCause::oom_kill_rise>("oom_kill_rise", json::Presence::optional),
    json::field<&TripCause::high_rise>("high_rise", json::Presence::optional),
};

// The nested cause is not in this table: to_json adds it and read_trip reads it, so a change to
// its form has to be made in both.
constexpr json::Fields trip_fields{
    json::field<&TripRecord::key>("key"),
    json::field<&TripRecord::at>("at"),
    json::enum_field<&TripRecord::control, control_words>("control"),
    json::field<&TripRecord::measured>("measured"),
    json::field<&TripRecord::limit>("limit"),
    json::field<&TripRecord::exe>("exe", json::Presence::optional),
};

constexpr json::Fields quarantine_fields{
    json::field<&Quarantine::at>("at"),
    json::enum_field<&Quarantine::control, control_words>("control"),
    json::field<&Quarantine::measured>("measured"),
    json::field<&Quarantine::limit>("limit"),
};

Json to_json(const History& history) {
    Json out = Json::object();
    out["version"] = 1;
    Json trips = Json::array();
    for (const auto& trip : history.trips) {
        // The cause is a nested record, after the table's members.
        Json one = trip_fields.write(trip);
        // An absent cause is written as null, which read_trip takes the same way as a missing
        // member, so it comes back empty.
        one["cause"] = trip.cause ? cause_fields.write(*trip.cause) : Json(nullptr);
        trips.push_back(std::move(one));
    }
    out["trips"] = std::move(trips);
    Json recovering = Json::object();
    for (const auto& [key, at] : history.recovering) recovering[key] = at;
    out["recovering"] = std::move(recovering);
    Json quarantined = Json::object();
    for (const auto& [key, quarantine] : history.quarantined) quarantined[key] = quarantine_fields.write(quarantine);
    out["quarantined"] = std::move(quarantined);
    return out;
}

template <typename T>
using Read = std::expected<T, std::string>;

Read<TripCause> read_cause(const json::Value& value) {
    auto cause = cause_fields.read<TripCause>(value, "struct TripCause");
    if (!cause) return std::unexpected(std::move(cause.error().message));
    return std::move(*cause);
}

Read<TripRecord> read_trip(const json::Value& value) {
    auto object = json::ObjectReader::of(value, "struct TripRecord");
    if (!object) return std::unexpected(object.error().message);
    TripRecord trip;
    if (auto members = trip_fields.read(*object, trip); !members) return std::unexpected(members.error().message);
    if (object->has("cause") && !object->value().at("cause").is_null()) {
        auto cause = read_cause(object->value().at("cause"));
        if (!cause) return std::unexpected(cause.error());
        trip.cause = std::move(*cause);
    }
    return trip;
}

Read<Quarantine> read_quarantine(const json::Value& value) {
    auto quarantine = quarantine_fields.read<Quarantine>(value, "struct Quarantine");
    if (!quarantine) return std::unexpected(std::move(quarantine.error().message));
    return *quarantine;
}

// Has three answers: an error for the wrong type, a null pointer for a missing or null member, and
// otherwise a pointer into the parsed document. That pointer is borrowed, so the document must
// outlive its use, as value does in parse.
Read<const json::Value*> member_of(const json::ObjectReader& object, std::string_view key, bool array) {
    if (!object.has(key) || object.value().at(key).is_null()) return nullptr;
    const auto& value = object.value().at(key);
    if (array ? !value.is_array() : !value.is_object())
        return std::unexpected(json::invalid_type(value, array ? "a sequence" : "a map").message);
    return &value;
}

}  // namespace

// Gives the same text that save writes, since save_json also runs pretty over this tree. Here an
// exception from dump reaches the caller, while save turns it into an error text.
std::string serialize(const History& history) { return settings::pretty(to_json(history)); }

std::expected<History, std::string> parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    auto object = json::ObjectReader::of(*value, "struct StateFile");
    if (!object) return std::unexpected(object.error().message);
    // Only the type is checked: a version that can't be read as this integer fails the parse, but
    // its number chooses no branch.
    if (auto version = object->optional<std::uint32_t>("version"); !version)
        return std::unexpected(version.error().message);
    History history;
    auto trips = member_of(*object, "trips", true);
    if (!trips) return std::unexpected(trips.error());
    if (*trips != nullptr)
        for (const auto& item : **trips) {
            // One bad item fails the whole parse, here and in the two maps below, so a caller gets
            // the full history or an error and no partly filled one.
            auto trip = read_trip(item);
            if (!trip) return std::unexpected(trip.error());
            history.trips.push_back(std::move(*trip));
        }
    auto recovering = member_of(*object, "recovering", false);
    if (!recovering) return std::unexpected(recovering.error());
    if (*recovering != nullptr)
        for (const auto& [key, item] : (*recovering)->items()) {
            auto at = json::read<std::uint64_t>(item);
            if (!at) return std::unexpected(at.error().message);
            history.recovering[key] = *at;
        }
    auto quarantined = member_of(*object, "quarantined", false);
    if (!quarantined) return std::unexpected(quarantined.error());
    if (*quarantined != nullptr)
        for (const auto& [key, item] : (*quarantined)->items()) {
            auto quarantine = read_quarantine(item);
            if (!quarantine) return std::unexpected(quarantine.error());
            history.quarantined[key] = *quarantine;
        }
    return history;
}

History History::load(const std::filesystem::path& path) {
    auto text = durable::read(path);
    // A failed read, a missing file included, gives an empty history without a log line; only text
    // that was read but didn't parse is warned about.
    if (!text) return History{};
    auto history = parse(*text);
    if (!history) {
        log::warn(settings_target, "agents: resources_state.json unreadable ({}); trip history and quarantines forgotten",
                  history.error());
        return History{};
    }
    return std::move(*history);
}

std::expected<void, std::string> History::save(const std::filesystem::path& path) const {
    return settings::save_json(path, to_json(*this), "resources_state.json");
}

// The order of steps matters: old records go first, then the repeat is judged, then this trip is
// recorded, then the answer is chosen. A first trip marks the key as recovering and answers
// Restart; a second one finds that mark and answers Park, or Stop when parking is off.
TripOutcome next_with(History& history, const std::string& key, const LimitEvent& trip, std::uint64_t now,
                      bool parking) {
    std::erase_if(history.trips, [now](const TripRecord& record) {
        // A record stamped later than now, as after a clock set back, counts as age 0 and stays; a
        // plain unsigned subtraction would wrap to a huge age and drop it. A record aged exactly
        // window_secs is removed.
        return (now > record.at ? now - record.at : 0) >= window_secs;
    });
    // Must come before the push below, or the new record would match its own key and each trip
    // would be a repeat. The recovering and quarantined marks carry no age limit here, so they
    // count even when the records have left the window.
    const bool repeat = history.recovering.contains(key) || history.quarantined.contains(key) ||
                        std::ranges::any_of(history.trips, [&](const TripRecord& record) { return record.key == key; });
    history.trips.push_back(TripRecord{.key = key,
                                       .at = now,
                                       .control = trip.control,
                                       .measured = trip.measured,
                                       .limit = trip.limit,
                                       .exe = trip.command ? std::optional{exe_name(*trip.command)} : std::nullopt,
                                       .cause = trip.cause});
    // Records are appended, so the front holds those added first: with two more than most_trips,
    // the first two go. The check also keeps the unsigned subtraction from wrapping.
    if (history.trips.size() > most_trips)
        history.trips.erase(history.trips.begin(),
                            history.trips.begin() + static_cast<std::ptrdiff_t>(history.trips.size() - most_trips));
    if (repeat) {
        // The recovery has ended in another trip, so its mark goes. The record pushed above
        // remains, and for as long as it is kept a further trip of this key is still a repeat.
        history.recovering.erase(key);
        if (!parking) return Stop{};
        // Assignment replaces an earlier quarantine of the same key, so the entry shows the latest
        // trip's time and figures.
        history.quarantined[key] =
            Quarantine{.at = now, .control = trip.control, .measured = trip.measured, .limit = trip.limit};
        return Park{"resource_limit"};
    }
    history.recovering[key] = now;
    return Restart{recovery_prompt(trip)};
}

// Ends all recoveries, and lifts quarantines only when parking is off. The trip records stay, so a
// key that tripped within the window is still a repeat afterwards. The result tells whether
// anything was removed, and is false for maps that were already empty.
bool relaunched_with(History& history, bool parking) {
    bool changed = !history.recovering.empty();
    history.recovering.clear();
    if (!parking && !history.quarantined.empty()) {
        history.quarantined.clear();
        changed = true;
    }
    return changed;
}

// Measured and limit change meaning with the control. For processes they are counts, so 520 and
// 512 end the text with "processes 520 of 512"; for disk space they are bytes written and bytes
// free.
std::string failed_reply(const LimitEvent& trip) {
    std::string filling;
    switch (trip.control) {
        case Control::processes: filling = fmt::format("processes {} of {}", trip.measured, trip.limit); break;
        case Control::disk_space:
            filling = fmt::format("disk space, {} written with {} free", gigabytes(trip.measured), gigabytes(trip.limit));
            break;
        case Control::memory:
        case Control::cpu:
        case Control::io:
            filling = fmt::format("{} {} of {}", word(trip.control), gigabytes(trip.measured), gigabytes(trip.limit));
            break;
    }
    return "stopped to protect this computer: " + filling;
}

std::string recovery_prompt(const LimitEvent& trip) {
    const std::string name = trip.command ? exe_name(*trip.command) : std::string{};
    // Tests the name and not the command, because exe_name can answer an empty string for a
    // command that is present. It also drops backticks, so the name can't close the quoting around
    // it.
    const std::string subject =
        name.empty() ? std::string{"a process in your session"} : fmt::format("a `{}` process in your session", name);
    std::string detail;
    std::string_view advice;
    // Each case sets both detail and advice, which fill the two places in the text below; a new
    // control needs a case here and in failed_reply, or its part stays empty.
    switch (trip.control) {
        case Control::processes:
            detail = fmt::format(
                "{} started **{} processes**; each session here may run **{}** and runaway process creation can stop "
                "the computer",
                subject, trip.measured, trip.limit);
            advice = "bound how many processes it starts";
            break;
        case Control::disk_space:
            detail = fmt::format("{} wrote **{}** while the disk had **{} free** and the computer was running out",
                                 subject, gigabytes(trip.measured), gigabytes(trip.limit));
            advice = "bound what it writes";
            break;
        case Control::memory:
        case Control::cpu:
        case Control::io:
            detail = fmt::format(
                "{} used **{} of memory**; agents here may use **{} together** and the computer was running out",
                subject, gigabytes(trip.measured), gigabytes(trip.limit));
            advice = "bound its memory";
            break;
    }
    return fmt::format(
        "My Corvane stopped your previous session to protect this computer: {}. Its processes were ended; nothing "
        "was re-run. Your conversation is loaded. Before continuing: work out why it used so much (for example "
        "unbounded output, a loop, a missing limit), then choose a safer approach \u2014 {}, run it in smaller "
        "pieces, or ask for help. Do not run the same command again unchanged. If you cannot find a safe way, stop "
        "and say so.",
        detail, advice);
}

// Reduces a command line to a short program name in three steps: first piece, last path part, kept
// characters. "/usr/bin/node --watch" becomes "/usr/bin/node" and then "node". Empty or blank text
// gives an empty name.
std::string exe_name(std::string_view text) {
    std::string_view piece = first_piece(text);
    // Either kind of slash ends a folder part, whichever platform the path came from. A piece that
    // ends in a slash leaves nothing, and so an empty name.
    if (const auto slash = piece.find_last_of("/\\"); slash != std::string_view::npos) piece = piece.substr(slash + 1);
    std::string name;
    for (const char c : piece) {
        // Compares the length of the result, so dropped characters use up none of the limit. Bytes
        // outside ASCII are all dropped, which means that cutting here can't split a character.
        if (name.size() == most_name_chars) break;
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '+';
        if (kept) name.push_back(c);
    }
    return name;
}

}  // namespace corvane::agents::resources::recovery_rules
