#include "agents/mail/watch/reading/text.h"

#include <algorithm>
#include <array>

#include "agents/mail/watch/reading/base64/base64.h"
#include "agents/mail/watch/reading/chars/chars.h"
#include "text/case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::watch {

namespace {

constexpr std::int64_t window_secs = 2'678'400;
// Decoding stops at the step whose bytes reach past the header cap.
constexpr std::size_t most_header_groups = (most_header_bytes + 1 + 2) / 3;
constexpr std::size_t decode_batch_chars = 1'024;

std::optional<std::size_t> separator_from(std::string_view bytes, std::size_t from) {
    const auto crlf = bytes.find("\r\n\r\n", from);
    const auto lf = bytes.find("\n\n", from);
    const auto first = std::min(crlf, lf);
    if (first == std::string_view::npos) return std::nullopt;
    return first;
}

// Appends the groups of `text` one by one up to the first that does not
// decode: false when one did not.
bool decode_groups(std::string_view text, std::string& out) {
    if (base64::decode_unpadded(text, base64::Alphabet::url, out)) return true;
    for (std::size_t at = 0; at < text.size(); at += 4)
        if (!base64::decode_unpadded(text.substr(at, 4), base64::Alphabet::url, out)) return false;
    return true;
}

}  // namespace

std::optional<std::string> header_block(std::string_view raw) {
    auto text = base64::trimmed_raw(raw);
    if (text.empty()) return std::nullopt;
    text = text.substr(0, std::min(text.size(), most_header_groups * 4));
    std::string bytes;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); at += decode_batch_chars) {
        const bool whole = decode_groups(text.substr(at, decode_batch_chars), bytes);
        if (const auto end = separator_from(bytes, from))
            return text::lossy_utf8(std::string_view{bytes}.substr(0, *end),
                                    {.nul = text::Nul::text, .replace = text::Replace::each_sequence});
        if (!whole) return std::nullopt;
        from = bytes.size() < 3 ? 0 : bytes.size() - 3;
    }
    return std::nullopt;
}

HeaderList headers(std::string_view block) {
    HeaderList list;
    for (std::size_t at = 0; at <= block.size();) {
        auto end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        auto line = block.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!list.empty()) {
                list.back().second += ' ';
                list.back().second += text::trim(line, text::unicode_space);
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        list.emplace_back(text::lower(text::trim(line.substr(0, colon), text::unicode_space)),
                          std::string{text::trim(line.substr(colon + 1), text::unicode_space)});
    }
    return list;
}

std::optional<std::string> header(const HeaderList& list, std::string_view name) {
    const auto found = std::ranges::find(list, name, &HeaderList::value_type::first);
    if (found == list.end()) return std::nullopt;
    return found->second;
}

bool looks_html(std::string_view text) {
    constexpr std::array<std::string_view, 12> markers{"<html",   "<body",  "<div",  "<br",  "<p>",  "<p ",
                                                       "<table", "</a>", "</span>", "</p>", "</td>", "</font>"};
    if (text.find('<') == std::string_view::npos) return false;
    const auto lowered = text::lower(text);
    return std::ranges::any_of(markers, [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

std::string plain_line(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    bool gap = false;
    chars::each(text, [&](char32_t c, std::string_view bytes) {
        if (text::is_white_space(c) || chars::is_control(c)) {
            gap = true;
            return true;
        }
        if (gap && !out.empty()) {
            if (kept == most_line_chars) return false;
            out += ' ';
            ++kept;
        }
        gap = false;
        if (kept == most_line_chars) return false;
        out.append(bytes);
        ++kept;
        return true;
    });
    return out;
}

std::string plain_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    chars::each(text, [&out](char32_t c, std::string_view bytes) {
        if (!chars::is_invisible(c)) out.append(bytes);
        return true;
    });
    return out;
}

void break_line(std::string& out, Break kind) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) return;
    const std::size_t wanted = kind == Break::blank ? 2 : 1;
    std::size_t there = 0;
    while (there < out.size() && out[out.size() - 1 - there] == '\n') ++there;
    if (there < wanted) out.append(wanted - there, '\n');
}

Clipped clip(std::string_view text, std::size_t count) {
    const auto kept = chars::prefix_bytes(text, count);
    return {std::string{text.substr(0, kept)}, kept < text.size()};
}

std::vector<Window> pieces(std::int64_t start, std::int64_t end, std::int64_t pivot) {
    pivot = std::clamp(pivot, start, std::max(start, end));
    const auto apart = [](std::int64_t from, std::int64_t to) {
        return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
    };
    std::vector<Window> windows;
    for (auto at = pivot; at < end;) {
        const auto next = apart(at, end) > window_secs ? at + window_secs : end;
        windows.push_back({at, next, true});
        at = next;
    }
    for (auto at = pivot; at > start;) {
        const auto next = apart(start, at) > window_secs ? at - window_secs : start;
        windows.push_back({next, at, false});
        at = next;
    }
    return windows;
}

}  // namespace corvane::agents::watch
