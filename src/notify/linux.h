#pragma once

// The freedesktop notification service on the session bus: posting banners,
// the routes of posted banners, the click listener, the presence check,
// GNOME's notification settings (through gsettings) and GNOME's settings page.
//
// One Service per program, owned by NotifyState. It opens its own session-bus
// connection on first use and keeps it until the bus closes it (a restarted
// session bus), when the next use opens a new one; a failed attempt leaves it
// closed so the next use tries again.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {
class Runtime;
}

namespace corvane::notify::linux {

inline constexpr std::size_t routes_bound = 64;

struct ServiceOptions {
    std::string gsettings = "gsettings";  // found on the search path
    std::string control_center = "gnome-control-center";
};

struct ConnectionError {
    std::string detail;  // the D-Bus client's text
};

struct PostError {
    enum class Step { session_bus, notify, reply };
    Step step;
    std::string detail;
};
[[nodiscard]] std::string to_message(const PostError& error);

struct NoService {};
[[nodiscard]] std::string_view to_message(NoService);

struct SettingsError {
    std::string detail;
};
[[nodiscard]] std::string to_message(const SettingsError& error);

struct OpenSettingsError {
    std::string detail;
};
[[nodiscard]] std::string to_message(const OpenSettingsError& error);

// (this application's notifications enabled, GNOME shows banners); each
// empty when unknown.
struct Settings {
    std::optional<bool> app_enabled;
    std::optional<bool> banners_shown;
};

// Remembered routes of posted banners, the oldest forgotten past the bound.
class Routes {
public:
    void remember(std::uint32_t id, std::optional<std::string> route);
    // Removes and answers the entry; nothing when never remembered, evicted
    // or taken already.
    [[nodiscard]] std::optional<std::optional<std::string>> take(std::uint32_t id);

private:
    std::mutex mutex_;
    std::deque<std::uint32_t> order_;                             // guarded by mutex_
    std::map<std::uint32_t, std::optional<std::string>> routes_;  // guarded by mutex_
};

using PostedHandler = std::function<void(std::expected<std::uint32_t, PostError>)>;
// A "default" action on one of this program's banners, with its route.
using ClickHandler = std::function<void(std::optional<std::string> route)>;

class Service {
public:
    Service(rt::Runtime& runtime, ServiceOptions options, PostedHandler on_posted, ClickHandler on_click);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts one banner in the background; the outcome goes to on_posted.
    void post(std::string summary, std::optional<std::string> body, std::optional<std::string> route);
    // Starts the click listener once; it is not restarted when it fails, but
    // it follows the connection to a restarted session bus.
    void install_listener();
    [[nodiscard]] boost::asio::awaitable<std::expected<void, NoService>> available();
    [[nodiscard]] boost::asio::awaitable<std::expected<Settings, SettingsError>> settings();
    // Blocking: runs gsettings once and reads a boolean from its output.
    [[nodiscard]] std::optional<bool> gsettings_bool(const std::vector<std::string>& arguments) const;
    // Starts GNOME's notification settings and leaves it running.
    [[nodiscard]] std::expected<void, OpenSettingsError> open_settings() const;
    // Blocking: the shared connection, opened on first use and again after
    // the bus closed it. Callers that arrive during an attempt wait for it.
    [[nodiscard]] std::expected<void, ConnectionError> connect();

    [[nodiscard]] Routes& routes();
    // Whether the click listener is reading signals.
    [[nodiscard]] bool is_listening() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::notify::linux
