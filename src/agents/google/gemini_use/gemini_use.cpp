/*
 * Keeps two small JSON records for Gemini jobs: the pause while the plan's quota is used up, and
 * the list of recent runs. An error text goes through quota_of into exhausted, which starts or
 * extends the pause that paused later reads and clears. record appends runs; take hands out those
 * of one origin and owner as a Taken, and done removes them from the file, while dropping the
 * Taken leaves them for a later take. Changes to either file happen under the store() mutex, and
 * ids handed out are tracked in memory under a second mutex. Where both are needed, store() is
 * locked first.
 */
#include "agents/google/gemini_use/gemini_use.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "durable/durable.h"
#include "log/log.h"
#include "rt/random_id.h"
#include "text/case.h"

namespace corvane::agents::gemini_use {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view log_target = "agents::gemini_use";
constexpr std::string_view plan_reset = "google jobs: Gemini's plan has reset; Gemini jobs here run again";
constexpr std::string_view default_words = "Gemini's plan quota is used up.";
// Bounds and default for a pause, in seconds: one minute, eight days and thirty minutes. The
// default applies when the error text names no reset time.
constexpr std::int64_t delay_min = 60;
constexpr std::int64_t delay_max = 691'200;
constexpr std::int64_t delay_default = 1800;

// Both files, process-wide.
std::mutex& store() {
    static std::mutex mutex;
    return mutex;
}

// UTC time in a fixed form, so 0 gives 1970-01-01T00:00:00Z. A time outside the years 0 to 9999
// gives an empty string, since it would not fit the four-digit year.
std::string zulu(std::int64_t seconds) {
    const auto value = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&value, &parts) == nullptr || parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<Json> object_of(std::string_view bytes) {
    auto parsed = Json::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<std::string> read_file(const fs::path& path) {
    auto bytes = durable::read(path);
    if (!bytes) return std::nullopt;
    return std::string{std::move(*bytes)};
}

// A failure is logged and not returned, so callers carry on as if saved. The earlier pause or run
// list is then what the next load finds.
void write(const fs::path& path, const Json& value) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) {
        log::warn(log_target, "google jobs: a Gemini usage record could not be saved: {}", error.message());
        return;
    }
    if (auto written = durable::write_atomic(path, value.dump(), durable::Private::yes); !written)
        log::warn(log_target, "google jobs: a Gemini usage record could not be saved: {}",
                  durable::to_message(written.error()));
}

std::optional<Pause> load_pause(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return parse_pause(*bytes);
}

// Absent when the file is missing or is not such a record.
std::optional<Runs> load_all(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return parse_runs(*bytes);
}

Json tokens_json(const Tokens& tokens) {
    Json value = Json::object();
    if (tokens.input) value["input"] = *tokens.input;
    if (tokens.output) value["output"] = *tokens.output;
    return value;
}

// Has to stay in step with run_of, which requires each key written here except "tokens". The
// outcome is stored as its word and turned back by outcome_of.
Json run_json(const Run& run) {
    Json value{{"id", run.id},         {"purpose", run.purpose}, {"model", run.model},
               {"effort", run.effort}, {"seconds", run.seconds}, {"outcome", run.outcome.word(outcome_words)},
               {"at", run.at}};
    if (run.tokens) value["tokens"] = tokens_json(*run.tokens);
    value["origin"] = run.origin;
    value["owner"] = run.owner;
    return value;
}

// One missing or mistyped field rejects the run. Tokens are the exception: when absent or not an
// object they are left out, and either count inside may be missing.
std::optional<Run> run_of(const Json& value) {
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = value.find(key);
        if (found == value.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto count = [&](const Json& object, std::string_view key) -> std::optional<std::uint64_t> {
        const auto found = object.find(key);
        // The parser stores non-negative integers as unsigned, so this test turns away negative
        // numbers and fractions.
        if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
        return found->get<std::uint64_t>();
    };
    if (!value.is_object()) return std::nullopt;
    auto id = text("id"), purpose = text("purpose"), model = text("model"), effort = text("effort");
    auto outcome = text("outcome"), at = text("at"), origin = text("origin");
    auto seconds = count(value, "seconds"), owner = count(value, "owner");
    if (!id || !purpose || !model || !effort || !outcome || !at || !origin || !seconds || !owner) return std::nullopt;
    std::optional<Tokens> tokens;
    if (const auto found = value.find("tokens"); found != value.end() && found->is_object())
        tokens = Tokens{count(*found, "input"), count(*found, "output")};
    return Run{*id, *purpose, *model, *effort, *seconds, outcome_of(*outcome), *at, tokens, *origin, *owner};
}

}  // namespace

DataDir& data_dir() {
    static DataDir dir;
    return dir;
}

fs::path quota_file(const fs::path& data_dir) { return data_dir / "google" / "quota.json"; }
fs::path runs_file(const fs::path& data_dir) { return data_dir / "google" / "runs.json"; }

Run Run::make(std::string purpose, std::string model, std::string effort, std::uint64_t seconds, Outcome outcome,
              std::int64_t now, std::optional<Tokens> tokens, std::string origin, std::uint64_t owner) {
    return Run{rt::random_hex(), std::move(purpose), std::move(model),  std::move(effort), seconds,
               outcome,            zulu(now),      std::move(tokens), std::move(origin), owner};
}

// Adds up the terms that follow "resets in": "2h5m" is 2 × 3600 + 5 × 60 = 7500 seconds. Terms
// must touch, so "2h 5m" stops at 7200, and an unknown unit ends the reading but keeps the sum so
// far. None when no term is read or the sum is zero.
std::optional<std::uint64_t> resets_in(std::string_view text) {
    const auto lowered = text::lower(text);
    auto at = lowered.find("resets in");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view{lowered}.substr(at + 9);
    while (!rest.empty() && (rest.front() == ' ' || (rest.front() >= '\t' && rest.front() <= '\r'))) rest.remove_prefix(1);
    double total = 0;
    int terms = 0;
    for (;;) {
        std::size_t length = 0;
        while (length < rest.size() && ((rest[length] >= '0' && rest[length] <= '9') || rest[length] == '.')) ++length;
        // A term needs digits and something after them, so a bare number at the end of the text is
        // not counted. It also means `rest` is not empty when the unit is looked at below.
        if (length == 0 || length == rest.size()) break;
        const std::string number{rest.substr(0, length)};
        // Checked before std::stod, which throws on a lone "." and would read "1.2.3" as 1.2.
        if (std::ranges::count(number, '.') > 1 || number == ".") break;
        const double value = std::stod(number);
        rest.remove_prefix(length);
        double unit = 0;
        std::size_t unit_length = 1;
        // The two-letter units come before the single letters; otherwise "5ms" would match 'm' and
        // count as five minutes.
        if (rest.starts_with("ms")) {
            unit = 0.001;
            // Units below a millisecond keep a factor of zero: they are consumed and counted as
            // terms but add nothing.
            unit_length = 2;
        } else if (rest.starts_with("ns") || rest.starts_with("us")) {
            unit_length = 2;
        } else if (rest.starts_with("\u00B5s")) {
            // Three bytes, because the micro sign takes two in UTF-8.
            unit_length = 3;
        } else if (rest.front() == 'd') {
            unit = 86'400;
        } else if (rest.front() == 'h') {
            unit = 3600;
        } else if (rest.front() == 'm') {
            unit = 60;
        } else if (rest.front() == 's') {
            unit = 1;
        } else {
            break;
        }
        total += value * unit;
        ++terms;
        rest.remove_prefix(unit_length);
        if (rest.empty() || !((rest.front() >= '0' && rest.front() <= '9') || rest.front() == '.')) break;
    }
    if (terms == 0 || !std::isfinite(total) || total <= 0) return std::nullopt;
    // Rounds up so that a pause does not end early: 500ms becomes 1 second.
    const double rounded = std::ceil(total);
    // As a double this is 2^63, which still fits the unsigned result. Without the cap, converting
    // a larger double would be undefined behaviour.
    constexpr double most = 9'223'372'036'854'775'807.0;
    return static_cast<std::uint64_t>(std::min(rounded, most));
}

// Cuts out the stretch around the quota word. "Error: Daily quota reached. Resets in 2h." starts
// after ": " and ends before "resets in", which gives "Daily quota reached." Offsets found in the
// lowered text are applied to the original, so text::lower has to keep byte positions.
std::string quota_words(std::string_view text) {
    const auto lowered = text::lower(text);
    auto match = lowered.find("quota");
    // "quota" is preferred even when "resource_exhausted" stands earlier in the text.
    if (match == std::string::npos) match = lowered.find("resource_exhausted");
    if (match == std::string::npos) return std::string{default_words};
    std::size_t start = 0;
    for (const std::string_view mark : {". ", ": ", "\"", "{", "\n"}) {
        const auto found = std::string_view{lowered}.substr(0, match).rfind(mark);
        // Takes the mark nearest before the match. The search stops at the match, so `start`
        // cannot pass it and `end - start` below cannot wrap around.
        if (found != std::string_view::npos) start = std::max(start, found + mark.size());
    }
    std::size_t end = text.size();
    for (const std::string_view mark : {"resets in", "\"", "}", "\n"}) {
        const auto found = lowered.find(mark, match);
        if (found != std::string::npos) end = std::min(end, found);
    }
    std::string stretch{text.substr(start, end - start)};
    // Control characters (C0, DEL and C1) become spaces.
    std::string cleaned;
    for (std::size_t i = 0; i < stretch.size(); ++i) {
        const auto byte = static_cast<unsigned char>(stretch[i]);
        if (byte < 0x20 || byte == 0x7F) {
            // A control character becomes a space and is not dropped, so the words on either side
            // of it stay apart.
            cleaned.push_back(' ');
        } else if (byte == 0xC2 && i + 1 < stretch.size() && static_cast<unsigned char>(stretch[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(stretch[i + 1]) <= 0x9F) {
            cleaned.push_back(' ');
            ++i;
        } else {
            cleaned.push_back(stretch[i]);
        }
    }
    std::string joined;
    std::size_t characters = 0;
    bool gap = false;
    for (const char c : cleaned) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            // Whitespace is only remembered here and written before the next character. Leading
            // and trailing runs vanish and inner ones shrink to one space.
            gap = !joined.empty();
            continue;
        }
        // UTF-8 continuation bytes have the form 10xxxxxx and do not count, so the limit of 200 is
        // in characters and not bytes.
        const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (starts_character) {
            // A pending space counts too: at 199 characters with a gap the text ends there, as
            // space and character would make 201. Stopping only where a character starts keeps the
            // UTF-8 whole, and dump() in write throws on a broken sequence.
            if (characters + (gap ? 1 : 0) >= 200) break;
            if (gap) {
                joined.push_back(' ');
                ++characters;
            }
            gap = false;
            ++characters;
        }
        joined.push_back(c);
    }
    if (joined.empty()) return std::string{default_words};
    return joined;
}

// Decides whether an error means the plan is used up; either word is enough, in upper or lower
// case. A reading without a reset time still counts, and exhausted then uses the default delay.
std::optional<Exhausted> quota_of(std::string_view text) {
    const auto lowered = text::lower(text);
    if (lowered.find("resource_exhausted") == std::string::npos && lowered.find("quota") == std::string::npos)
        return std::nullopt;
    return Exhausted{resets_in(text), quota_words(text)};
}

std::optional<Pause> paused(const fs::path& quota_file, std::int64_t now) {
    std::lock_guard lock{store()};
    auto pause = load_pause(quota_file);
    if (!pause) return std::nullopt;
    // A pause whose `until` equals `now` is over. Deleting the file makes the reset notice appear
    // once, not at each later call.
    if (pause->until > now) return pause;
    std::error_code error;
    fs::remove(quota_file, error);
    log::info(log_target, "{}", plan_reset);
    return std::nullopt;
}

// With a stored pause from 1000 to 5000, now 2000 and a reset in 600 seconds, 2600 loses to 5000
// and `since` stays 1000; only the words are replaced. A missing or malformed record counts as no
// pause.
void exhausted(const fs::path& quota_file, const Exhausted& reading, std::int64_t now) {
    std::lock_guard lock{store()};
    const auto stored = load_pause(quota_file);
    // An ended pause that paused has not yet removed is about to be overwritten, so its reset is
    // logged here or not at all.
    if (stored && stored->until <= now) log::info(log_target, "{}", plan_reset);
    const std::int64_t delay =
        reading.resets_in
            ? static_cast<std::int64_t>(std::clamp<std::uint64_t>(*reading.resets_in, delay_min, delay_max))
            : delay_default;
    const bool active = stored && stored->until > now;
    const Pause next{reading.words, active ? std::max(now + delay, stored->until) : now + delay,
                     active ? stored->since : now};
    write(quota_file, Json{{"until", next.until}, {"words", next.words}, {"since", next.since}});
    // Only a new pause is announced, so repeated refusals during one pause do not fill the log.
    // The hours are rounded up: 1800 seconds shows as 1 and 3601 as 2.
    if (!active)
        log::warn(log_target, "google jobs: Gemini's plan is used up; every Gemini job here waits about {} h, until {}",
                  (next.until - now + 3599) / 3600, zulu(next.until));
}

std::optional<Runs> parse_runs(std::string_view bytes) {
    auto value = object_of(bytes);
    if (!value) return std::nullopt;
    Runs runs;
    const auto list = value->find("runs");
    // An object without "runs" is a valid empty list, while a value of another type there makes
    // the whole record unreadable.
    if (list == value->end()) return runs;
    if (!list->is_array()) return std::nullopt;
    for (const auto& element : *list) {
        auto run = run_of(element);
        // One bad entry rejects the whole list, so a reader never gets part of it.
        if (!run) return std::nullopt;
        runs.push_back(std::move(*run));
    }
    return runs;
}

std::optional<Pause> parse_pause(std::string_view bytes) {
    auto value = object_of(bytes);
    if (!value) return std::nullopt;
    const auto until = value->find("until");
    const auto words = value->find("words");
    const auto since = value->find("since");
    if (until == value->end() || words == value->end() || since == value->end()) return std::nullopt;
    if (!until->is_number_integer() || !since->is_number_integer() || !words->is_string()) return std::nullopt;
    // Times are Unix seconds in the file; only report() turns `until` into text.
    return Pause{words->get<std::string>(), until->get<std::int64_t>(), since->get<std::int64_t>()};
}

std::vector<Run> load_runs(const fs::path& runs_file) {
    auto runs = load_all(runs_file);
    if (!runs) return {};
    return {std::make_move_iterator(runs->begin()), std::make_move_iterator(runs->end())};
}

// Rewrites the whole list. The caller holds store() from its load to this call, or runs added in
// between would be lost.
void save(const fs::path& runs_file, const Runs& runs) {
    Json list = Json::array();
    for (const auto& kept : runs) list.push_back(run_json(kept));
    write(runs_file, Json{{"runs", std::move(list)}});
}

// New runs go to the back and the oldest leave from the front, so with 200 stored the next one
// pushes out the first. A missing or unreadable file starts a new list.
void record(const fs::path& runs_file, Run run) {
    std::lock_guard lock{store()};
    auto runs = load_all(runs_file).value_or(Runs{});
    runs.push_back(std::move(run));
    while (runs.size() > runs_kept) runs.pop_front();
    save(runs_file, runs);
}

// The form used in reports: id, origin and owner stay out, as they only serve to select and remove
// runs.
Json Run::row() const {
    Json value{{"purpose", purpose}, {"model", model},     {"effort", effort},
               {"seconds", seconds}, {"outcome", outcome.word(outcome_words)}, {"at", at}};
    if (tokens) value["tokens"] = tokens_json(*tokens);
    return value;
}

Json Pause::report() const {
    return Json{{"until", zulu(until)}, {"words", words}, {"engine", engines::wire_name(engines::EngineId::gemini)}};
}

// Ids of runs held by a live Taken. They exist in memory only, so after a restart runs that were
// taken but not done can be taken again.
InFlight& in_flight() {
    static InFlight value;
    return value;
}

Taken::Taken(fs::path runs_file, std::vector<std::string> ids, std::vector<Json> rows)
    : runs_file_{std::move(runs_file)}, ids_(std::move(ids)), rows_(std::move(rows)) {}

// The source must end up with no ids; otherwise its destructor would release runs that the new
// object still holds.
Taken::Taken(Taken&& other) noexcept
    : runs_file_{std::move(other.runs_file_)}, ids_(std::exchange(other.ids_, {})), rows_(std::move(other.rows_)) {}

Taken& Taken::operator=(Taken&& other) noexcept {
    if (this != &other) {
        // Lets go of the ids this object held before taking over the other's, or they would stay
        // marked as in flight with no owner to free them.
        release();
        runs_file_ = std::move(other.runs_file_);
        ids_ = std::exchange(other.ids_, {});
        rows_ = std::move(other.rows_);
    }
    return *this;
}

Taken::~Taken() { release(); }

// Makes the runs available to take again without touching the file. Clearing the ids makes a
// second call, such as the destructor's after done(), do nothing.
void Taken::release() {
    if (ids_.empty()) return;
    auto& set = in_flight();
    std::lock_guard lock{set.mutex};
    for (const auto& id : ids_)
        if (const auto found = set.ids.find(id); found != set.ids.end()) set.ids.erase(found);
    ids_.clear();
}

// Called once the report has gone through. If the list cannot be loaded, nothing is rewritten and
// the ids are still released.
void Taken::done() && {
    if (!ids_.empty()) {
        // The file first, then the ids: a report that takes runs meanwhile
        // never gets these back before they are gone.
        std::lock_guard lock{store()};
        if (auto runs = load_all(runs_file_)) {
            const std::set<std::string, std::less<>> taken{ids_.begin(), ids_.end()};
            // Matches by id against a freshly loaded list, so runs recorded since take() are kept,
            // and ones already pushed out by the limit are simply not found.
            std::erase_if(*runs, [&](const Run& run) { return taken.contains(run.id); });
            save(runs_file_, *runs);
        }
    }
    // store() is already unlocked here. Taking it while holding the set's mutex would reverse the
    // order used in take() and could deadlock.
    release();
}

// Hands out the oldest matching runs first, up to runs_per_report, and leaves the rest for a later
// call. store() stays locked to the end, so done() cannot remove runs between the load and the
// marking of ids.
Taken take(const fs::path& runs_file, std::string_view origin, std::uint64_t owner) {
    std::lock_guard lock{store()};
    const auto runs = load_all(runs_file).value_or(Runs{});
    std::vector<std::string> ids;
    std::vector<Json> rows;
    auto& set = in_flight();
    std::lock_guard held{set.mutex};
    for (const auto& run : runs) {
        if (ids.size() == runs_per_report) break;
        // Skips runs another live Taken holds, so two reports under way at the same time do not
        // both carry the same run.
        if (run.origin != origin || run.owner != owner || set.ids.contains(run.id)) continue;
        set.ids.insert(run.id);
        ids.push_back(run.id);
        rows.push_back(run.row());
    }
    return Taken{runs_file, std::move(ids), std::move(rows)};
}

void session_refused(const std::vector<std::string>& texts) {
    const auto folder = data_dir().get();
    // Before start-up has set the data folder there is nowhere to write, and the refusal is not
    // recorded.
    if (!folder) return;
    for (const auto& text : texts) {
        if (auto reading = quota_of(text)) {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            exhausted(quota_file(*folder), *reading, now);
            // The first text that reads as plan exhaustion decides; later ones are not looked at,
            // even if they name a reset time and this one does not.
            return;
        }
    }
}

}  // namespace corvane::agents::gemini_use
