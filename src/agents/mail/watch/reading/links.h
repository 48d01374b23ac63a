#pragma once

// Links of a message to Google documents and Drive files, meeting links of
// events and text, and the rows of linked documents read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::watch {

enum class Kind : std::uint8_t { document, spreadsheet, presentation, file };

[[nodiscard]] std::string_view kind_word(Kind kind);

struct Link {
    std::string id;     // 10 to 128 of ASCII letters, digits, "-" and "_"
    std::string title;  // may be empty
    Kind kind = Kind::document;

    [[nodiscard]] std::string url() const;
    // {"kind", "id", "url", "title"}
    [[nodiscard]] nlohmann::ordered_json json() const;
    friend bool operator==(const Link&, const Link&) = default;
};

// What a document reader tool gave.
struct DocText {
    std::string title;
    std::string text;
    friend bool operator==(const DocText&, const DocText&) = default;
};

// The most links kept of one message, and documents read of them.
inline constexpr std::size_t most_links = 5;
inline constexpr std::size_t most_docs_read = 3;
inline constexpr std::size_t most_anchors = 500;

// The leading run of id characters when it has 10 to 128 of them.
[[nodiscard]] std::optional<std::string> file_id(std::string_view text);
// Document and file links in `text`, in order of position.
[[nodiscard]] std::vector<std::pair<Kind, std::string>> files_in(std::string_view text);
// (address, text) of at most 500 anchors with an address.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> anchors(std::string_view html);
// At most 5 links, anchors of `html` first, merged by id.
[[nodiscard]] std::vector<Link> find_links(std::optional<std::string_view> html, std::string_view text);
// A JSON string that is an HTTPS link of 8 to 600 bytes without whitespace
// or controls.
[[nodiscard]] std::optional<std::string> https_link(const nlohmann::ordered_json* value);
[[nodiscard]] std::optional<std::string> meeting_link_in(std::string_view text);
// The join link of a calendar event.
[[nodiscard]] std::optional<std::string> join_of(const nlohmann::ordered_json& event);
// The first 3 links that are not plain Drive files.
[[nodiscard]] std::vector<const Link*> docs_to_read(const std::vector<Link>& links);
[[nodiscard]] DocText doc_text(std::string_view reply);
// "no_access", "not_found", "not_supported", "needs_sign_in" or "call_failed".
[[nodiscard]] std::string_view doc_word(std::string_view error);
// The row of a linked document after its read: the text read, or the
// failure word.
[[nodiscard]] nlohmann::ordered_json doc_row(const Link& link, const std::expected<DocText, std::string>& read);

}  // namespace corvane::agents::watch
