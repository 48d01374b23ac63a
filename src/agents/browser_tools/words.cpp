/*
 * Decides whether text may be typed into a page and turns recorded actions into readable words.
 * The vetting half looks at the field through credential_field and at the text through
 * looks_like_live_secret, which tries marked key formats with run_after and then searches for card
 * numbers with the Luhn check. The wording half folds white space, shortens by characters and not
 * bytes, and builds phrases for elements, counts and reasons. The functions share no state and can
 * be called in any order.
 */
#include "agents/browser_tools/words.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "rt/random_id.h"
#include "text/case.h"
#include "text/utf8.h"

namespace corvane::agents::browser_tools {

namespace {

using Json = nlohmann::ordered_json;

// Spelled out as ASCII ranges so that the locale has no say and the bytes of a multi-byte UTF-8
// character do not match.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool in_run(char c, RunClass run) {
    switch (run) {
        case RunClass::key:
            return ascii_alnum(c) || c == '-' || c == '_';
        case RunClass::token:
            return ascii_alnum(c) || c == '_';
        case RunClass::access_key:
            return (c >= 'A' && c <= 'Z') || ascii_digit(c);
    }
    // Reached when run holds a value outside the enumerators; no character then belongs to the
    // run.
    return false;
}

// The words of `text` (split at Unicode white space) joined by single spaces.
std::string folded_words(std::string_view text) {
    // White space just sets gap, and the space is written when the next word begins. Leading and
    // trailing white space therefore leaves no trace: "  a \n b " becomes "a b".
    std::string folded;
    bool gap = false;
    // The GLib calls below step by the lead byte and are undefined on malformed UTF-8, so they
    // walk the converted copy and not the raw input.
    const std::string valid = text::lossy_utf8(text);
    const char* at = valid.c_str();
    const char* end = at + valid.size();
    while (at < end) {
        const char* next = g_utf8_next_char(at);
        if (g_unichar_isspace(g_utf8_get_char(at))) {
            gap = true;
        } else {
            if (gap && !folded.empty()) folded.push_back(' ');
            gap = false;
            folded.append(at, static_cast<std::size_t>(next - at));
        }
        at = next;
    }
    return folded;
}

// Counts code points, not bytes, and needs valid UTF-8; quote passes it the output of
// folded_words.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// The pointer refers into object and lasts no longer than it. A key holding JSON null still gives
// a non-null pointer, which is why callers also test is_string.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() ? &*found : nullptr;
}

constexpr std::array<std::string_view, 5> credential_tokens{"cc-csc", "cc-number", "new-password", "one-time-code",
                                                             "current-password"};

// Expects a lower-case token. The prefix covers cc-exp, cc-exp-month and cc-exp-year together.
bool credential_token(std::string_view token) {
    for (const auto known : credential_tokens)
        if (token == known) return true;
    return token.size() >= 6 && token.starts_with("cc-exp");
}

// A run of 13 to 19 digits that passes, or inside a longer run a stretch of
// that length starting with a non-zero digit that passes.
bool card_run(const std::vector<std::uint8_t>& digits) {
    const std::size_t n = digits.size();
    if (n < 13) return false;
    if (n <= 19) return luhn(digits);
    // A 20-digit run gives 8 stretches of 13 digits down to 2 of 19, 35 in total, so a card number
    // with other digits stuck to it is still found.
    for (std::size_t length = 13; length <= 19; ++length)
        for (std::size_t start = 0; start + length <= n; ++start)
            if (digits[start] != 0 && luhn(std::span{digits}.subspan(start, length))) return true;
    return false;
}

bool holds_card_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!ascii_digit(text[at])) {
            ++at;
            continue;
        }
        std::vector<std::uint8_t> digits;
        // One space or hyphen between two digits is stepped over, so "12 34-56" is read as 123456.
        // Two separators in a row end the run, as does one with no digit after it.
        std::size_t i = at;
        while (i < text.size()) {
            const char c = text[i];
            if (ascii_digit(c)) {
                digits.push_back(static_cast<std::uint8_t>(c - '0'));
                ++i;
            } else if ((c == ' ' || c == '-') && i + 1 < text.size() && ascii_digit(text[i + 1])) {
                ++i;
            } else {
                break;
            }
        }
        if (card_run(digits)) return true;
        // Continues behind the run, so its digits are not collected a second time.
        at = i > at ? i : at + 1;
    }
    return false;
}

}  // namespace

// One sign is enough: the type, the role or an autocomplete token. Type and autocomplete are
// compared without regard to case, the role exactly.
bool credential_field(const Json& element) {
    if (const auto* type = member(element, "type"); type && type->is_string() &&
                                                    text::lower(type->get_ref<const std::string&>()) == "password")
        return true;
    if (const auto* role = member(element, "role"); role && role->is_string() && *role == "password") return true;
    const auto* autocomplete = member(element, "autocomplete");
    if (!autocomplete || !autocomplete->is_string()) return false;
    // An autocomplete value can hold several words, as in "billing cc-number", so it is split at
    // white space and each word is tested by itself.
    const std::string tokens = text::lower(autocomplete->get_ref<const std::string&>());
    std::size_t at = 0;
    while (at < tokens.size()) {
        while (at < tokens.size() && g_ascii_isspace(tokens[at])) ++at;
        std::size_t end = at;
        while (end < tokens.size() && !g_ascii_isspace(tokens[end])) ++end;
        if (end > at && credential_token(std::string_view{tokens}.substr(at, end - at))) return true;
        at = end;
    }
    return false;
}

bool run_after(std::string_view text, std::string_view marker, std::size_t minimum, RunClass run) {
    // An empty marker would be found at every position, so it counts as no match.
    if (marker.empty()) return false;
    std::size_t from = 0;
    while (true) {
        const auto found = text.find(marker, from);
        if (found == std::string_view::npos) return false;
        std::size_t count = 0;
        for (std::size_t i = found + marker.size(); i < text.size() && in_run(text[i], run); ++i) ++count;
        if (count >= minimum) return true;
        // Moves on by one byte and not past the marker, so a short run does not hide a later or
        // overlapping occurrence.
        from = found + 1;
    }
}

// The minimum lengths keep ordinary words out: "task-list" contains "sk-", but four characters
// follow where 20 are needed.
bool looks_like_live_secret(std::string_view text) {
    if (run_after(text, "sk-", 20, RunClass::key)) return true;
    for (const std::string_view marker : {"ghp_", "gho_", "github_pat_"})
        if (run_after(text, marker, 16, RunClass::token)) return true;
    for (const std::string_view marker : {"xoxb-", "xoxp-", "xapp-"})
        if (run_after(text, marker, 10, RunClass::key)) return true;
    if (run_after(text, "AKIA", 16, RunClass::access_key)) return true;
    // The start of any PEM header matches, so a certificate is caught as well as a private key.
    if (text.find("-----BEGIN") != std::string_view::npos) return true;
    return holds_card_number(text);
}

// Works from the right, doubling every second digit and taking 9 off a result above 9. For 5 9 the
// sum is 9 + (10 - 9) = 10, so it passes.
bool luhn(std::span<const std::uint8_t> digits) {
    unsigned sum = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        unsigned digit = *it;
        if (twice) {
            digit *= 2;
            if (digit > 9) digit -= 9;
        }
        sum += digit;
        twice = !twice;
    }
    return sum % 10 == 0;
}

// A role without a plainer name is used as it is, and a missing one gives "element". The role "a"
// with the label " Sign  in " becomes: the link “Sign in”.
std::string element_words(const Json& element) {
    std::string noun = "element";
    if (const auto* role = member(element, "role"); role && role->is_string()) {
        const auto& word = role->get_ref<const std::string&>();
        if (word == "a")
            noun = "link";
        else if (word == "img")
            noun = "image";
        else if (word == "textbox" || word == "searchbox")
            noun = "text field";
        else if (word == "password")
            noun = "password field";
        else if (word == "listbox" || word == "combobox")
            noun = "menu";
        else
            noun = word;
    }
    std::string label;
    // Folded before cutting, so white space does not use up the 60 characters.
    if (const auto* given = member(element, "label"); given && given->is_string())
        label = text::first_chars(folded_words(given->get_ref<const std::string&>()), 60);
    if (label.empty()) return fmt::format("the {}", noun);
    return fmt::format("the {} \u201c{}\u201d", noun, label);
}

std::string count_words(std::uint64_t count) {
    const std::string digits = std::to_string(count);
    std::string words;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6
        // and one with 3 left, giving 1,234,567. The test on i keeps 123 from starting with a
        // comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) words.push_back(',');
        words.push_back(digits[i]);
    }
    return words;
}

std::optional<std::string> quote(std::string_view why) {
    std::string folded = folded_words(why);
    if (folded.empty()) return std::nullopt;
    if (char_count(folded) <= 80) return folded;
    // 79 characters and the ellipsis make exactly 80.
    return text::first_chars(folded, 79) + "\u2026";
}

std::string capital(std::string_view text) {
    if (text.empty()) return {};
    const std::string valid = text::lossy_utf8(text);
    const char* next = g_utf8_next_char(valid.c_str());
    // A length in bytes, 2 for "é", because g_utf8_strup takes bytes. The upper-case form may be
    // longer than the original, as "ß" becomes "SS", so the result is built anew and not changed
    // in place.
    const auto first = static_cast<gssize>(next - valid.c_str());
    char* upper = g_utf8_strup(valid.c_str(), first);
    std::string capitalised{upper};
    g_free(upper);
    capitalised.append(next, valid.size() - static_cast<std::size_t>(first));
    return capitalised;
}

std::string new_id() { return rt::random_hex(); }

std::uint64_t now_secs(std::chrono::system_clock::time_point now) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A negative count would turn into a huge number in the unsigned type, so it becomes 0.
    return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

}  // namespace corvane::agents::browser_tools
