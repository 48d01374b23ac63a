#pragma once

// The page driver that runs scripts in a browser view's page and takes its
// picture, the only driver this platform has, and the page scripts the
// browser tools run: each builder gives a complete script text and runs
// nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace corvane::browser_view {
class BrowserView;
}

namespace corvane::agents::browser_driver {

class BrowserDriver {
public:
    virtual ~BrowserDriver() = default;
    // The JSON value the script's JSON text denotes, or a failure sentence.
    // `driver` is set for the page scripts below and cleared for the
    // console read.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> eval(
        const browser_view::BrowserView& view, std::string script, bool driver) = 0;
    // PNG bytes of what the view shows, or a failure sentence.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> snapshot(
        const browser_view::BrowserView& view) = 0;
};

inline constexpr std::string_view unsupported = "The panel browser's tools run in the Mac app for now.";

// Fails every script and picture at once with `unsupported`.
class UnsupportedDriver final : public BrowserDriver {
public:
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> eval(
        const browser_view::BrowserView& view, std::string script, bool driver) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> snapshot(
        const browser_view::BrowserView& view) override;
};

// The element a click or type acts on: a ref from the tree, a CSS
// selector, or a point in the viewport.
struct RefTarget {
    std::string ref;
};
struct SelectorTarget {
    std::string selector;
};
struct PointTarget {
    double x = 0;
    double y = 0;
};
using Target = std::variant<RefTarget, SelectorTarget, PointTarget>;

inline constexpr std::size_t text_limit = 60'000;
inline constexpr std::size_t tree_rows = 400;
inline constexpr std::size_t tree_depth = 60;
inline constexpr std::size_t png_limit = 1'536'000;  // bytes

[[nodiscard]] std::string click(const Target& target);
[[nodiscard]] std::string resolve(const Target& target);
// `limit` becomes 1 when 0 and at most `text_limit`.
[[nodiscard]] std::string read_text(std::uint64_t limit);
[[nodiscard]] std::string read_tree();
[[nodiscard]] std::string type_text(const Target& target, std::string_view text, bool clear, bool submit,
                                    bool secret_ok);

// The initialization script of each agent view: keeps the page's console
// errors and warnings under the page global Symbol.for("redezidid.console").
[[nodiscard]] std::string_view console_capture();
// The bare expression that reads (and empties) that record.
[[nodiscard]] std::string_view console_read();

// None when the picture is within `png_limit`; the refusal sentence else.
[[nodiscard]] std::optional<std::string> check_png(std::string_view png);

}  // namespace corvane::agents::browser_driver
