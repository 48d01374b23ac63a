#pragma once

// The bodies of the five commands with which a page drives its person view
// (`panel-browser` from `main`, `assistant-browser` from `assistant`).
// `caller` is the calling window's label as the framework gives it. Run on
// the runtime; on this platform no view ever exists, so status answers null
// and open, navigate and `clear` end in the creation refusal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser_view/registry.h"
#include "framework/app.h"
#include "json/reader.h"

namespace corvane::browser_view {

inline constexpr std::string_view not_ready = "the browser view is not ready";
inline constexpr std::string_view superseded = "a later browser command superseded this open";
inline constexpr std::string_view unknown_action = "unknown browser action";

// An object with x, y, width and height (other members ignored), or an
// array of those four numbers; errors name "struct PageRect".
[[nodiscard]] std::expected<PageRect, json::Error> read_page_rect(const json::Value& value);

using Outcome = std::expected<nlohmann::ordered_json, std::string>;

// `zoom` is the text-size zoom at the time of the call.
[[nodiscard]] Outcome status(framework::App& app, const std::string& caller);
[[nodiscard]] boost::asio::awaitable<Outcome> open(framework::App& app, std::string caller, PageRect rect,
                                                   std::optional<std::uint64_t> seq, double zoom);
[[nodiscard]] Outcome bounds(framework::App& app, const std::string& caller, PageRect rect,
                             std::optional<std::uint64_t> seq, double zoom);
[[nodiscard]] boost::asio::awaitable<Outcome> navigate(framework::App& app, std::string caller, std::string url);
[[nodiscard]] boost::asio::awaitable<Outcome> control(framework::App& app, std::string caller, std::string action,
                                                      std::optional<std::uint64_t> seq);

}  // namespace corvane::browser_view
