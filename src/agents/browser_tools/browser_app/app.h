/*
 * Declares the two adapters through which the browser tools reach the program, and the functions
 * that register and end their shared state. init gives the tools' state one AppEnv to keep, while
 * an AppViews is cheap to build around the App wherever views are needed. Both hold a plain
 * reference to the App, so it must outlive them. Calls that can fail answer with a std::expected
 * whose error is a message text.
 */
#pragma once

// The browser tools' bindings to this program: AppEnv reaches the session
// journal and facts, the sign-in and the platform; AppViews reaches the
// browser-view host and the page driver. The broker ends browser use
// through end and end_all before anything else its revoke does.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/browser_tools/browser_driver/driver.h"
#include "agents/browser_tools/env.h"

namespace corvane::framework {
// Named only, as this header uses these types by reference or pointer; code that touches their
// members needs the full headers.
class App;
}
namespace corvane::rt {
class Clock;
}
namespace corvane::durable {
class FileOps;
}
namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents::browser_app {

// Used where a call needs the view host and none is registered.
inline constexpr std::string_view not_ready = "the browser view is not ready";
// For navigate this means the label has no view; eval and snapshot also give it when there is no
// host.
inline constexpr std::string_view browser_closed = "the browser was closed";
// Given for a session id of the wrong form, before any view is created.
inline constexpr std::string_view unknown_session = "unknown session";
inline constexpr std::string_view open_main_window = "Open My Corvane's main window first.";

// Keeps nothing between calls except the App reference, so its answers follow the program's
// current state.
class AppEnv final : public browser_tools::ToolsEnv {
public:
    explicit AppEnv(framework::App& app) : app_{app} {}
    void journal(std::string_view sid, nlohmann::ordered_json value) override;
    [[nodiscard]] std::optional<browser_tools::SessionFacts> session(std::string_view sid) override;
    [[nodiscard]] std::string origin() override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<browser_tools::MockupSite>, std::string>>
    mockup_sites(std::uint64_t gid) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> gate_pass(std::uint64_t site,
                                                                                         std::string host,
                                                                                         std::string next) override;

private:
    framework::App& app_;
};

// A label is the only handle callers hold. Each call finds the view again, so a view closed in
// between gives a plain answer, not a stale pointer.
class AppViews final : public browser_tools::ViewHost {
public:
    // The driver must not be null: eval and snapshot use it unchecked. The default refuses both.
    explicit AppViews(framework::App& app,
                      std::unique_ptr<browser_driver::BrowserDriver> driver =
                          std::make_unique<browser_driver::UnsupportedDriver>())
        : app_{app}, driver_{std::move(driver)} {}

    // On success returns the new view's label, which the other methods take.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> agent(std::string sid,
                                                                                       std::string script) override;
    [[nodiscard]] bool exists(std::string_view label) override;
    void close(std::string_view label) override;
    void present(std::string_view label) override;
    void set_gate(std::optional<browser_view::Gate> gate) override;
    [[nodiscard]] std::expected<boost::urls::url, std::string> typed(std::string_view text) override;
    [[nodiscard]] std::expected<void, std::string> navigate(std::string_view label,
                                                            const boost::urls::url& url) override;
    void back(std::string_view label) override;
    void forward(std::string_view label) override;
    void reload(std::string_view label) override;
    [[nodiscard]] std::optional<boost::urls::url> current_url(std::string_view label) override;
    [[nodiscard]] std::optional<browser_view::Status> status(std::string_view label) override;
    // The label is taken by value, unlike in the plain methods, because a string_view could
    // outlive its text while the coroutine is suspended.
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> eval(
        std::string label, std::string script, bool driver) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> snapshot(std::string label) override;

private:
    framework::App& app_;
    std::unique_ptr<browser_driver::BrowserDriver> driver_;
};

// Ends one session's browser use, or every session's; nothing when the
// browser tools' state is not registered.
void end(framework::App& app, std::string_view sid);
void end_all(framework::App& app);

// This and mockup_rows work on plain data without an App, so they can be called on their own.
[[nodiscard]] std::string agent_name(const session::SessionSummary& summary);
[[nodiscard]] std::vector<browser_tools::MockupSite> mockup_rows(const nlohmann::ordered_json& reply);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> closed();

// Registers the browser tools' state with the program's AppEnv.
// `clock` and `ops` as NewOptions takes them.
void init(framework::App& app, std::filesystem::path sites_path, rt::Clock* clock, durable::FileOps* ops = nullptr);

}  // namespace corvane::agents::browser_app
