#include "agents/mail/watch/reading/links.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/chars/chars.h"
#include "agents/mail/watch/reading/hosts/hosts.h"
#include "agents/mail/watch/reading/markup.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/words.h"
#include "agents/runtime/fields/json_fields.h"
#include "json/reader.h"
#include "text/case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::watch {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t most_id_chars = 128;
constexpr std::size_t least_id_chars = 10;
constexpr std::size_t most_link_bytes = 600;
constexpr std::size_t least_link_bytes = 8;
constexpr std::size_t most_doc_chars = 15'000;
// An anchor's text is read from at most this many bytes after its tag, so
// anchors left open cost no more than this each.
constexpr std::size_t most_anchor_text_bytes = 65'536;
constexpr std::string_view https = "https://";

bool continues_address(char c) {
    constexpr std::string_view joined = ".-_/@%=?&:+~#";
    return chars::is_ascii_alnum(c) || joined.find(c) != std::string_view::npos;
}

// Whether a host found at `at` starts an address rather than continuing a
// longer word or address.
bool starts_address(std::string_view lower, std::size_t at) {
    if (at == 0) return true;
    const auto before = lower.substr(0, at);
    if (before.ends_with("http://") || before.ends_with("https://")) return true;
    if (before.ends_with("//")) return at == 2 || !continues_address(lower[at - 3]);
    return !continues_address(lower[at - 1]);
}

std::optional<std::string> id_after(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && end <= most_id_chars && chars::is_id_char(text[end])) ++end;
    if (end < least_id_chars || end > most_id_chars) return std::nullopt;
    return std::string{text.substr(0, end)};
}

struct Found {
    std::size_t at = 0;
    Kind kind = Kind::file;
    std::string id;
};

std::optional<Found> docs_link(std::string_view path) {
    struct Prefix {
        std::string_view path;
        Kind kind;
    };
    constexpr std::array<Prefix, 3> prefixes{{
        {"document/", Kind::document},
        {"spreadsheets/", Kind::spreadsheet},
        {"presentation/", Kind::presentation},
    }};
    for (const auto& prefix : prefixes) {
        if (!path.starts_with(prefix.path)) continue;
        auto rest = path.substr(prefix.path.size());
        if (rest.starts_with("u/")) {
            std::size_t digits = 2;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
            if (digits > 2 && digits < rest.size() && rest[digits] == '/') rest.remove_prefix(digits + 1);
        }
        if (!rest.starts_with("d/")) return std::nullopt;
        auto id = id_after(rest.substr(2));
        if (!id) return std::nullopt;
        return Found{0, prefix.kind, std::move(*id)};
    }
    return std::nullopt;
}

std::optional<Found> drive_link(std::string_view path) {
    if (path.starts_with("file/d/")) {
        auto id = id_after(path.substr(7));
        if (!id) return std::nullopt;
        return Found{0, Kind::file, std::move(*id)};
    }
    if (!path.starts_with("open?")) return std::nullopt;
    auto query = path.substr(5);
    std::size_t end = 0;
    while (end < query.size()) {
        const auto [code, length] = web::decode_utf8(query, end);
        if (text::is_white_space(code) || std::u32string_view{U"\"'#)<>]"}.find(code) != std::u32string_view::npos)
            break;
        end += length;
        // Past the longest link read, so one address holding many others
        // is read once, not once for each.
        if (end > most_link_bytes) return std::nullopt;
    }
    query = query.substr(0, end);
    for (std::size_t at = 0; at <= query.size();) {
        auto amp = query.find('&', at);
        if (amp == std::string_view::npos) amp = query.size();
        const auto param = query.substr(at, amp - at);
        if (param.starts_with("id=")) {
            auto id = file_id(param.substr(3));
            if (!id) return std::nullopt;
            return Found{0, Kind::file, std::move(*id)};
        }
        at = amp + 1;
    }
    return std::nullopt;
}

std::string percent_decoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && chars::hex_digit(text[i + 1]) >= 0 &&
            chars::hex_digit(text[i + 2]) >= 0) {
            bytes += static_cast<char>(chars::hex_digit(text[i + 1]) * 16 + chars::hex_digit(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return text::lossy_utf8(bytes, {.nul = text::Nul::text, .replace = text::Replace::each_sequence});
}

// The value of the "href" attribute in a tag's text (from after "<a" to
// just before its ">").
std::optional<std::string_view> href_in(std::string_view lower_tag, std::string_view tag) {
    for (auto at = lower_tag.find("href"); at != std::string_view::npos; at = lower_tag.find("href", at + 1)) {
        if (at == 0 || !is_tag_space(lower_tag[at - 1])) continue;
        auto eq = at + 4;
        while (eq < tag.size() && is_tag_space(tag[eq])) ++eq;
        if (eq >= tag.size() || tag[eq] != '=') continue;
        auto start = eq + 1;
        while (start < tag.size() && is_tag_space(tag[start])) ++start;
        if (start < tag.size() && (tag[start] == '"' || tag[start] == '\'')) {
            const auto close = tag.find(tag[start], start + 1);
            return tag.substr(start + 1, (close == std::string_view::npos ? tag.size() : close) - start - 1);
        }
        auto end = start;
        while (end < tag.size() && !is_tag_space(tag[end]) && tag[end] != '>') ++end;
        return tag.substr(start, end - start);
    }
    return std::nullopt;
}

// The start of a cut at most `most` bytes into `text` that falls between
// characters.
std::size_t cut_between_chars(std::string_view text, std::size_t most) {
    if (most >= text.size()) return text.size();
    while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80) --most;
    return most;
}

bool names_an_address(std::string_view title) {
    if (title.find("://") != std::string_view::npos) return true;
    const auto lower = text::lower(title);
    return lower.find(std::string{hosts::docs} + "/") != std::string::npos ||
           lower.find(std::string{hosts::drive} + "/") != std::string::npos;
}

void merge(std::vector<Link>& links, Kind kind, std::string id, std::string_view title) {
    const auto same = std::ranges::find(links, id, &Link::id);
    if (same != links.end()) {
        if (same->title.empty()) same->title = title;
        if (same->kind == Kind::file) same->kind = kind;
        return;
    }
    if (links.size() < most_links) links.push_back(Link{std::move(id), std::string{title}, kind});
}

}  // namespace

std::string_view kind_word(Kind kind) {
    switch (kind) {
        case Kind::document: return "document";
        case Kind::spreadsheet: return "spreadsheet";
        case Kind::presentation: return "presentation";
        case Kind::file: return "file";
    }
    return "file";
}

std::string Link::url() const {
    if (kind == Kind::file) return std::string{https} + std::string{hosts::drive} + "/file/d/" + id + "/view";
    const auto path = kind == Kind::spreadsheet ? std::string_view{"spreadsheets"} : kind_word(kind);
    return std::string{https} + std::string{hosts::docs} + "/" + std::string{path} + "/d/" + id + "/edit";
}

Json Link::json() const {
    Json row = Json::object();
    row["kind"] = kind_word(kind);
    row["id"] = id;
    row["url"] = url();
    row["title"] = title;
    return row;
}

std::optional<std::string> file_id(std::string_view text) { return id_after(text); }

std::vector<std::pair<Kind, std::string>> files_in(std::string_view text) {
    const auto lower = text::lower(text);
    std::vector<Found> found;
    for (const bool docs : {true, false}) {
        const auto host = (docs ? std::string{hosts::docs} : std::string{hosts::drive}) + "/";
        for (auto at = lower.find(host); at != std::string::npos; at = lower.find(host, at + 1)) {
            if (!starts_address(lower, at)) continue;
            const auto path = text.substr(at + host.size());
            auto link = docs ? docs_link(path) : drive_link(path);
            if (!link) continue;
            link->at = at;
            found.push_back(std::move(*link));
        }
    }
    std::ranges::stable_sort(found, {}, &Found::at);
    std::vector<std::pair<Kind, std::string>> out;
    out.reserve(found.size());
    for (auto& one : found) out.emplace_back(one.kind, std::move(one.id));
    return out;
}

std::vector<std::pair<std::string, std::string>> anchors(std::string_view html) {
    const auto lower = text::lower(html);
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t close = 0;
    bool close_known = false;
    for (std::size_t at = 0; out.size() < most_anchors;) {
        const auto open = lower.find("<a", at);
        if (open == std::string::npos || open + 2 >= lower.size()) break;
        if (!is_tag_space(lower[open + 2])) {
            at = open + 2;
            continue;
        }
        const auto end = tag_end(lower, open + 2);
        if (end == std::string_view::npos) break;
        at = end;
        const auto href = href_in(std::string_view{lower}.substr(open + 2, end - 1 - open - 2),
                                  html.substr(open + 2, end - 1 - open - 2));
        if (!href) continue;
        auto address = decode_entities(*href);
        if (address.find('%') != std::string::npos) address = percent_decoded(address);
        // One search for "</a" serves every anchor before it.
        if (!close_known || (close != std::string::npos && close < end)) {
            close = lower.find("</a", end);
            close_known = true;
        }
        const auto stop = close == std::string::npos ? html.size() : close;
        const auto inner = html.substr(end, stop - end);
        const auto kept = cut_between_chars(inner, most_anchor_text_bytes);
        out.emplace_back(std::move(address), html_line(inner.substr(0, kept), std::string_view{lower}.substr(end, kept)));
    }
    return out;
}

std::vector<Link> find_links(std::optional<std::string_view> html, std::string_view text) {
    std::vector<Link> links;
    if (html) {
        for (const auto& [address, title] : anchors(*html)) {
            auto found = files_in(address);
            if (found.empty()) continue;
            merge(links, found.front().first, std::move(found.front().second),
                  names_an_address(title) ? std::string_view{} : std::string_view{title});
        }
    }
    for (auto& [kind, id] : files_in(text)) merge(links, kind, std::move(id), {});
    return links;
}

std::optional<std::string> https_link(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& link = value->get_ref<const std::string&>();
    if (link.size() < least_link_bytes || link.size() > most_link_bytes || !link.starts_with(https)) return std::nullopt;
    bool bad = false;
    chars::each(link, [&bad](char32_t c, std::string_view) {
        bad = text::is_white_space(c) || chars::is_control(c);
        return !bad;
    });
    if (bad) return std::nullopt;
    return link;
}

std::optional<std::string> meeting_link_in(std::string_view text) {
    constexpr std::u32string_view stops = U"\"'()<>[\\]^{|}`";
    for (auto at = text.find(https); at != std::string_view::npos; at = text.find(https, at + https.size())) {
        std::size_t end = at;
        bool too_long = false;
        while (end < text.size()) {
            const auto [code, length] = web::decode_utf8(text, end);
            if (text::is_white_space(code) || chars::is_control(code) || stops.find(code) != std::u32string_view::npos)
                break;
            end += length;
            // Past 600 bytes only the trailing marks that are cut off may
            // follow; anything else makes it too long, read no further.
            if (end - at > most_link_bytes && std::string_view{"!,.:;?"}.find(text[end - 1]) == std::string_view::npos) {
                too_long = true;
                break;
            }
        }
        if (too_long) continue;
        auto link = text.substr(at, end - at);
        while (!link.empty() && std::string_view{"!,.:;?"}.find(link.back()) != std::string_view::npos)
            link.remove_suffix(1);
        auto authority = link.substr(std::min(link.size(), https.size()));
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos) continue;
        const auto host = text::lower(authority.substr(0, authority.find(':')));
        if (hosts::meeting_service(host) && link.size() <= most_link_bytes) return std::string{link};
    }
    return std::nullopt;
}

std::optional<std::string> join_of(const Json& event) {
    if (auto link = https_link(fields::member(event, "hangoutLink"))) return link;
    const auto* conference = fields::member(event, "conferenceData");
    const auto* points = conference == nullptr ? nullptr : fields::member(*conference, "entryPoints");
    if (points != nullptr && points->is_array()) {
        for (const auto& point : *points) {
            const auto* type = fields::text_member(point, "entryPointType");
            if (type == nullptr || *type != "video") continue;
            if (auto link = https_link(fields::member(point, "uri"))) return link;
        }
    }
    for (const char* key : {"location", "description"})
        if (const auto* text = fields::text_member(event, key))
            if (auto link = meeting_link_in(*text)) return link;
    return std::nullopt;
}

std::vector<const Link*> docs_to_read(const std::vector<Link>& links) {
    std::vector<const Link*> out;
    for (const auto& link : links) {
        if (out.size() == most_docs_read) break;
        if (link.kind != Kind::file) out.push_back(&link);
    }
    return out;
}

DocText doc_text(std::string_view reply) {
    const auto text = chars::lf_lines(reply);
    if (const auto parsed = json::parse(text)) {
        if (const auto* tabs = fields::member(*parsed, "tabs"); tabs != nullptr && tabs->is_array()) {
            DocText out;
            for (const auto& tab : *tabs) {
                const auto* title = fields::text_member(tab, "title");
                const auto* content = fields::text_member(tab, "content");
                const auto name = title == nullptr ? std::string{} : plain_line(*title);
                const auto body = content == nullptr ? std::string_view{} : text::trim(*content, text::unicode_space);
                const auto part = name.empty() ? std::string{body} : name + "\n" + std::string{body};
                if (part.empty()) continue;
                if (!out.text.empty()) out.text += "\n\n";
                out.text += part;
            }
            if (const auto* title = fields::text_member(*parsed, "title")) out.title = plain_line(*title);
            return out;
        }
    }
    const auto rest = text::trim_start(text, text::unicode_space);
    for (const std::string_view prefix : {"Document Title: ", "Spreadsheet Title: ", "Presentation Title: "}) {
        if (!rest.starts_with(prefix)) continue;
        const auto line_end = rest.find('\n');
        const auto first = rest.substr(prefix.size(), (line_end == std::string_view::npos ? rest.size() : line_end) - prefix.size());
        return {plain_line(first), line_end == std::string_view::npos
                                       ? std::string{}
                                       : std::string{text::trim(rest.substr(line_end + 1), text::unicode_space)}};
    }
    return {{}, std::string{text::trim(text, text::unicode_space)}};
}

std::string_view doc_word(std::string_view error) {
    struct Row {
        std::initializer_list<std::string_view> parts;
        std::string_view word;
    };
    const auto lower = text::lower(error);
    const std::array<Row, 4> rows{{
        {{"permission", "forbidden", "insufficient", "403"}, "no_access"},
        {{"not found", "404"}, "not_found"},
        {{"not supported"}, "not_supported"},
        {{"authenticat", "invalid_grant", "no browser available"}, "needs_sign_in"},
    }};
    for (const auto& row : rows)
        for (const auto part : row.parts)
            if (lower.find(part) != std::string::npos) return row.word;
    return "call_failed";
}

Json doc_row(const Link& link, const std::expected<DocText, std::string>& read) {
    Json row = Json::object();
    row["kind"] = kind_word(link.kind);
    row["id"] = link.id;
    row["url"] = link.url();
    if (read) {
        auto [text, truncated] = clip(read->text, most_doc_chars);
        row["title"] = read->title.empty() ? link.title : read->title;
        row["text"] = std::move(text);
        row["truncated"] = truncated;
        row["error"] = nullptr;
    } else {
        row["title"] = link.title;
        row["text"] = "";
        row["truncated"] = false;
        row["error"] = read.error();
    }
    return row;
}

}  // namespace corvane::agents::watch
