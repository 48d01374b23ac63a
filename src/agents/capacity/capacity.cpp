/*
 * Keeps a ledger of account capacity answers: it decides when a new check may run, settles the
 * outcome and reads and writes the ledger as a size-capped JSON file. A check goes through
 * `reserve`, `checking` and `finish`, in that order, under one ticket; the ticket is the ledger
 * revision drawn at reservation, and an entry whose `pending` no longer equals it refuses the
 * later steps. Callers hold watch receivers and wait on them through the coroutines at the end.
 * Provider replies and stored records pass through the same window filter, so both obey the same
 * bounds.
 */
#include "agents/capacity/capacity.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <variant>

#include <glib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/engines/support_text/support_text.h"
#include "agents/engines/identity/identity.h"
#include "durable/durable.h"
#include "json/fields.h"
#include "json/reader.h"
#include "rt/timeout.h"
#include "text/case.h"
#include "text/overloaded.h"

namespace corvane::agents::capacity {

namespace asio = boost::asio;

namespace {

using Json = nlohmann::ordered_json;

// Measured in bytes, not characters, because it is compared with the size of the key's part after
// the slash.
constexpr std::size_t max_account_id = 80;
constexpr std::size_t max_window_name = 80;
constexpr std::size_t max_identity = 512;
// A longer reset text is refused before it is looked at or copied.
constexpr std::size_t max_reset_text = 64;
// The largest reset time accepted, itself included; `in_range` turns anything above it into none.
constexpr std::int64_t max_reset = 185'480'451'503'999;
// Seconds, shifted left by the number of failures in a row: one failure waits 180 << 1 = 360, two
// wait 720, three 1440.
constexpr std::int64_t backoff_unit = 180;
// The shift stops growing here, so four or more failures wait 180 << 4 = 2880 seconds, and a long
// failure count cannot shift the value out of range.
constexpr std::uint32_t backoff_cap = 4;

// Stays at the maximum instead of wrapping to zero, so a reader comparing revisions does not see
// one go backwards. The result is the new value, which callers store or use as a ticket.
std::uint64_t bump(std::uint64_t& revision) {
    if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
    return revision;
}

bool digits(std::string_view text, std::size_t from, std::size_t count) {
    // A text that is too short answers false here, so callers may ask about positions they have
    // not checked against the length.
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// GLib reads ISO 8601, a wider language (week dates, ordinal dates, no
// separators); only the RFC 3339 form is a reset time.
bool rfc3339_shaped(std::string_view text) {
    // The shortest accepted form, such as 2024-01-02T03:04:05Z, has 20 characters. The length test
    // stands before the first direct index, so the fixed positions up to 19 exist for the tests
    // that follow.
    if (!digits(text, 0, 4) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
        !digits(text, 8, 2))
        return false;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
    if (!digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2))
        return false;
    std::size_t at = 19;
    // A fraction is optional, but a dot needs at least one digit after it. The scan may stop at
    // the very end of the text, which leaves an empty zone and is refused below.
    if (text[at] == '.') {
        const auto start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return false;
    }
    // The zone is required and must end the text: one letter Z in either case, or a signed hh:mm
    // offset of exactly six characters. Trailing characters make the length wrong.
    const auto zone = text.substr(at);
    if (zone == "Z" || zone == "z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
           digits(zone, 4, 2);
}

// Unix seconds of an RFC 3339 text, fractions dropped. "1970-01-01 01:01:00+01:00" passes the
// shape test, gets its T and gives 60. The shape test looks at digits and separators alone; a
// month 13 is turned down by GLib, which answers null.
std::optional<std::int64_t> rfc3339_epoch(std::string_view text) {
    if (text.size() > max_reset_text || !rfc3339_shaped(text)) return std::nullopt;
    std::string normal{text};
    // RFC 3339 lets the separator be a space or a small t, and the zone a small z; both are
    // brought to the capital form before GLib reads the text.
    normal[10] = 'T';
    if (normal.back() == 'z') normal.back() = 'Z';
    // No default time zone is passed, which is fine because the shape test has already required
    // one in the text.
    GDateTime* parsed = g_date_time_new_from_iso8601(normal.c_str(), nullptr);
    if (parsed == nullptr) return std::nullopt;
    const std::int64_t seconds = g_date_time_to_unix(parsed);
    g_date_time_unref(parsed);
    return seconds;
}

// Accepts 1 to `max_reset`, both included; zero and negative times become none, as does a missing
// value.
std::optional<std::int64_t> in_range(std::optional<std::int64_t> seconds) {
    if (!seconds || *seconds < 1 || *seconds > max_reset) return std::nullopt;
    return seconds;
}

// A window keeps its reset time in the form the provider sent, integer or text, and this turns it
// into Unix seconds at the moment of comparison.
std::optional<std::int64_t> reset_of(const Window& window) {
    if (!window.resets_at) return std::nullopt;
    return std::visit(text::overloaded{
                          [](std::int64_t seconds) { return in_range(seconds); },
                          [](const std::string& stamp) { return in_range(rfc3339_epoch(stamp)); },
                      },
                      *window.resets_at);
}

// An integer that fits a signed 64-bit value; floating-point numbers give none, even whole ones.
// Negative numbers and zero pass through, so the lower bound is the caller's: `in_range` and
// `clean_window` both apply it.
std::optional<std::int64_t> positive_integer(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // The library stores non-negative parsed integers as unsigned, so the upper half of that range
    // has to be refused before the cast, or it would turn negative.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    return value.get<std::int64_t>();
}

// Builds a window from one provider or stored record, or none if a required member is missing, has
// the wrong type or is out of range. Utilization is a percentage with both ends allowed, so 0 and
// 100 pass and 100.5 does not.
std::optional<Window> clean_window(std::string_view name, const Json& record) {
    if (name.empty() || name.size() > max_window_name || !record.is_object()) return std::nullopt;
    const auto info = record.find("info");
    if (info == record.end() || !info->is_object()) return std::nullopt;
    const auto used = info->find("utilization");
    if (used == info->end() || !used->is_number()) return std::nullopt;
    const double utilization = used->get<double>();
    if (!std::isfinite(utilization) || utilization < 0.0 || utilization > 100.0) return std::nullopt;
    const auto at_member = record.find("at");
    if (at_member == record.end()) return std::nullopt;
    const auto at = positive_integer(*at_member);
    if (!at || *at <= 0) return std::nullopt;
    Window window{.utilization = utilization, .resets_at = std::nullopt, .at = *at};
    // An unusable reset time costs the window its reset and nothing else. `reset_epoch` has
    // accepted the value before it is stored, so the integer branch can dereference
    // `positive_integer` without another test.
    if (const auto resets = info->find("resetsAt"); resets != info->end() && reset_epoch(*resets)) {
        if (resets->is_string())
            window.resets_at = resets->get<std::string>();
        else
            window.resets_at = *positive_integer(*resets);
    }
    return window;
}

// Takes either a vector of pairs or the items of a JSON object. Refused records do not use up the
// `max_windows` allowance, so bad ones at the front cannot crowd out good ones behind them. If a
// name repeats, the later window replaces the earlier, yet both count.
template <typename Pairs>
Limits clean_all(const Pairs& pairs) {
    Limits kept;
    std::size_t count = 0;
    for (const auto& [name, record] : pairs) {
        if (count == max_windows) break;
        auto window = clean_window(name, record);
        if (!window) continue;
        ++count;
        kept.insert_or_assign(std::string{name}, std::move(*window));
    }
    return kept;
}

// `put_limits` writes these same members by hand, in this order; a change here needs the same
// change there, or the two encodings part. The reset goes out in the form it arrived in.
Json window_json(const std::string& name, const Window& window) {
    Json info{{"rateLimitType", name}, {"utilization", window.utilization}};
    if (window.resets_at)
        std::visit([&](const auto& value) { info["resetsAt"] = value; }, *window.resets_at);
    return Json{{"info", std::move(info)}, {"at", window.at}};
}

// The file's records as stored. Reading takes them whole; loading then
// decides what of them it keeps.
struct StoredFile {
    std::uint32_t version = 0;
    // Left as raw JSON so that `parse_file` can first check the version and that this is an
    // object, then read the members one by one.
    Json entries;
};
struct StoredEntry {
    std::optional<std::string> identity;
    Json snapshot;
};
// Mirrors the snapshot on disk, for writing and for reading. On reading, the members must all have
// the right form, although `parse_file` then keeps just the limits, the check time and the
// history.
struct StoredSnapshot {
    std::uint64_t revision = 0;
    Json limits;  // null when absent
    std::optional<std::int64_t> checked_at;
    std::optional<std::int64_t> last_attempt_at;
    text::OpenWord<Snapshot::State> state;
    std::optional<std::string> error;
    bool saved = false;
    std::vector<Json> history;
};
struct StoredSample {
    std::int64_t at = 0;
    Json limits;
};

// These tables serve both directions. `entries` has to stay last, because `file_head` cuts the
// closing braces off the end of the written text to leave the object open.
constexpr json::Fields file_fields{
    json::field<&StoredFile::version>("version"),
    json::field<&StoredFile::entries>("entries"),
};
// `snapshot` has to stay last for the same reason: an entry's text must end in the closing of its
// snapshot.
constexpr json::Fields entry_fields{
    json::field<&StoredEntry::identity>("identity", json::Presence::optional),
    json::field<&StoredEntry::snapshot>("snapshot"),
};
// `history` has to stay last, since `encode_parts` removes the end of the empty array and appends
// the samples there.
constexpr json::Fields snapshot_fields{
    json::field<&StoredSnapshot::revision>("revision"),
    json::field<&StoredSnapshot::limits>("limits", json::Presence::optional),
    json::field<&StoredSnapshot::checked_at>("checked_at", json::Presence::optional),
    json::field<&StoredSnapshot::last_attempt_at>("last_attempt_at", json::Presence::optional),
    json::word_field<&StoredSnapshot::state, snapshot_words>("state"),
    json::field<&StoredSnapshot::error>("error", json::Presence::optional),
    json::field<&StoredSnapshot::saved>("saved"),
    json::field<&StoredSnapshot::history>("history"),
};
// `sample_text` picks these names by position, 0 for `at` and 1 for `limits`, so reordering them
// would put values under the wrong name.
constexpr json::Fields sample_fields{
    json::field<&StoredSample::at>("at"),
    json::field<&StoredSample::limits>("limits"),
};

Json sample_json(const Sample& sample) { return sample_fields.write(StoredSample{sample.at, to_json(sample.limits)}); }

// The snapshot with an empty history.
Json head_json(const Snapshot& snapshot) {
    // `to_json` fills the empty history with JSON samples, while `encode_parts` cuts it open and
    // adds the samples as text.
    return snapshot_fields.write(StoredSnapshot{
        .revision = snapshot.revision,
        .limits = snapshot.limits ? to_json(*snapshot.limits) : Json(nullptr),
        .checked_at = snapshot.checked_at,
        .last_attempt_at = snapshot.last_attempt_at,
        .state = snapshot.state,
        .error = snapshot.error,
        .saved = snapshot.saved,
        .history = {},
    });
}

// The file's bytes of one entry, its history kept apart so that trimming
// drops samples without encoding the rest again.
struct EncodedEntry {
    std::string head;  // "key":{"identity":…,"snapshot":{…,"history":[
    std::vector<std::string> samples;
    std::size_t first = 0;  // samples before it are trimmed
};

// Closes the history array, the snapshot and the entry, in that order. `encode_parts` takes these
// three bytes off and `assemble` puts them back after the samples.
constexpr std::string_view entry_tail = "]}}";
// Closes the entries object and the file itself.
constexpr std::string_view file_tail = "}}";

// `{"version":1,"entries":{`
std::string file_head() {
    auto text = file_fields.write(StoredFile{.version = 1, .entries = Json::object()}).dump();
    text.resize(text.size() - file_tail.size());
    return text;
}

// Counts the exact bytes `assemble` would write, without building them, so that trimming can test
// a size cheaply in each round. The two functions must change together, or the cap is tested
// against the wrong number.
std::size_t encoded_size(std::string_view file_head, const std::vector<EncodedEntry>& parts) {
    std::size_t size = file_head.size() + file_tail.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        // One comma before each entry but the first. Two entries with three and no samples left
        // need one comma here and two inside the first history.
        if (i != 0) ++size;
        size += part.head.size() + entry_tail.size();
        const auto kept = part.samples.size() - part.first;
        // The guard matters because the count is unsigned: with no samples left, subtracting one
        // would wrap to a huge size.
        if (kept != 0) size += kept - 1;
        for (std::size_t s = part.first; s < part.samples.size(); ++s) size += part.samples[s].size();
    }
    return size;
}

// Samples before `first` are skipped, so trimming needs no change to the encoded text itself.
// `size` comes from `encoded_size` and reserves the whole output at once.
std::string assemble(std::string_view file_head, const std::vector<EncodedEntry>& parts, std::size_t size) {
    std::string out;
    out.reserve(size);
    out += file_head;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (i != 0) out += ',';
        out += part.head;
        for (std::size_t s = part.first; s < part.samples.size(); ++s) {
            if (s != part.first) out += ',';
            out += part.samples[s];
        }
        out += entry_tail;
    }
    out += file_tail;
    return out;
}

// A JSON string; plain ASCII is copied, anything else goes through the
// library, which escapes it and refuses bytes that are not UTF-8.
void put_text(std::string& out, std::string_view text) {
    // Bytes from 0x80 up fail this test whether `char` is signed or not: as negative values they
    // miss the lower bound, as large ones the upper.
    const bool plain = std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out += Json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void put_integer(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

// The same bytes as to_json(limits).dump(): a full history holds thousands
// of windows, and building a JSON tree of each costs many times the write.
void put_limits(std::string& out, const Limits& limits) {
    out += '{';
    bool first = true;
    for (const auto& [name, window] : limits) {
        if (!first) out += ',';
        first = false;
        put_text(out, name);
        out += R"(:{"info":{"rateLimitType":)";
        put_text(out, name);
        out += R"(,"utilization":)";
        // The number goes through the library to keep its formatting: 50.0 is written as 50.0,
        // with the fraction that marks it as floating point.
        out += Json(window.utilization).dump();
        if (window.resets_at) {
            out += R"(,"resetsAt":)";
            std::visit(text::overloaded{
                           [&](std::int64_t seconds) { put_integer(out, seconds); },
                           [&](const std::string& stamp) { put_text(out, stamp); },
                       },
                       *window.resets_at);
        }
        out += R"(},"at":)";
        put_integer(out, window.at);
        out += '}';
    }
    out += '}';
}

// The same bytes as sample_json(sample).dump().
std::string sample_text(const Sample& sample) {
    // Names come from the field table, so renaming a field changes this text and `sample_json`
    // together.
    constexpr auto names = sample_fields.names();
    std::string out = "{";
    put_text(out, names[0]);
    out += ':';
    put_integer(out, sample.at);
    out += ',';
    put_text(out, names[1]);
    out += ':';
    put_limits(out, sample.limits);
    out += '}';
    return out;
}

// The one encoding the file has; throws nlohmann's type_error on text that
// is not UTF-8.
std::vector<EncodedEntry> encode_parts(const std::map<std::string, Entry>& entries) {
    // Encodes each entry once: a head that stops inside the open history array, then one string
    // per sample. Later rounds of trimming work on these pieces and do not touch the ledger's own
    // history.
    std::vector<EncodedEntry> parts;
    parts.reserve(entries.size());
    for (const auto& [key, entry] : entries) {
        auto head = entry_fields.write(StoredEntry{entry.identity, head_json(entry.snapshot)}).dump();
        head.resize(head.size() - entry_tail.size());  // the empty history's end
        EncodedEntry part;
        part.head = Json(key).dump() + ':' + std::move(head);
        part.samples.reserve(entry.snapshot.history.size());
        for (const auto& sample : entry.snapshot.history) part.samples.push_back(sample_text(sample));
        parts.push_back(std::move(part));
    }
    return parts;
}

// Encodes the entries and, while the result is over `max_file_bytes`, drops samples from the front
// of the histories, where the oldest stand. Heads are not trimmed, so the current limits survive;
// if they alone exceed the cap, the answer is `too_large`.
std::expected<std::string, SaveError> encode_capped(const std::map<std::string, Entry>& entries) {
    std::vector<EncodedEntry> parts;
    try {
        parts = encode_parts(entries);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(SaveError::encode);
    }
    const auto head = file_head();
    // The size is tested before trimming, so a file of exactly the cap keeps its full history.
    for (auto size = encoded_size(head, parts);; size = encoded_size(head, parts)) {
        if (size <= max_file_bytes) return assemble(head, parts, size);
        bool trimmed = false;
        for (auto& part : parts) {
            const auto kept = part.samples.size() - part.first;
            if (kept == 0) continue;
            // A quarter of what is left goes, rounded down but at least one: ten samples become
            // eight, then six, then five. The minimum of one is what makes the loop end once fewer
            // than four remain.
            part.first += std::max<std::size_t>(1, kept / 4);
            trimmed = true;
        }
        // No history had a sample left to give, so another round would compute the same size
        // without end.
        if (!trimmed) return std::unexpected(SaveError::too_large);
    }
}

// Notes the step of durable::write_atomic that made the last call, so a
// failure is named by the step it happened at.
class SteppedOps final : public durable::FileOps {
public:
    // Holds a reference, so the wrapped operations must outlive this object.
    explicit SteppedOps(durable::FileOps& inner) : inner_{inner} {}

    int open(const std::filesystem::path& path, int flags, mode_t mode) override {
        step_ = SaveError::open;
        return inner_.open(path, flags, mode);
    }
    // Calls that leave `step_` alone are counted under the last noted step; a failing mode change,
    // for instance, is reported as the step before it.
    int fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
    ssize_t read(int fd, void* buffer, std::size_t size) override { return inner_.read(fd, buffer, size); }
    ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
        return inner_.pread(fd, buffer, size, offset);
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        step_ = SaveError::write;
        return inner_.write(fd, bytes, size);
    }
    int fsync(int fd) override {
        step_ = SaveError::sync;
        return inner_.fsync(fd);
    }
    int close(int fd) override { return inner_.close(fd); }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        step_ = SaveError::replace;
        return inner_.rename(from, to);
    }
    // The clean-up after a failure must not hide the step that failed.
    int unlink(const std::filesystem::path& path) override { return inner_.unlink(path); }
    // Opening the directory belongs to making the rename durable, so it counts as `sync`;
    // `fsync_dir` then keeps that step.
    int open_dir(const std::filesystem::path& path) override {
        step_ = SaveError::sync;
        return inner_.open_dir(path);
    }
    int fsync_dir(int fd) override { return inner_.fsync_dir(fd); }
    int create_directories(const std::filesystem::path& path) override { return inner_.create_directories(path); }
    bool exists(const std::filesystem::path& path) override { return inner_.exists(path); }
    std::optional<std::uint64_t> size_of(int fd) override { return inner_.size_of(fd); }
    void pause(std::chrono::milliseconds duration) override { inner_.pause(duration); }

    [[nodiscard]] SaveError step() const { return step_; }

private:
    durable::FileOps& inner_;
    // Also the answer when writing fails before a noted call was made.
    SaveError step_ = SaveError::open;
};

// At most one byte past the cap, so a file that grew after its size was
// read is still caught.
std::optional<std::string> read_capped(const std::filesystem::path& path, durable::FileOps& ops) {
    const int fd = ops.open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on each of the returns below, the successful one included.
    struct Closer {
        durable::FileOps& ops;
        int fd;
        ~Closer() { ops.close(fd); }
    } closer{ops, fd};
    const auto size = ops.size_of(fd);
    // An oversized or unmeasurable file is given up before a byte is read.
    if (!size || *size > max_file_bytes) return std::nullopt;
    std::string bytes;
    std::array<char, 65536> chunk;
    while (bytes.size() <= max_file_bytes) {
        // With the cap's worth of bytes already read, this asks for one more. Getting it proves
        // the file too long and ends the loop; getting nothing means the file fits exactly.
        const auto want = std::min(chunk.size(), static_cast<std::size_t>(max_file_bytes + 1 - bytes.size()));
        const ssize_t got = ops.read(fd, chunk.data(), want);
        if (got < 0) {
            // A read interrupted by a signal has taken no bytes and is simply repeated.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

// What loading keeps of a stored entry.
struct KeptEntry {
    std::optional<std::string> identity;
    Json limits;  // null when absent
    std::optional<std::int64_t> checked_at;
    std::vector<StoredSample> history;
};

// Reduces a failed read to none, because the callers treat a malformed record alike whatever was
// wrong with it.
template <typename Record, typename Table>
std::optional<Record> read_stored(const Json& value, const Table& fields) {
    auto record = fields.template read<Record>(value, "a map");
    if (!record) return std::nullopt;
    return std::move(*record);
}

// The file format, read strictly; members nobody knows are ignored. Only
// what loading keeps is returned.
std::optional<std::map<std::string, KeptEntry>> parse_file(std::string_view bytes) {
    // One malformed entry or sample rejects the whole file, and `load` then starts empty. Values
    // of the right type but out of bounds are not judged here; `load` drops those one by one.
    const auto value = json::parse(bytes);
    if (!value) return std::nullopt;
    const auto file = read_stored<StoredFile>(*value, file_fields);
    if (!file || file->version != 1 || !file->entries.is_object()) return std::nullopt;
    std::map<std::string, KeptEntry> stored;
    for (const auto& [key, member] : file->entries.items()) {
        auto entry = read_stored<StoredEntry>(member, entry_fields);
        if (!entry) return std::nullopt;
        auto snapshot = read_stored<StoredSnapshot>(entry->snapshot, snapshot_fields);
        if (!snapshot) return std::nullopt;
        // Revision, last attempt, state, error and the saved flag end here: they describe the
        // process that wrote the file, and `load` sets its own revision and flag.
        KeptEntry out{.identity = std::move(entry->identity),
                      .limits = std::move(snapshot->limits),
                      .checked_at = snapshot->checked_at,
                      .history = {}};
        for (const auto& item : snapshot->history) {
            auto sample = read_stored<StoredSample>(item, sample_fields);
            if (!sample) return std::nullopt;
            out.history.push_back(std::move(*sample));
        }
        stored.emplace(key, std::move(out));
    }
    return stored;
}

// The split is at the first slash, so an account id may contain further ones. "x/" has size 2 and
// its slash at 1, which leaves an account of 0 bytes and is refused.
bool valid_key(std::string_view key) {
    const auto slash = key.find('/');
    if (slash == std::string_view::npos || !engines::parse_engine(key.substr(0, slash))) return false;
    const auto account = key.size() - slash - 1;
    return account >= 1 && account <= max_account_id;
}

// Whether the key's engine learns its account from the usage reply, so a new
// account there starts the entry afresh without a sign-in.
bool account_from_usage(std::string_view key) {
    // A key without a slash is tried whole as an engine name; an unknown engine answers false.
    const auto engine = engines::parse_engine(key.substr(0, key.find('/')));
    return engine && engines::spec(*engine).account_from_usage;
}

// Both ends count as inside. A time later than `now` is outside, so records from a clock that ran
// ahead are not taken from the file.
bool within_history(std::int64_t at, std::int64_t now) { return at >= now - history_span && at <= now; }

// Drops samples older than the span, then removes the surplus over `max_samples` from the front.
// That second step keeps the newest only if the history is ordered oldest first: `load` sorts
// before calling, and `finish` appends at the end.
void prune(std::vector<Sample>& history, std::int64_t now) {
    std::erase_if(history, [&](const Sample& sample) { return sample.at < now - history_span; });
    if (history.size() > max_samples)
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - max_samples));
}

Snapshot fresh_snapshot(std::uint64_t revision) { return Snapshot{.revision = revision}; }

// Names the person behind an account by the strongest evidence in the row: an observation key,
// else the lower-cased email with the sign-in method after a bar, else the method alone, as in
// "space|key" for a method "key". None means unknown, which `reconcile` does not take for a
// change.
std::optional<std::string> computed_identity(const engines::ProfileReadiness& row) {
    if (row.account) {
        if (auto key = identity::observation_key(*row.account)) return key;
        if (row.account->email && !row.account->email->empty())
            return text::lower(*row.account->email) + "|" + row.signed_in.method.value_or("");
    }
    if (row.signed_in.method && !row.signed_in.method->empty()) return "space|" + *row.signed_in.method;
    return std::nullopt;
}

// Tells identities with an observation key's prefix from the email and "space|" forms that
// `computed_identity` falls back to.
bool observation_shaped(std::string_view identity) {
    return identity.starts_with("codex:") || identity.starts_with("claude:") || identity.starts_with("third_party/");
}

// Whether a finished read belongs to someone other than the entry's owner. A reported sign-in
// state other than yes resets at once; otherwise the observed key is compared with the stored
// identity.
bool identity_resets(const Entry& entry, const usage::Probed& probed) {
    if (probed.sign_in && probed.sign_in->state != engines::SignedIn::State::yes) return true;
    const auto observed = probed.account ? identity::observation_key(*probed.account) : std::nullopt;
    // With no stored identity, a first observed key resets the entry, because its older figures
    // cannot be tied to that account.
    if (!entry.identity) return observed.has_value();
    // A read that observed nobody contradicts a stored observation key, but says nothing against
    // an email or "space|" identity, which the usage reply did not supply.
    if (!observed) return observation_shaped(*entry.identity);
    return *entry.identity != *observed;
}

// Turns a check that closed without a result into an ordinary failed `Result`, so that the timed
// `wait` can keep `TimedOut` for the clock alone.
asio::awaitable<Result> outcome_or_ended(Receiver receiver) {
    if (auto got = co_await wait(std::move(receiver))) co_return std::move(*got);
    co_return std::unexpected(std::string{check_ended});
}

// Looks at the current value before waiting for a change, since the check may have begun before
// this coroutine ran. The loop ends when the watch closes, which without a true value means the
// check ended first.
asio::awaitable<Began> began(rt::WatchReceiver<bool> started) {
    if (started.current()) co_return Began{};
    while (auto value = co_await started.changed())
        if (*value) co_return Began{};
    co_return std::unexpected(std::string{check_ended});
}

}  // namespace

nlohmann::ordered_json to_json(const Limits& limits) {
    Json object = Json::object();
    for (const auto& [name, window] : limits) object[name] = window_json(name, window);
    return object;
}

// Starts from the head with its empty history and fills that array in place, so the JSON has the
// same shape as an entry's snapshot in the file.
nlohmann::ordered_json to_json(const Snapshot& snapshot) {
    auto json = head_json(snapshot);
    auto& history = json["history"];
    for (const auto& sample : snapshot.history) history.push_back(sample_json(sample));
    return json;
}

Limits usable(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& entries) { return clean_all(entries); }

// Limits with no usable window become none, so a present value from here holds at least one window
// and `load` can test for presence alone.
std::optional<Limits> clean_limits(const nlohmann::ordered_json& value) {
    if (!value.is_object()) return std::nullopt;
    auto kept = clean_all(value.items());
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Integer seconds or RFC 3339 text, brought to Unix seconds within range. A floating-point number
// is refused even when it is whole.
std::optional<std::int64_t> reset_epoch(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) return in_range(positive_integer(value));
    if (value.is_string()) return in_range(rfc3339_epoch(value.get_ref<const std::string&>()));
    return std::nullopt;
}

// Maps a raw failure to a fixed sentence for display; the raw text is not passed on. Fragments are
// matched in lower case anywhere in the text, and the first row that matches wins: "Unauthorized:
// request timed out" gives the timeout sentence, not the sign-in one.
std::string failure_sentence(std::string_view failure) {
    struct Row {
        std::vector<std::string_view> fragments;
        std::string_view sentence;
    };
    static const std::array<Row, 3> rows{{
        {{"timed out", "timeout"}, "Capacity check timed out. Try again."},
        {{"signed out", "not logged", "unauthorized", "authentication", "sign in"},
         "Sign in to this account, then try again."},
        {{"not installed", "no node", "no codex binary", "folder", "account missing", "spawn"},
         "Account tools are unavailable. Check Accounts, then try again."},
    }};
    const std::string lower = text::lower(failure);
    for (const auto& row : rows)
        for (const auto fragment : row.fragments)
            if (lower.find(fragment) != std::string::npos) return std::string{row.sentence};
    return "The provider could not report capacity. Try again.";
}

std::string_view to_message(SaveError error) {
    switch (error) {
        case SaveError::missing_directory: return "missing cache directory";
        case SaveError::create_directory: return "create capacity directory";
        case SaveError::encode: return "encode capacity cache";
        case SaveError::too_large: return "capacity cache too large";
        case SaveError::open: return "open capacity cache";
        case SaveError::write: return "write capacity cache";
        case SaveError::sync: return "sync capacity cache";
        case SaveError::replace: return "replace capacity cache";
    }
    // Reached for a value outside the named errors, so the function still returns a text.
    return "write capacity cache";
}

// A file that is absent, unreadable, too large or malformed gives an empty ledger, without an
// error. `last_attempt_at` is not restored, so `reserve` does not hold back an entry's first check
// after loading.
Ledger Ledger::load(const std::filesystem::path& path, std::int64_t now, durable::FileOps& ops) {
    Ledger ledger;
    const auto bytes = read_capped(path, ops);
    if (!bytes) return ledger;
    auto stored = parse_file(*bytes);
    if (!stored) return ledger;
    std::size_t considered = 0;
    for (auto& [key, file_entry] : *stored) {
        // Refused entries count too, which bounds the work as well as the result. The map is
        // ordered by key, so the entries beyond the limit are those with the highest keys.
        if (considered++ == max_entries) break;
        if (!valid_key(key)) continue;
        if (file_entry.identity && file_entry.identity->size() > max_identity) continue;
        Entry entry;
        entry.identity = std::move(file_entry.identity);
        auto& snapshot = entry.snapshot;
        snapshot.limits = clean_limits(file_entry.limits);
        for (const auto& sample : file_entry.history) {
            if (!within_history(sample.at, now)) continue;
            if (auto limits = clean_limits(sample.limits))
                snapshot.history.push_back(Sample{.at = sample.at, .limits = std::move(*limits)});
        }
        // Sorting comes before `prune`, which cuts from the front and would otherwise drop samples
        // by their position in the file. Samples with equal times keep their stored order.
        std::ranges::stable_sort(snapshot.history, {}, &Sample::at);
        prune(snapshot.history, now);
        // Limits are worth keeping only with a check time inside the span; otherwise they go,
        // while the sampled history stays.
        if (snapshot.limits && file_entry.checked_at && within_history(*file_entry.checked_at, now)) {
            snapshot.checked_at = file_entry.checked_at;
        } else {
            snapshot.limits.reset();
        }
        // True here means the limits came from the file; `finish` clears it when newer ones
        // arrive.
        snapshot.saved = snapshot.limits.has_value();
        snapshot.revision = bump(ledger.revision);
        ledger.entries.emplace(key, std::move(entry));
    }
    return ledger;
}

std::expected<std::string, SaveError> Ledger::encode() const { return encode_capped(entries); }

// Creates the folder, encodes, then writes atomically. Encoding errors return before the write
// begins, so an existing file is left as it was. The ledger is not changed, and the `saved` flags
// stay as they are.
std::expected<void, SaveError> Ledger::save(const std::filesystem::path& path, durable::FileOps& ops) const {
    const auto folder = path.parent_path();
    // A bare file name has no parent path and is refused, not written to the working directory.
    if (folder.empty()) return std::unexpected(SaveError::missing_directory);
    if (ops.create_directories(folder) != 0) return std::unexpected(SaveError::create_directory);
    auto bytes = encode();
    if (!bytes) return std::unexpected(bytes.error());
    // Wraps the operations after the folder exists, so the step it reports belongs to the atomic
    // write.
    SteppedOps stepped{ops};
    if (auto written = durable::write_atomic(path, *bytes, durable::Private::yes, stepped); !written)
        return std::unexpected(stepped.step());
    return {};
}

// Brings the entries in line with the account rows and answers the keys it removed or started
// afresh; entries newly added are not among them. Flights are left alone: a running check whose
// entry was removed or replaced is turned away by `finish`, as its ticket no longer matches.
std::vector<std::string> Ledger::reconcile(const std::vector<engines::EngineReadiness>& rows) {
    // Points into `rows` to avoid copies, so it is good for the length of this call. If a key
    // repeats, the later row wins.
    std::map<std::string, const engines::ProfileReadiness*> current;
    for (const auto& row : rows)
        for (const auto& account : row.profiles)
            current.insert_or_assign(std::string{engines::wire_name(row.id)} + "/" + account.id, &account);

    std::vector<std::string> handled;
    // Removal comes first, so the places it frees are there for new accounts when the second pass
    // tests `max_entries`.
    for (auto it = entries.begin(); it != entries.end();) {
        if (current.contains(it->first)) {
            ++it;
            continue;
        }
        handled.push_back(it->first);
        bump(revision);
        it = entries.erase(it);
    }
    for (const auto& [key, row] : current) {
        auto identity = computed_identity(*row);
        const auto found = entries.find(key);
        if (found == entries.end()) {
            if (entries.size() >= max_entries) continue;
            entries.emplace(key, Entry{.snapshot = fresh_snapshot(bump(revision)), .identity = std::move(identity)});
            continue;
        }
        auto& entry = found->second;
        // Being signed out resets an entry that has limits or a pending check to lose. Without
        // that second condition, a signed-out account would get a new revision and be reported on
        // each call.
        const bool signed_out =
            row->signed_in.state == engines::SignedIn::State::no && (entry.snapshot.limits || entry.pending);
        // Both identities must be known to differ; a row that cannot name its person does not wipe
        // the figures.
        const bool other_person = entry.identity && identity && *entry.identity != *identity;
        if (signed_out || other_person) {
            // Replacing the whole entry also clears its history, failure count and pending ticket.
            entry = Entry{.snapshot = fresh_snapshot(bump(revision)), .identity = std::move(identity)};
            handled.push_back(key);
        } else if (identity) {
            // Learning or confirming the identity does not change the snapshot, so the revision
            // stays.
            entry.identity = std::move(identity);
        }
    }
    return handled;
}

Snapshot Ledger::snapshot(const std::string& key) const {
    if (auto it = entries.find(key); it != entries.end()) return it->second.snapshot;
    return Snapshot{.revision = revision};
}

std::optional<Receiver> Ledger::in_flight_for(const std::string& key) const {
    const auto found = flights.find(key);
    if (found == flights.end()) return std::nullopt;
    return Receiver{.started = found->second.started, .result = found->second.result};
}

// Joins a running check, starts a new one, or answers none when it is too soon or the ledger is
// full. A returned sender means the caller has to run the check and report through `checking` and
// `finish` with the ticket.
std::optional<Reserved> Ledger::reserve(const std::string& key, bool force, std::int64_t now,
                                        std::int64_t min_interval) {
    // Joining comes before the other tests, so neither `force` nor a waiting period leads to a
    // second check for the same key.
    if (auto joined = in_flight_for(key)) return Reserved{.receiver = std::move(*joined)};
    auto found = entries.find(key);
    if (found != entries.end() && !force && found->second.snapshot.last_attempt_at) {
        const auto& entry = found->second;
        const auto last = *entry.snapshot.last_attempt_at;
        // A window that has reset since the last attempt makes the stored figure out of date and
        // lifts the wait. With an attempt at 1000, a reset at 1200 and now 1250, the check may run
        // although one failure would ask for 360 seconds.
        bool reset_since = false;
        if (entry.snapshot.limits)
            for (const auto& [name, window] : *entry.snapshot.limits)
                if (const auto reset = reset_of(window); reset && last < *reset && *reset <= now) reset_since = true;
        if (!reset_since) {
            // After a failure the back-off replaces `min_interval`; the two are not added or
            // compared.
            const auto gap = entry.failures == 0 ? min_interval
                                                 : backoff_unit << std::min(entry.failures, backoff_cap);
            // Compared without subtracting: a clock set far back or ahead
            // must not overflow into a pass.
            if (now < last || now - last < gap) return std::nullopt;
        }
    }
    // Tested before the revision moves, so a refusal leaves the ledger unchanged.
    if (found == entries.end() && entries.size() >= max_entries) return std::nullopt;
    // One number serves as the entry's revision and as the ticket of this check, which tells it
    // from earlier checks of the same key.
    const auto epoch = bump(revision);
    if (found == entries.end()) found = entries.emplace(key, Entry{.snapshot = Snapshot{}}).first;
    auto& entry = found->second;
    entry.pending = epoch;
    entry.snapshot.revision = epoch;
    entry.snapshot.state = Snapshot::State::queued;
    entry.snapshot.error.reset();

    // The returned `Sender` is the sole owner of this watch, while the flight keeps just a
    // receiver. The start signal is the other way round: the flight owns it, and `checking` sends
    // through it.
    auto result = std::make_shared<rt::Watch<std::optional<Result>>>(std::nullopt);
    auto signal = std::make_unique<rt::Watch<bool>>(false);
    // Initialisers run in the order written, so subscribing to the signal must stand before the
    // move that empties the pointer.
    Flight flight{.result = result->subscribe(), .started = signal->subscribe(), .signal = std::move(signal), .epoch = epoch};
    Receiver receiver{.started = flight.started, .result = flight.result};
    flights.insert_or_assign(key, std::move(flight));
    return Reserved{.receiver = std::move(receiver), .sender = Sender{std::move(result)}, .ticket = epoch};
}

// Marks the start of the work, not of the queueing: `last_attempt_at` is set here, so time spent
// waiting in the queue does not count towards the interval in `reserve`. False means the ticket is
// out of date and nothing was changed.
bool Ledger::checking(const std::string& key, std::uint64_t ticket, std::int64_t now) {
    const auto entry = entries.find(key);
    if (entry == entries.end() || entry->second.pending != ticket) return false;
    if (const auto flight = flights.find(key); flight != flights.end()) flight->second.signal->send(true);
    auto& snapshot = entry->second.snapshot;
    snapshot.revision = bump(revision);
    snapshot.last_attempt_at = now;
    snapshot.state = Snapshot::State::checking;
    return true;
}

// Settles a check and answers whether its result was taken. False means the entry was removed,
// reset or given another ticket meanwhile; the result is then dropped.
bool Ledger::finish(const std::string& key, std::uint64_t ticket, const Result& result, std::int64_t now) {
    // The flight goes before the entry is examined, so a check whose entry has vanished does not
    // block later ones. Comparing the ticket protects a flight that belongs to another check.
    if (const auto flight = flights.find(key); flight != flights.end() && flight->second.epoch == ticket)
        flights.erase(flight);
    const auto found = entries.find(key);
    // An empty `pending` is unequal to every ticket, so a second `finish` with the same one is
    // refused too.
    if (found == entries.end() || found->second.pending != ticket) return false;
    auto& entry = found->second;
    const auto settled = bump(revision);
    entry.pending.reset();
    // Runs before the result is stored, so that new figures are not appended to another account's
    // history. It applies where the engine learns its account from usage or the reply itself
    // reports a sign-in.
    if (result && (account_from_usage(key) || result->sign_in) && identity_resets(entry, *result)) {
        entry.snapshot = Snapshot{};
        entry.identity = result->account ? identity::observation_key(*result->account) : std::nullopt;
    }
    auto& snapshot = entry.snapshot;
    snapshot.revision = settled;
    snapshot.error.reset();

    std::optional<std::string> failure;
    auto windows = result ? usable(result->limits) : Limits{};
    if (!windows.empty()) {
        // The sample takes a copy first, as the next line moves the windows away.
        snapshot.history.push_back(Sample{.at = now, .limits = windows});
        snapshot.limits = std::move(windows);
        snapshot.checked_at = now;
        snapshot.state = Snapshot::State::ok;
        snapshot.saved = false;
        entry.failures = 0;
    } else {
        // A read without usable windows may carry no failure, which gives `not_reported` instead
        // of `failed`. Earlier limits and their check time stay in both cases, so the last known
        // figures remain visible beside the error.
        failure = result ? result->failure : std::optional<std::string>{result.error()};
        if (failure) {
            snapshot.state = Snapshot::State::failed;
            snapshot.error = failure_sentence(*failure);
        } else {
            snapshot.state = Snapshot::State::not_reported;
        }
        // Only a read that named its provider's host proves the account's
        // tools answered; anything less counts towards the back-off.
        const bool answered = result && result->account && result->account->provider_host;
        if (!answered) {
            // Stops at the maximum, since wrapping to zero would lift the back-off.
            if (entry.failures != std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
        } else {
            entry.failures = 0;
        }
    }
    prune(snapshot.history, now);
    return true;
}

// Returns a result that is already there, otherwise waits for the watch to change. Values that are
// still empty are passed over, and a closed watch gives none.
asio::awaitable<std::optional<Result>> wait(Receiver receiver) {
    if (auto now = receiver.result.current()) co_return now;
    while (auto value = co_await receiver.result.changed())
        if (*value) co_return std::move(*value);
    co_return std::nullopt;
}

// The clock bounds the waiting; nothing here ends the check, which other receivers may still
// follow. `TimedOut` is the outer error, while a failed or abandoned check is a `Result` inside
// the success value.
asio::awaitable<std::expected<Result, TimedOut>> wait(Receiver receiver, rt::Clock& clock,
                                                      std::chrono::nanoseconds limit) {
    // A result that is already there is returned without starting the timer, whatever the limit.
    if (auto now = receiver.result.current()) co_return std::move(*now);
    auto raced = co_await rt::timeout(clock, limit, outcome_or_ended(std::move(receiver)));
    if (!raced) co_return std::unexpected(TimedOut{});
    co_return std::move(*raced);
}

// Waits for the start signal alone. A check that ends without beginning gives a failed `Began`
// with the `check_ended` text, which callers can tell from `TimedOut`.
asio::awaitable<std::expected<Began, TimedOut>> started(Receiver receiver, rt::Clock& clock,
                                                       std::chrono::nanoseconds limit) {
    if (receiver.started.current()) co_return Began{};
    auto raced = co_await rt::timeout(clock, limit, began(std::move(receiver.started)));
    if (!raced) co_return std::unexpected(TimedOut{});
    co_return std::move(*raced);
}

}  // namespace corvane::agents::capacity
