#pragma once

// Links of the program's own scheme: the sign-in hand-off
// corvane://auth?code=… that ends a browser sign-in. A link arrives as a
// launch argument (the first launch's own, or a later launch's handed over
// through the single-instance name); codes wait in the callback inbox for the
// one hand-off task, which exchanges them with the platform.
//
// A code is exchanged only while a browser sign-in begun by this run is
// pending (auth::AuthState::sign_in_link_expected): a link from anywhere else
// could sign this computer into someone else's account.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/notify.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
class AuthState;
}
namespace corvane::notify {
struct Launch;
}

namespace corvane::deep_links {

inline constexpr std::string_view scheme = "corvane";
inline constexpr std::string_view auth_host = "auth";
inline constexpr std::string_view code_key = "code";
inline constexpr std::size_t longest_code = 4'096;
inline constexpr std::size_t longest_query = 12'293;
// Codes waiting for the hand-off task, and digests remembered for repeats.
inline constexpr std::size_t inbox_capacity = 8;
inline constexpr std::size_t remembered_limit = 64;
inline constexpr std::chrono::seconds repeat_window{300};

enum class LinkKind {
    code,       // a well-formed sign-in hand-off link
    other,      // our scheme, another host or none
    malformed,  // host "auth" breaking the sign-in grammar
    foreign,    // another scheme
};

struct Link {
    LinkKind kind = LinkKind::foreign;
    std::string code{};  // the decoded code, only for LinkKind::code
    friend bool operator==(const Link&, const Link&) = default;
};

// Classifies one address; none when it is not an absolute URL at all.
// Pure; any thread.
[[nodiscard]] std::optional<Link> callback(std::string_view url);

// Codes waiting for the hand-off task and the digests of codes queued in the
// last 300 s, so a link the browser opens twice is exchanged once. The codes
// themselves are never remembered. Thread-safe; offer() never waits.
class CallbackInbox {
public:
    enum class Offer { queued, repeat, unavailable };

    // `clock` outlives the inbox; its monotonic time ages the digests.
    // Destroy the inbox only once the task waiting on next() has ended or
    // the runtime has stopped.
    explicit CallbackInbox(rt::Clock& clock);
    CallbackInbox(const CallbackInbox&) = delete;
    CallbackInbox& operator=(const CallbackInbox&) = delete;

    // Queues `code` unless it is a repeat. A full or closed inbox refuses it
    // and remembers nothing, so the same code is taken again later.
    [[nodiscard]] Offer offer(std::string code);
    // The next code, oldest first; none once closed and drained.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> next();
    void close();

private:
    struct Seen {
        std::string digest;  // SHA-256 of the code
        std::chrono::steady_clock::time_point at;
    };

    rt::Clock& clock_;
    std::mutex mutex_;
    std::deque<std::string> codes_;  // guarded by mutex_
    std::deque<Seen> recent_;        // guarded by mutex_, oldest first
    bool closed_ = false;            // guarded by mutex_
    rt::Notify arrived_;
};

enum class Forward { no, yes };

// Acts on `urls` in order: codes go to the inbox while a sign-in is pending;
// malformed, unexpected and refused ones are logged. Answers whether any link
// of the scheme was among them (the main window then comes forward). Never
// blocks on the network.
[[nodiscard]] Forward take_links(CallbackInbox& inbox, const auth::AuthState& auth,
                                 std::span<const std::string> urls);

// take_links on the registered inbox and sign-in state, then focus_main when
// it says so. GUI thread.
void dispatch(framework::App& app, std::span<const std::string> urls);

// A launch's arguments (program name first): every later argument that is an
// absolute URL goes to dispatch. GUI thread.
void take_launch_arguments(framework::App& app, std::span<const std::string> arguments);

// Whether a later launch came from a notification click. Notification clicks
// arrive through the notification service, never as links: always false.
[[nodiscard]] bool is_toast_launch(std::span<const std::string> arguments);

// Where a clicked notification leads: its route and whether it is for the
// assistant. Nobody signed in: neither, the click only brings the program
// forward.
struct ToastTarget {
    std::optional<std::string> route{};
    bool assistant = false;
    friend bool operator==(const ToastTarget&, const ToastTarget&) = default;
};
[[nodiscard]] ToastTarget toast_target(const std::optional<notify::Launch>& launch, bool signed_in);

// A notification launch: takes the launch with this id from the registered
// notify::NotifyState, logs it and activates its target. GUI thread.
void dispatch(framework::App& app, std::string_view notification_id);

// Shows, unminimises and focuses the main window when it exists. GUI thread.
void focus_main(framework::App& app);

enum class ExchangeFailure {
    not_expected,   // no sign-in of this run waits for a link
    no_client,
    transport,
    not_json,
    refused,        // HTTP status outside 2xx, or "status": false
    package,        // the package could not be kept
};

struct ExchangeError {
    ExchangeFailure failure{};
    std::string detail{};  // for the tests; never logged, it may quote the platform
};

// Exchanges `code` for a sign-in under the sign-in state's refresh lock:
// POST {"code": …} to the API origin + "/api/auth/exchange", then keeps the
// reply's package. A success ends the pending sign-in; a failure changes
// nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ExchangeError>> exchange(auth::AuthState& auth,
                                                                                   std::string code);

// The hand-off task: exchanges the inbox's codes one at a time until the
// inbox is closed. Both outlive the task.
[[nodiscard]] boost::asio::awaitable<void> hand_off(CallbackInbox& inbox, auth::AuthState& auth);

// Registers the CallbackInbox, starts the hand-off task and takes the links
// among this process's own launch arguments. Once, at the end of setup, after
// auth::AuthState and rt::Runtime are registered. GUI thread.
void install(framework::App& app);

}  // namespace corvane::deep_links
