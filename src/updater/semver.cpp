/*
 * Parses version texts into SemVer values, orders them and writes them back as text. parse_semver
 * cuts the text from its end: build metadata first, then the pre-release, then the three numbers.
 * compare weighs the parts in the opposite direction, from major down to build, and uses the same
 * identifier comparison for both lists. The functions share no state, and text that is not a
 * version gives an empty optional.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace corvane::updater {

namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Refuses empty text, signs, leading zeros ("01", though "0" is fine) and values that do not fit
// in 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Numeric pre-release identifiers may not have leading zeros; build
// identifiers may.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_strict) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The loop body runs even for empty text, so "1.0.0-" and "1.0.0-a..b" both fail here on
        // an empty part.
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
        if (numeric_strict && is_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Compare by length first so numbers beyond 64 bits still order.
        const std::string_view a_trim = std::string_view{a}.substr(std::min(a.find_first_not_of('0'), a.size()));
        // Zeros go before the lengths are compared, or "007" would rank above "10". A zero becomes
        // empty text and so ranks lowest; at equal length, text order is number order.
        const std::string_view b_trim = std::string_view{b}.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (a_trim.size() != b_trim.size()) return a_trim.size() <=> b_trim.size();
        return a_trim.compare(b_trim) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens, whatever its value.
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    // Plain character order, in which capitals come before small letters: "Beta" ranks below
    // "alpha".
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
    // When the shared part is equal the longer list ranks higher, so alpha comes before alpha.1.
    return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre.empty()) out += '-' + joined(pre);
    if (!build.empty()) out += '+' + joined(build);
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The '+' is cut off before looking for '-', because build identifiers may contain hyphens:
    // "1.0.0+a-b" has no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto value = number(text.substr(0, dot));
        if (!value) return std::nullopt;
        *fields[i] = *value;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (const auto order = a.major <=> b.major; order != 0) return order;
    if (const auto order = a.minor <=> b.minor; order != 0) return order;
    if (const auto order = a.patch <=> b.patch; order != 0) return order;
    // A release ranks above its pre-releases, 1.0.0 above 1.0.0-rc.1. This must come before the
    // list comparison, which would put the empty list lower.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
    return compare_identifiers(a.build, b.build);
}

}  // namespace corvane::updater
