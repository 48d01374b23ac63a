#pragma once

// Encoded words of headers, HTML character references and HTML bodies as
// plain text. What cannot be decoded stays as written.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::watch {

[[nodiscard]] std::string decode_words(std::string_view value);
// One encoded word's fields: character set, encoding letter and text.
[[nodiscard]] std::optional<std::string> encoded_word(std::string_view charset, std::string_view encoding,
                                                      std::string_view text);
[[nodiscard]] std::string decode_entities(std::string_view text);
// Plain lines joined by LF, paragraphs apart by one empty line.
[[nodiscard]] std::string html_text(std::string_view html);

}  // namespace corvane::agents::watch
