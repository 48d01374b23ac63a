#pragma once

// The compact rows of one Gmail message that the watch keeps, pages and
// sorts: every value one line and capped.

#include <map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::watch {

// Header facts the body reader finds while it reads a message.
struct Heads {
    std::string cc;     // the Cc header text as collected
    bool list = false;  // the headers of a mailing list are there
    friend bool operator==(const Heads&, const Heads&) = default;
};

// What one body read gives, by message id.
struct Bodies {
    std::map<std::string, std::string> texts;
    std::map<std::string, Heads> heads;
};

// The rows of one sort request, and the bodies among them.
inline constexpr std::size_t most_sort_rows = 25;
inline constexpr std::size_t most_sort_bodies = 5;
inline constexpr std::size_t most_sort_body_chars = 4'000;

enum class Snippet : bool { without, with };

// Nothing unless the object's "id" is the string `id`.
[[nodiscard]] std::optional<nlohmann::ordered_json> message_row(const nlohmann::ordered_json& message,
                                                                std::string_view id, Snippet snippet);
// The message row with its snippet and at most 20 recipients in `to`.
[[nodiscard]] std::optional<nlohmann::ordered_json> held_row(const nlohmann::ordered_json& message,
                                                             std::string_view id);
[[nodiscard]] nlohmann::ordered_json triage_header(const nlohmann::ordered_json& held);
[[nodiscard]] nlohmann::ordered_json model_row(const nlohmann::ordered_json& held);
[[nodiscard]] nlohmann::ordered_json sort_row(const nlohmann::ordered_json& held, std::optional<std::string_view> body);
// Copies of the rows, in order, with `cc` and a true `list` of their heads.
[[nodiscard]] std::vector<nlohmann::ordered_json> with_heads(const std::vector<nlohmann::ordered_json>& rows,
                                                const std::map<std::string, Heads>& heads);
// The sort request: the first 25 rows, the first 5 of them that have a body
// carrying it.
[[nodiscard]] nlohmann::ordered_json sort_body(std::string_view machine_uid, std::string_view account,
                                               const std::vector<nlohmann::ordered_json>& rows,
                                               const std::map<std::string, std::string>& texts);

}  // namespace corvane::agents::watch
