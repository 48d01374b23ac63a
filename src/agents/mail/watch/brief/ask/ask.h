#pragma once

// A request for a brief of one mail message, as a machine order asks for it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::brief {

struct Ask {
    std::string account;  // a local account name
    std::string message;  // a Gmail message id
    std::string task;     // "brief", "ask", "no", "call" or "shorter"
    std::string words;    // as given
    std::optional<std::string> prior{};     // "no", "call" and "shorter" only; as given
    std::optional<std::string> question{};  // "ask" only, required; trimmed
    friend bool operator==(const Ask&, const Ask&) = default;
};

// The request of an order's `args`, or "bad_args".
[[nodiscard]] std::expected<Ask, std::string_view> read_args(const nlohmann::ordered_json& args);

}  // namespace corvane::agents::brief
