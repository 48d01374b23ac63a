#pragma once

// The page driver: runs page scripts in a browser view and takes its
// picture. This platform's only driver refuses both.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::browser_view {
class BrowserView;
}

namespace corvane::agents::browser_driver {

inline constexpr std::string_view unsupported = "The panel browser's tools run in the Mac app for now.";

class BrowserDriver {
public:
    virtual ~BrowserDriver() = default;
    // `driver` is set for the page scripts and cleared for the console read.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> eval(
        const browser_view::BrowserView& view, std::string script, bool driver) = 0;
    // PNG bytes.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> snapshot(
        const browser_view::BrowserView& view) = 0;
};

class UnsupportedDriver final : public BrowserDriver {
public:
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> eval(
        const browser_view::BrowserView& view, std::string script, bool driver) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> snapshot(
        const browser_view::BrowserView& view) override;
};

}  // namespace corvane::agents::browser_driver
