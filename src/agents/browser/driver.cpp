/*
 * Answers both browser operations with the same `unsupported` error, without looking at the view
 * or running the script. As coroutines they deliver it when awaited, not when called.
 */
#include "agents/browser/driver.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::browser_driver {

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> UnsupportedDriver::eval(
    const browser_view::BrowserView& view, std::string script, bool driver) {
    // The casts only mark the parameters as deliberately unused.
    static_cast<void>(view);
    static_cast<void>(script);
    static_cast<void>(driver);
    co_return std::unexpected(std::string{unsupported});
}

boost::asio::awaitable<std::expected<std::string, std::string>> UnsupportedDriver::snapshot(
    const browser_view::BrowserView& view) {
    static_cast<void>(view);
    co_return std::unexpected(std::string{unsupported});
}

}  // namespace corvane::agents::browser_driver
