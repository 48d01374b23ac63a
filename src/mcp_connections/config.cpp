/*
 * Finds and judges a tool's user configuration file and works out the text that adds the "corvane"
 * entry to it. Config::parse refuses what it cannot read and keeps the bytes; insert then asks
 * plan_insert for one splice, applies it to a copy and parses the result again to prove that
 * nothing else changed. The parsers decide what a file means, while JsonScan and TomlScan find
 * byte positions, so the scanners need text that has already parsed. A wrong position therefore
 * ends in a refusal, not in a changed file. row follows the same path as far as parse and turns a
 * failure there into a blocked row.
 */
#include "mcp_connections/config.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/accounts.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/support_text/support_text.h"
#include "agents/engines/toml_guarded.h"
#include "json/reader.h"
#include "mcp_connections/platform.h"
#include "text/escape.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "text/words.h"

namespace corvane::mcp_connections {

namespace {

using Json = nlohmann::ordered_json;

// Fixed texts: none of them carries a parser's own error or bytes of the file, which may hold keys
// of other servers.
constexpr std::string_view not_text = "The user configuration is not valid text. Use manual setup.";
constexpr std::string_view bad_toml = "The Codex user configuration is not valid TOML. Use manual setup.";
constexpr std::string_view bad_toml_servers = "The Codex mcp_servers configuration is incompatible. Use manual setup.";
constexpr std::string_view bad_json = "The Claude user configuration is not valid JSON. Use manual setup.";
constexpr std::string_view bad_json_servers = "The Claude mcpServers configuration is incompatible. Use manual setup.";
constexpr std::string_view already_there = "Corvane already exists.";

// The key looked up under mcpServers and mcp_servers. The splices also spell it out in their
// literals, so a change here alone would make insert refuse its own result.
constexpr std::string_view entry_name = "corvane";

// The engine gives the client's label (its product), program and configuration file.
struct ClientFacts {
    ClientId client;
    std::string_view id;
    agents::engines::EngineId engine;
};

constexpr ClientFacts facts[] = {
    {ClientId::claude_code, "claude-code", agents::engines::EngineId::claude},
    {ClientId::codex, "codex", agents::engines::EngineId::codex},
};
static_assert(text::one_row_per_value(facts, &ClientFacts::client), "facts holds one row for each client, in their order");

// Indexes by the enumerator's value without a search: codex is 1 and takes the second row. This
// relies on the row order asserted above.
const ClientFacts& facts_of(ClientId client) { return facts[static_cast<std::size_t>(client)]; }

std::string text(std::string_view message) { return std::string{message}; }

// The splices and the exact checks share this spelling, so what is written and what is expected
// cannot drift apart.
std::string bearer(const ConnectionEntry& entry) { return "Bearer " + entry.api_key; }

// Compares whole path components: "/home/a/../b" is caught, a folder named "..a" is not.
bool has_dot_dot(const std::filesystem::path& path) {
    return std::ranges::any_of(path, [](const auto& part) { return part == ".."; });
}

// Offset of the first byte after a UTF-8 byte order mark. Without it the JSON scan would take the
// mark for the opening brace and find no members, and the TOML scan would read it as part of the
// first key.
std::size_t after_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

// ---- JSON -----------------------------------------------------------------

// The deepest nesting of a JSON text, strings skipped. Values are compared
// recursively later, so a file nested deeper than any real one is refused.
bool json_depth_within(std::string_view text, std::size_t limit) {
    // Brackets are counted without recursion, so even a very deep text costs no stack here. With a
    // limit of 2, "[[[" is refused at its third bracket.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            // This runs before the parser, so brackets may be unbalanced; the test for depth above
            // zero keeps a stray closer from wrapping the unsigned count.
            --depth;
        }
    }
    return true;
}

// Repeated keys are kept as readers of the file take them: the last wins.
std::optional<Json> parse_json(std::string_view text) {
    // Must come before the parse: the values it yields are later compared recursively in
    // claude_only_entry_added.
    if (!json_depth_within(text, json::default_max_depth)) return std::nullopt;
    // The last argument turns exceptions off; a syntax error comes back as a discarded value
    // instead.
    auto value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Byte positions in a text already known to be valid JSON.
class JsonScan {
public:
    // Half-open ranges: the key range includes both quotes, and value_end is the byte after the
    // value, which is where a following member can be inserted.
    struct Member {
        std::size_t key_begin, key_end, value_begin, value_end;
    };
    // `open` and `close` are the positions of the braces themselves, so the bytes strictly between
    // them number close - open - 1.
    struct Object {
        std::size_t open = 0, close = 0;
        std::vector<Member> members;
    };

    explicit JsonScan(std::string_view text) : text_{text} {}

    // Past the end it gives a zero byte, which matches no bracket, quote or comma, so callers can
    // look ahead without a bounds check.
    [[nodiscard]] char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    [[nodiscard]] std::size_t skip_space(std::size_t i) const {
        while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
        return i;
    }
    // Takes the position of the opening quote and returns the one after the closing quote. For
    // "a\"b", six bytes from 0, the backslash at 2 skips the quote at 3, the quote at 5 ends the
    // string, and the result is 6.
    [[nodiscard]] std::size_t string_end(std::size_t i) const {
        for (++i; i < text_.size() && text_[i] != '"'; ++i)
            if (text_[i] == '\\') ++i;
        return std::min(i + 1, text_.size());
    }
    // Strings, containers and bare values end in different ways. A container ends where its own
    // bracket closes, with strings jumped over whole because they may hold brackets; a number,
    // true, false or null runs to the next comma, closer or white space.
    [[nodiscard]] std::size_t value_end(std::size_t i) const {
        const char first = at(i);
        if (first == '"') return string_end(i);
        if (first == '{' || first == '[') {
            std::size_t depth = 0;
            while (i < text_.size()) {
                const char c = text_[i];
                if (c == '"') {
                    i = string_end(i);
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                // The first byte has already raised depth to 1, so the decrement cannot pass below
                // zero, and reaching zero means the outermost bracket has closed.
                if ((c == '}' || c == ']') && --depth == 0) return i + 1;
                ++i;
            }
            return i;
        }
        while (i < text_.size() && std::string_view{",]} \t\r\n"}.find(text_[i]) == std::string_view::npos) ++i;
        return i;
    }
    // Lists the direct members only, since value_end jumps over nested objects. For {"a": 1} at 0
    // the key is 1 to 4, the value 6 to 7 and close is 7. An empty object yields no members, with
    // close on its brace after any white space. Repeated keys stay in the list, in file order.
    [[nodiscard]] Object object(std::size_t open) const {
        Object found{.open = open, .close = open, .members = {}};
        std::size_t i = skip_space(open + 1);
        while (i < text_.size() && at(i) == '"') {
            Member member{};
            member.key_begin = i;
            member.key_end = string_end(i);
            i = skip_space(skip_space(member.key_end) + 1);  // past ':'
            member.value_begin = i;
            member.value_end = value_end(i);
            found.members.push_back(member);
            i = skip_space(member.value_end);
            if (at(i) != ',') break;
            i = skip_space(i + 1);
        }
        found.close = i;
        return found;
    }
    [[nodiscard]] std::string key(const Member& member) const {
        auto decoded = Json::parse(text_.substr(member.key_begin, member.key_end - member.key_begin), nullptr, false);
        return decoded.is_string() ? decoded.get<std::string>() : std::string{};
    }
    // The white space before `i`: on its own line, the line's indent and end.
    struct Layout {
        bool own_line = false;
        std::string indent;
        std::string newline = "\n";
    };
    // Walks back over white space from `i` and looks at the last line break in it. For a key after
    // "{\r\n" and four spaces, the indent is those four spaces and the newline is "\r\n". With no
    // line break before the key, own_line stays false, which the caller takes as a compact file.
    [[nodiscard]] Layout layout_before(std::size_t i) const {
        std::size_t j = i;
        while (j > 0 && std::string_view{" \t\r\n"}.find(text_[j - 1]) != std::string_view::npos) --j;
        const auto space = text_.substr(j, i - j);
        const auto line = space.rfind('\n');
        if (line == std::string_view::npos) return {};
        const auto indent = space.substr(line + 1);
        if (indent.find_first_not_of(" \t") != std::string_view::npos) return {};
        return Layout{.own_line = true,
                      .indent = std::string{indent},
                      .newline = line > 0 && space[line - 1] == '\r' ? "\r\n" : "\n"};
    }

private:
    std::string_view text_;
};

// The three members and the single header are exactly what claude_exact demands; an addition on
// one side alone makes insert refuse.
Json claude_entry(const ConnectionEntry& entry) {
    return Json{{"type", "http"}, {"url", entry.mcp_url}, {"headers", Json{{"Authorization", bearer(entry)}}}};
}

// Writes an object in the file's own style, which dump cannot do for tabs mixed with CRLF or a
// base indent. `base` is the indent of the line that holds the opening brace: members go one
// `unit` deeper and the closing brace returns to `base`. The first line gets no indent, because
// the caller has already written the key there.
std::string pretty(const Json& value, const std::string& base, const std::string& unit, const std::string& newline) {
    if (!value.is_object() || value.empty()) return value.dump();
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
        if (!first) out += ",";
        first = false;
        out += newline + base + unit + Json(key).dump() + ": " + pretty(member, base + unit, unit, newline);
    }
    return out + newline + base + "}";
}

// The step from one level to the next: outer of two spaces and inner of four gives two, outer
// empty and inner a tab gives a tab. When inner does not extend outer there is no step to copy,
// and two spaces are used.
std::string unit_between(const std::string& outer, const std::string& inner) {
    if (inner.size() > outer.size() && inner.starts_with(outer)) return inner.substr(outer.size());
    return "  ";
}

// Chooses the smallest insertion the file allows: a whole new document when it has no members, a
// new mcpServers after the last top-level member, a first entry in an empty mcpServers, or one
// more entry after the last. In the last three the surrounding layout decides between compact and
// indented output.
Splice claude_splice(std::string_view text, bool present, const ConnectionEntry& entry) {
    const JsonScan scan{text};
    const auto top = scan.object(scan.skip_space(after_bom(text)));
    const Json value = claude_entry(entry);
    if (!present || top.members.empty())
        return Splice{.at = 0, .removed = text.size(), .inserted = Json{{"mcpServers", {{entry_name, value}}}}.dump(2) + "\n"};

    // No break in the loop: with repeated mcpServers keys the last must be chosen, as that is the
    // one parse_json keeps. An entry put into an earlier one would be invisible to readers.
    const JsonScan::Member* servers = nullptr;
    for (const auto& member : top.members)
        if (scan.key(member) == "mcpServers") servers = &member;
    if (servers == nullptr) {
        const auto& last = top.members.back();
        const auto layout = scan.layout_before(last.key_begin);
        const Json added{{entry_name, value}};
        // Inserting right after the last value leaves the white space before the closing brace in
        // place. In {"a":1} the value ends at 6, so the comma and the new member go in front of
        // the brace at 6.
        if (!layout.own_line) return Splice{.at = last.value_end, .removed = 0, .inserted = R"(,"mcpServers":)" + added.dump()};
        const auto unit = layout.indent.empty() ? std::string{"  "} : layout.indent;
        return Splice{.at = last.value_end,
                      .removed = 0,
                      .inserted = "," + layout.newline + layout.indent + "\"mcpServers\": " +
                                  pretty(added, layout.indent, unit, layout.newline)};
    }
    const auto key_layout = scan.layout_before(servers->key_begin);
    const auto inner = scan.object(servers->value_begin);
    if (inner.members.empty()) {
        // Replaces all that lies between the braces, which is white space as there are no members.
        // With braces at 10 and 12 that is one byte at 11.
        Splice splice{.at = inner.open + 1, .removed = inner.close - inner.open - 1, .inserted = {}};
        if (!key_layout.own_line) {
            splice.inserted = R"("corvane":)" + value.dump();
            return splice;
        }
        // An empty object shows no inner indent, so the step is taken from the key's own indent,
        // as a top-level key stands one level deep. For two spaces, the entry is indented by four
        // and the closing brace by two.
        const auto unit = key_layout.indent.empty() ? std::string{"  "} : key_layout.indent;
        const auto base = key_layout.indent + unit;
        splice.inserted = key_layout.newline + base + "\"corvane\": " + pretty(value, base, unit, key_layout.newline) +
                          key_layout.newline + key_layout.indent;
        return splice;
    }
    const auto& last = inner.members.back();
    const auto layout = scan.layout_before(last.key_begin);
    if (!layout.own_line) return Splice{.at = last.value_end, .removed = 0, .inserted = R"(,"corvane":)" + value.dump()};
    // Here a sibling exists, so its indent is kept and the step is the difference between it and
    // the mcpServers key. If that key shares a line with the brace, its indent counts as empty.
    const auto unit = unit_between(key_layout.own_line ? key_layout.indent : std::string{}, layout.indent);
    return Splice{.at = last.value_end,
                  .removed = 0,
                  .inserted = "," + layout.newline + layout.indent + "\"corvane\": " +
                              pretty(value, layout.indent, unit, layout.newline)};
}

// Undoes the insertion on the parsed result and compares with the original: remove the entry, then
// the servers object if the original had none. An mcpServers that was there but empty must stay,
// or the comparison would fail for a correct splice.
bool claude_only_entry_added(std::string_view before_text, bool present, std::string_view after_text) {
    const auto before = parse_json(present ? before_text : std::string_view{"{}"});
    auto after = parse_json(after_text);
    if (!before || !after || !after->is_object()) return false;
    const auto servers = after->find("mcpServers");
    if (servers == after->end() || !servers->is_object()) return false;
    servers->erase(std::string{entry_name});
    if (!before->contains("mcpServers")) after->erase("mcpServers");
    return *after == *before;
}

// ---- TOML -----------------------------------------------------------------

using agents::engines::parse_toml;

// Byte positions in a text already known to be valid TOML.
class TomlScan {
public:
    explicit TomlScan(std::string_view text) : text_{text} {}

    [[nodiscard]] char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    [[nodiscard]] std::size_t line_end(std::size_t i) const {
        while (i < text_.size() && text_[i] != '\n') ++i;
        return i;
    }
    // Counts equal quotes in a row; it stops at the end of the text because at() gives a zero byte
    // there, never a quote.
    [[nodiscard]] std::size_t run_of(std::size_t i, char quote) const {
        std::size_t n = 0;
        while (at(i + n) == quote) ++n;
        return n;
    }
    // Handles the four TOML string forms. Three quotes or more open a multi-line string; two are
    // an empty one and fall to the short path. A backslash escapes in the double-quoted forms
    // only, so in '\' the second quote does end the string.
    [[nodiscard]] std::size_t string_end(std::size_t i) const {
        const char quote = text_[i];
        const bool basic = quote == '"';
        if (run_of(i, quote) >= 3) {
            for (i += 3; i < text_.size(); ++i) {
                if (basic && text_[i] == '\\') {
                    ++i;
                } else if (text_[i] == quote && run_of(i, quote) >= 3) {
                    // Up to two more quotes belong to the string.
                    return i + std::min<std::size_t>(run_of(i, quote), 5);
                }
            }
            return text_.size();
        }
        for (++i; i < text_.size() && text_[i] != quote; ++i)
            if (basic && text_[i] == '\\') ++i;
        return std::min(i + 1, text_.size());
    }
    // Like its JSON counterpart, but arrays may contain comments, which are skipped to the line's
    // end because a bracket or quote inside one does not count. A bare value also stops at '#'.
    [[nodiscard]] std::size_t value_end(std::size_t i) const {
        const char first = at(i);
        if (first == '"' || first == '\'') return string_end(i);
        if (first == '[' || first == '{') {
            std::size_t depth = 0;
            while (i < text_.size()) {
                const char c = text_[i];
                if (c == '"' || c == '\'') {
                    i = string_end(i);
                    continue;
                }
                if (c == '#') {
                    i = line_end(i);
                    continue;
                }
                if (c == '[' || c == '{') ++depth;
                if ((c == ']' || c == '}') && --depth == 0) return i + 1;
                ++i;
            }
            return i;
        }
        while (i < text_.size() && std::string_view{" \t\r\n,]}#"}.find(text_[i]) == std::string_view::npos) ++i;
        return i;
    }

    // The braces of the root's `mcp_servers = { … }`, which stands before the
    // first table header.
    struct Braces {
        std::size_t open, close;
    };
    // Walks the root's statements one at a time and gives up at the first '[' in key position,
    // since what follows belongs to a table. Values are jumped over whole, so text that resembles
    // mcp_servers inside a multi-line string is not taken for the key.
    [[nodiscard]] std::optional<Braces> root_inline_servers() const {
        std::size_t i = after_bom(text_);
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i;
                continue;
            }
            if (c == '#') {
                i = line_end(i);
                continue;
            }
            // Only a table header can start with a bracket here; array values were passed by
            // value_end.
            if (c == '[') return std::nullopt;
            const std::size_t key_begin = i;
            while (i < text_.size() && text_[i] != '=') i = (text_[i] == '"' || text_[i] == '\'') ? string_end(i) : i + 1;
            const auto key = text::trim(text_.substr(key_begin, i - key_begin));
            ++i;
            while (at(i) == ' ' || at(i) == '\t') ++i;
            const std::size_t value_begin = i;
            const std::size_t end = value_end(value_begin);
            if (at(value_begin) == '{' && end > value_begin && is_servers_key(key))
                return Braces{value_begin, end - 1};
            // Drops the rest of the line, such as a comment, or the time in a date written with a
            // space, at which value_end stops.
            i = line_end(end);
        }
        return std::nullopt;
    }

private:
    static bool is_servers_key(std::string_view key) {
        if (key == "mcp_servers") return true;
        if (key.find_first_of("\"'") == std::string_view::npos) return false;
        // A quoted key, escapes and all, as the parser reads it.
        const auto probe = parse_toml(std::string{key} + " = 0\n");
        return probe && probe->size() == 1 && (*probe)["mcp_servers"].is_integer();
    }

    std::string_view text_;
};

std::string toml_quoted(std::string_view value) {
    std::string out = "\"";
    text::append_escaped(out, value, text::toml_escape);
    return out + "\"";
}

// Two shapes need two edits. TOML closes an inline table at its brace, so a later
// [mcp_servers.corvane] header would be invalid and the entry has to go inside the braces.
// Otherwise new tables are appended at the end of the text, where they cannot capture keys that
// belong to an earlier table.
Splice codex_splice(std::string_view text, const toml::table& document, const ConnectionEntry& entry) {
    const TomlScan scan{text};
    const auto* servers = document["mcp_servers"].as_table();
    if (servers != nullptr && servers->is_inline()) {
        const auto braces = scan.root_inline_servers();
        // An empty splice leaves the text as it is; insert then finds no entry in the result and
        // refuses.
        if (!braces) return Splice{.at = text.size(), .removed = 0, .inserted = {}};
        const auto inline_entry = "corvane = { url = " + toml_quoted(entry.mcp_url) +
                                  ", http_headers = { Authorization = " + toml_quoted(bearer(entry)) + " } }";
        // Moves back from the closing brace over white space, so that the comma follows the last
        // value directly. In `mcp_servers = { }` the braces are at 14 and 16, last stops at 15,
        // and the one space between them is replaced.
        std::size_t last = braces->close;
        while (last > braces->open + 1 && std::string_view{" \t\r\n"}.find(text[last - 1]) != std::string_view::npos)
            --last;
        if (last == braces->open + 1)
            return Splice{.at = braces->open + 1, .removed = braces->close - braces->open - 1,
                          .inserted = " " + inline_entry + " "};
        return Splice{.at = last, .removed = 0, .inserted = ", " + inline_entry};
    }
    // One CRLF anywhere makes the added lines use CRLF.
    const std::string newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string added;
    // Leaves one blank line before the new table: a text that ends in a line break needs one more,
    // one that does not needs two, and an empty text none.
    if (!text.empty()) added = text.ends_with('\n') ? newline : newline + newline;
    if (servers == nullptr) added += "[mcp_servers]" + newline + newline;
    added += "[mcp_servers.corvane]" + newline + "url = " + toml_quoted(entry.mcp_url) + newline + newline +
             "[mcp_servers.corvane.http_headers]" + newline + "Authorization = " + toml_quoted(bearer(entry)) + newline;
    return Splice{.at = text.size(), .removed = 0, .inserted = std::move(added)};
}

// The TOML twin of claude_only_entry_added: take the entry out again, and the servers table if it
// is new, then compare whole documents. Comments and layout are not part of that comparison; they
// survive because the splice does not touch them.
bool codex_only_entry_added(const toml::table& before, std::string_view after_text) {
    auto after = parse_toml(after_text);
    if (!after) return false;
    auto* servers = (*after)["mcp_servers"].as_table();
    if (servers == nullptr) return false;
    servers->erase(entry_name);
    if (!before.contains("mcp_servers")) after->erase("mcp_servers");
    return *after == before;
}

// Sizes are checked as well as values, so an entry with an extra key or a second header does not
// count as the expected one.
bool codex_exact(std::string_view bytes, const ConnectionEntry& entry) {
    const auto document = parse_toml(bytes);
    if (!document) return false;
    const auto* corvane = (*document)["mcp_servers"][entry_name].as_table();
    if (corvane == nullptr || corvane->size() != 2) return false;
    const auto url = (*corvane)["url"].value<std::string>();
    const auto* headers = (*corvane)["http_headers"].as_table();
    if (!url || *url != entry.mcp_url || headers == nullptr || headers->size() != 1) return false;
    const auto authorization = (*headers)["Authorization"].value<std::string>();
    return authorization && *authorization == bearer(entry);
}

// The type test comes first, because get_ref throws on a value that is not a string.
bool string_member_is(const Json& object, const char* key, std::string_view expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

bool claude_exact(std::string_view bytes, const ConnectionEntry& entry) {
    const auto document = parse_json(bytes);
    if (!document || !document->is_object()) return false;
    const auto servers = document->find("mcpServers");
    if (servers == document->end() || !servers->is_object()) return false;
    const auto corvane = servers->find(entry_name);
    if (corvane == servers->end() || !corvane->is_object() || corvane->size() != 3) return false;
    const auto headers = corvane->find("headers");
    return string_member_is(*corvane, "type", "http") && string_member_is(*corvane, "url", entry.mcp_url) &&
           headers != corvane->end() && headers->is_object() && headers->size() == 1 &&
           string_member_is(*headers, "Authorization", bearer(entry));
}

}  // namespace

std::string_view id(ClientId client) { return facts_of(client).id; }
std::string_view label(ClientId client) { return agents::engines::spec(facts_of(client).engine).product; }
std::string_view program(ClientId client) { return agents::engines::spec(facts_of(client).engine).cli; }

std::optional<ClientId> client_named(std::string_view name) {
    for (const auto client : all_clients)
        if (id(client) == name) return client;
    return std::nullopt;
}

// Checks run from the outside in: a usable environment, an absolute home without "..", the home
// resolved by the platform, then the file path built from it. The last check repeats the first
// because an environment variable may lead the file away from home.
std::expected<std::filesystem::path, std::string> config_path(const agents::shellenv::ShellEnv& env, ClientId client) {
    if (env.is_degraded) return std::unexpected(text(degraded_message));
    const std::filesystem::path home{env.home};
    if (!home.is_absolute() || has_dot_dot(home)) return std::unexpected(text(unsafe_message));
    auto canonical = platform::canonical_home(home);
    if (!canonical) return std::unexpected(canonical.error());
    // A copy gets the canonical home, so the caller's environment stays as it was.
    auto resolved = env;
    resolved.home = text::lossy_utf8(canonical->native());
    const auto& engine = agents::engines::spec(facts_of(client).engine);
    auto file = agents::engines::account_config_file(engine, resolved, nullptr, engine.corvane_config->path);
    // A CODEX_HOME or CLAUDE_CONFIG_DIR is checked and resolved when the file is prepared.
    if (!file.is_absolute() || has_dot_dot(file)) return std::unexpected(text(unsafe_message));
    return file;
}

std::expected<Config, std::string> Config::parse(ClientId client, std::optional<std::string_view> current) {
    // A missing file is treated as an empty document of its kind: "{}" for Claude, no text for
    // Codex. An existing but empty Claude file is not replaced in this way and is refused, since
    // empty text is not JSON.
    const std::string_view content = current ? *current : (client == ClientId::claude_code ? "{}" : "");
    if (!text::valid_utf8(content)) return std::unexpected(text(not_text));
    Config config{client, std::string{content}, current.has_value()};
    if (client == ClientId::codex) {
        const auto document = parse_toml(content);
        if (!document) return std::unexpected(text(bad_toml));
        const auto servers = (*document)["mcp_servers"];
        // Absent is fine, as codex_splice creates the table; present with another type, such as
        // mcp_servers = 1, leaves no place for an entry.
        if (servers && !servers.is_table()) return std::unexpected(text(bad_toml_servers));
        // Only the name counts. An entry with another address or key is also reported as present,
        // and insert will not replace it.
        config.has_corvane_ = servers && servers.as_table()->contains(entry_name);
        return config;
    }
    const auto document = parse_json(content);
    if (!document) return std::unexpected(text(bad_json));
    if (!document->is_object()) return std::unexpected(text(bad_json_servers));
    const auto servers = document->find("mcpServers");
    if (servers != document->end() && !servers->is_object()) return std::unexpected(text(bad_json_servers));
    config.has_corvane_ = servers != document->end() && servers->contains(entry_name);
    // Informs only: a projects value of an unexpected shape is passed over and does not make the
    // file unusable.
    if (const auto projects = document->find("projects"); projects != document->end() && projects->is_object()) {
        config.project_has_corvane_ = std::ranges::any_of(*projects, [](const Json& project) {
            if (!project.is_object()) return false;
            const auto own = project.find("mcpServers");
            return own != project.end() && own->is_object() && own->contains(entry_name);
        });
    }
    return config;
}

// Expects text that Config::parse accepted and that holds no entry yet. The result is a proposal;
// the checks in insert decide whether it is used.
std::expected<Splice, std::string> plan_insert(ClientId client, std::string_view content, bool present,
                                               const ConnectionEntry& entry) {
    try {
        if (client == ClientId::claude_code) return claude_splice(content, present, entry);
        const auto document = parse_toml(content);
        if (!document) return std::unexpected(text(not_saved_message));
        return codex_splice(content, *document, entry);
    } catch (const std::exception&) {
        // A text the JSON writer refuses (not UTF-8).
        return std::unexpected(text(not_saved_message));
    }
}

// Returns the new text and changes neither the object nor a file. In order: refuse a second entry,
// plan, check the range, assemble, verify.
std::expected<std::string, std::string> Config::insert(const ConnectionEntry& entry) const {
    if (has_corvane_) return std::unexpected(text(already_there));
    auto splice = plan_insert(client_, text_, present_, entry);
    if (!splice) return std::unexpected(std::move(splice.error()));
    // Checked before substr, which throws when its start lies beyond the end.
    if (splice->at + splice->removed > text_.size()) return std::unexpected(text(not_saved_message));
    std::string updated = text_.substr(0, splice->at) + splice->inserted + text_.substr(splice->at + splice->removed);
    // Two independent questions: does the result hold exactly this entry, and is the rest equal to
    // what it was. The first alone would miss a damaged neighbour, the second alone a splice that
    // added nothing.
    const bool only_entry = [&] {
        if (!exact_entry(client_, updated, entry)) return false;
        if (client_ == ClientId::claude_code) return claude_only_entry_added(text_, present_, updated);
        const auto before = parse_toml(text_);
        return before && codex_only_entry_added(*before, updated);
    }();
    if (!only_entry) return std::unexpected(text(not_saved_message));
    return updated;
}

// Static and free of parsed state, so install can also use it to judge bytes handed to it during
// the commit.
bool Config::exact_entry(ClientId client, std::string_view bytes, const ConnectionEntry& entry) {
    if (!text::valid_utf8(bytes)) return false;
    return client == ClientId::codex ? codex_exact(bytes, entry) : claude_exact(bytes, entry);
}

std::string_view state_word(RowState state) {
    switch (state) {
        case RowState::ready: return "ready";
        case RowState::configured: return "configured";
        case RowState::unavailable: return "unavailable";
        case RowState::blocked: return "blocked";
    }
    // Reached only by a value outside the enumerators; it reads as the state that offers no
    // action.
    return "blocked";
}

// Starts as blocked, so an early return needs to set the detail alone. The path is filled in
// before the file is opened, and a row blocked by an unreadable file still shows which file it is.
ConnectionRow row(const agents::shellenv::ShellEnv& env, ClientId client) {
    ConnectionRow found{.client = client, .state = RowState::blocked, .config_path = std::nullopt, .detail = {}};
    auto path = config_path(env, client);
    if (!path) {
        found.detail = std::move(path.error());
        return found;
    }
    found.config_path = text::lossy_utf8(path->native());
    auto target = platform::Target::prepare(*path, platform::CreateFolders::no);
    if (!target) {
        found.detail = std::move(target.error());
        return found;
    }
    // A view into bytes that target owns; target has to stay alive until parse has made its copy.
    std::optional<std::string_view> current;
    if (target->current()) current = target->current()->bytes;
    auto config = Config::parse(client, current);
    if (!config) {
        found.detail = std::move(config.error());
        return found;
    }
    // The entry is looked at before the program: a tool that is already configured stays so even
    // when it is not on the PATH.
    if (config->has_corvane()) {
        found.state = RowState::configured;
        found.detail = "The user configuration contains Corvane. This does not confirm a live connection.";
    } else if (!agents::shellenv::which_in(env.path_string(), program(client))) {
        found.state = RowState::unavailable;
        found.detail = "The tool was not found on the login-shell PATH. Use the manual setup instructions.";
    } else {
        found.state = RowState::ready;
        found.detail = "Ready to add Corvane to the user configuration. Restart the tool afterwards.";
    }
    // Added to whichever state was found above, including ready and unavailable.
    if (config->project_has_corvane())
        found.detail += " A saved Claude project configuration also contains Corvane and may override this user "
                        "configuration.";
    return found;
}

}  // namespace corvane::mcp_connections
