/*
 * Interprets the text of cgroup, proc and pressure files and builds the names used for scopes.
 * Nothing here opens a file: callers pass the contents in, and malformed text mostly becomes an
 * empty optional or false. The parsers share two cursor helpers, which cut lines and tokens as
 * views into the caller's text, and one strict number parser. assess combines several of them into
 * a verdict on the host.
 */
#include "agents/resources/linux/linux.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "text/case.h"
#include "text/trim.h"
#include "text/words.h"

namespace corvane::agents::resources::linux {

namespace {

// Stands for the word "max" in a limit file, and equals the largest number unsigned_number can
// return.
constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next line of `text` from `at`: cut at a line feed, a carriage return
// before it dropped; the empty piece after a final line feed is no line.
bool next_line(std::string_view text, std::size_t& at, std::string_view& line) {
    if (at >= text.size()) return false;
    const auto end = text.find('\n', at);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    line = text.substr(at, stop - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end == std::string_view::npos ? text.size() : end + 1;
    return true;
}

// The next token of `text` from `at`; runs of white space separate them.
bool next_token(std::string_view text, std::size_t& at, std::string_view& token) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at >= text.size()) return false;
    const auto start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    token = text.substr(start, at - start);
    return true;
}

// Rejects a value too large for T instead of letting the cast wrap: 65536 as a 16-bit number gives
// none, not 0.
template <typename T>
std::optional<T> number_of(std::string_view text) {
    const auto value = unsigned_number(text);
    if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*value);
}

std::optional<double> fraction(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so a number with trailing characters is refused.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_slug_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view word(Reason reason) {
    static constexpr auto words = text::words<Reason>({
        {Reason::no_cgroup_v2, "no_cgroup_v2"},
        {Reason::no_user_manager, "no_user_manager"},
        {Reason::outside_user_manager, "outside_user_manager"},
        {Reason::controller_not_delegated, "controller_not_delegated"},
        {Reason::read_back_mismatch, "read_back_mismatch"},
        {Reason::too_little_memory, "too_little_memory"},
    });
    return words.to_word(reason);
}

std::string State::word() const {
    switch (kind) {
    case Kind::enforced: return "enforced";
    case Kind::applied_unverified: return "applied, read back at the first session";
    case Kind::best_effort: return "best_effort";
    // Qualified because plain word would find this member function first.
    case Kind::unavailable: return fmt::format("unavailable ({})", linux::word(reason));
    case Kind::off: return "off";
    }
    return "off";
}

// Strict decimal: one leading plus is allowed, but no white space, so callers trim or pass a
// token.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a digit 5
        // still fits and gives the largest u64, while a digit 6 gives none.
        if (value > (no_limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> stat_value(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    std::string_view line;
    while (next_line(text, at, line)) {
        // The space after the key must match too, so "anon" does not pick up "anon_thp 5". The
        // length test comes first to keep the index in range.
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') continue;
        return unsigned_number(text::trim(line.substr(key.size() + 1)));
    }
    return std::nullopt;
}

// Adds up the written bytes over all devices: "8:0 wbytes=8192" and "8:16 wbytes=4096" on two
// lines give 12288. Tokens that do not parse are skipped, and text without any gives 0.
std::uint64_t io_written(std::string_view text) {
    constexpr std::string_view prefix = "wbytes=";
    std::uint64_t sum = 0;
    std::size_t at = 0;
    std::string_view token;
    while (next_token(text, at, token)) {
        if (!token.starts_with(prefix)) continue;
        if (const auto value = unsigned_number(token.substr(prefix.size()))) sum += *value;  // wraps
    }
    return sum;
}

// The key must start the line, which keeps "cancelled_write_bytes:" from matching.
std::optional<std::uint64_t> proc_written(std::string_view text) {
    constexpr std::string_view prefix = "write_bytes:";
    std::size_t at = 0;
    std::string_view line;
    while (next_line(text, at, line))
        if (line.starts_with(prefix)) return unsigned_number(text::trim(line.substr(prefix.size())));
    return std::nullopt;
}

// For the kind "some", the line "some avg10=1.50 avg60=0.80" gives 1.5. The first line of that
// kind decides, even when it has no avg10.
std::optional<double> pressure_avg10(std::string_view text, std::string_view kind) {
    constexpr std::string_view prefix = "avg10=";
    std::size_t at = 0;
    std::string_view line;
    while (next_line(text, at, line)) {
        std::size_t in = 0;
        std::string_view token;
        if (!next_token(line, in, token) || token != kind) continue;
        while (next_token(line, in, token))
            if (token.starts_with(prefix)) return fraction(token.substr(prefix.size()));
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> limit(std::string_view text) {
    const auto value = text::trim(text);
    if (value == "max") return no_limit;
    return unsigned_number(value);
}

bool cpu_max_holds(std::string_view text, std::uint32_t cpus) {
    std::size_t at = 0;
    std::string_view quota_text;
    std::string_view period_text;
    if (!next_token(text, at, quota_text) || !next_token(text, at, period_text)) return false;
    const auto quota = unsigned_number(quota_text);
    const auto period = unsigned_number(period_text);
    // A zero period would make a zero quota match any CPU count.
    if (!quota || !period || *period == 0) return false;
    // Multiplies rather than divides, so "450000 100000" does not pass for 4 CPUs through
    // truncation. A quota of "max" has already failed as a number.
    return *quota == static_cast<std::uint64_t>(cpus) * *period;
}

bool io_weight_holds(std::string_view text, std::uint16_t weight) {
    constexpr std::string_view prefix = "default ";
    std::size_t at = 0;
    std::string_view line;
    while (next_line(text, at, line)) {
        // Lines for single devices are skipped; only the default weight is compared.
        if (!line.starts_with(prefix)) continue;
        const auto value = number_of<std::uint16_t>(text::trim(line.substr(prefix.size())));
        return value && *value == weight;
    }
    return false;
}

// Compares whole lines as numbers, so 123 is not found in a line holding 1234.
bool holds_pid(std::string_view text, std::uint32_t pid) {
    std::size_t at = 0;
    std::string_view line;
    while (next_line(text, at, line))
        if (const auto value = number_of<std::uint32_t>(text::trim(line)); value && *value == pid) return true;
    return false;
}

// The entry with hierarchy 0 and no controller names is the cgroup v2 one; v1 entries are passed
// over.
std::optional<std::string> own_cgroup(std::string_view text) {
    std::size_t at = 0;
    std::string_view line;
    while (next_line(text, at, line))
        if (line.starts_with("0::")) return std::string{text::trim(line.substr(3))};
    return std::nullopt;
}

std::optional<std::string> manager_root(std::string_view text, std::uint32_t uid) {
    const auto own = own_cgroup(text);
    if (!own) return std::nullopt;
    const auto marker = fmt::format("/user@{}.service/", uid);
    const auto found = own->find(marker);
    if (found == std::string::npos) return std::nullopt;
    return own->substr(0, found + marker.size() - 1);
}

// Returns the scope's name only if it carries this pid and sits directly in app.slice under a
// service: pid 4321 accepts "app-x-4321.scope", while a scope named for another process gives
// none.
std::optional<std::string> own_app_scope(std::string_view text, std::uint32_t pid) {
    const auto own = own_cgroup(text);
    if (!own) return std::nullopt;
    const auto slash = own->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string_view path{*own};
    const auto parent = path.substr(0, slash);
    const auto last = path.substr(slash + 1);
    if (!last.starts_with("app-") || !last.ends_with(fmt::format("-{}.scope", pid)) ||
        !parent.ends_with(".service/app.slice"))
        return std::nullopt;
    // Copied because the view points into the local string.
    return std::string{last};
}

// Takes the leading digits only, so "255.4" gives 255; text that starts with another character
// gives none.
std::optional<std::uint32_t> parse_version(std::string_view text) {
    const auto value = text::trim(text);
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    return number_of<std::uint32_t>(value.substr(0, digits));
}

// The order of the checks decides which reason is reported when several apply. Missing controllers
// are no error here: they leave their flags false for the caller to judge.
std::expected<Host, Reason> assess(const Facts& facts) {
    if (!facts.cgroup2) return std::unexpected(Reason::no_cgroup_v2);
    const auto version = facts.version ? parse_version(*facts.version) : std::nullopt;
    if (!version) return std::unexpected(Reason::no_user_manager);
    if (!manager_root(facts.cgroup, facts.uid)) return std::unexpected(Reason::outside_user_manager);
    Host host{.version = *version};
    const std::string_view delegated = facts.delegated ? std::string_view{*facts.delegated} : std::string_view{};
    std::size_t at = 0;
    std::string_view token;
    while (next_token(delegated, at, token)) {
        // Whole tokens are compared, so "cpuset" does not count as cpu; the or keeps a flag set by
        // an earlier token.
        host.memory = host.memory || token == "memory";
        host.pids = host.pids || token == "pids";
        host.cpu = host.cpu || token == "cpu";
        host.io = host.io || token == "io";
    }
    return host;
}

// One device is enough: either a line with "enable=1", or a scheduler text with bfq in brackets,
// which is how the kernel marks the active one.
bool io_weight_honoured(const std::vector<std::string>& schedulers, std::string_view cost_qos) {
    std::size_t at = 0;
    std::string_view line;
    while (next_line(cost_qos, at, line)) {
        std::size_t in = 0;
        std::string_view token;
        while (next_token(line, in, token))
            if (token == "enable=1") return true;
    }
    for (const auto& text : schedulers)
        if (text.find("[bfq]") != std::string::npos) return true;
    return false;
}

std::string id_slug(std::string_view identifier) {
    std::string out;
    // One character of the word per character of the text, whatever its
    // encoding length.
    for (std::size_t i = 0; i < identifier.size();) {
        // The lead byte of a UTF-8 sequence tells its length, and the whole sequence becomes one
        // underscore: "café-1" gives "caf__1".
        const auto byte = static_cast<unsigned char>(identifier[i]);
        std::size_t length = 1;
        if (byte >= 0xF0) length = 4;
        else if (byte >= 0xE0) length = 3;
        else if (byte >= 0xC0) length = 2;
        const char c = text::lower(identifier[i]);
        out += length == 1 && is_slug_char(c) ? c : '_';
        i += length;
    }
    // Each character yields one output character, so only an empty identifier takes the fallback.
    return out.empty() ? std::string{"my_corvane"} : out;
}

// Keeps the first 12 allowed characters of the session id; dropped ones do not count towards the
// 12. Ids that share that beginning are told apart by the pid alone.
std::string unit_name(std::string_view slug, std::string_view sid, std::uint32_t pid) {
    std::string kept;
    for (const char c : sid) {
        if (kept.size() == 12) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') kept += c;
    }
    return fmt::format("{}-session-{}-{}.scope", slug, kept, pid);
}

std::string megabytes(std::optional<std::uint64_t> bytes) {
    if (!bytes || *bytes == 0 || *bytes == no_limit) return "unknown";
    // Rounds down, so anything under 1 MiB shows as 0 MB.
    return fmt::format("{} MB", *bytes / 1048576);
}

std::optional<std::string> exe_of(const std::optional<std::string>& exe, const std::optional<std::string>& comm) {
    if (exe) {
        std::string_view path{*exe};
        constexpr std::string_view deleted = " (deleted)";
        // Linux appends this mark to the link target once the running file has been unlinked;
        // without the cut the path would not match the program's own.
        if (path.size() >= 10 && path.ends_with(deleted)) path.remove_suffix(deleted.size());
        path = text::trim(path);
        if (!path.empty()) return std::string{path};
    }
    // Reached when the path is missing or blank.
    if (comm) {
        const auto name = text::trim(*comm);
        if (!name.empty()) return std::string{name};
    }
    return std::nullopt;
}

}  // namespace corvane::agents::resources::linux
