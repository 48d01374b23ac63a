#pragma once

// The sign-in state of the process: the API origin, the HTTP client of the
// sign-in, the current session, and the commit fence under which the rest of
// the program commits what it did for the signed-in person.
//
// Threads: every method may be called from any thread. The session mutex is
// held only to copy or compare; nothing is called while it is held. Lock
// order: the commit lock, then the session mutex, then whatever a fenced
// action takes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/stored.h"
#include "auth/system_browser.h"
#include "net/http_client.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/runtime.h"

namespace corvane::framework {
class App;
}

namespace corvane::auth {

struct Session {
    std::string token{};  // a secret: never logged
    nlohmann::ordered_json user{};  // as the platform gave it
};

// The sign-in a caller acts under; a plain value to copy freely.
struct AuthContext {
    std::optional<std::uint64_t> user_id{};
    std::string api_base{};
    std::string token{};
    std::uint64_t generation = 0;
};

enum class ContextError { signed_out };
[[nodiscard]] std::string_view to_message(ContextError error);

enum class FenceRefusal { busy, sign_in_changed };
[[nodiscard]] std::string_view to_message(FenceRefusal refusal);

// The neighbours a sign-in change tells, in the order they are called. An
// empty entry is a neighbour not connected yet; setup connects each one.
struct SignInHooks {
    std::function<void(bool signed_in)> github{};  // headless GitHub connection
    std::function<void(bool signed_in)> clone{};   // headless repository copies
    std::function<void()> close_browser_views{};
    std::function<void()> close_popouts{};
    std::function<void()> assistant_signed_out{};
    std::function<void()> notify_signed_out{};  // removes the taskbar badge
    std::function<void(bool signed_in)> machine{};
    std::function<void(bool signed_in)> realtime{};
    std::function<void(bool signed_in)> agents{};
    // After a refused refresh: a headless computer starts a device-code
    // sign-in at once.
    std::function<void()> headless_sign_in{};
};

using EventSink = std::function<void(std::string event, nlohmann::ordered_json payload)>;
using BrowserOpener = std::function<std::expected<void, BrowserError>(std::string_view url)>;

struct AuthDeps {
    // Runs refreshes' HTTP calls and the refresh schedule; null runs no
    // schedule and sends nothing.
    rt::Runtime* runtime = nullptr;
    // Times the refresh schedule; null is the computer's clock.
    rt::Clock* clock = nullptr;
    // The client of the sign-in; build it with sign_in_client().
    std::optional<net::HttpClient> client{};
    // Receives "auth:changed"; see emit_to_pages().
    EventSink events{};
    // Where the stored sign-in lives.
    StoreChoice store = store_from_flags;
    // Opens the sign-in page; empty is the person's default browser.
    BrowserOpener open_browser{};
};

// The sign-in's HTTP client: the program's user agent.
[[nodiscard]] std::expected<net::HttpClient, net::HttpError> sign_in_client(rt::Runtime& runtime);
// Events to every window of `app`, which outlives the state.
[[nodiscard]] EventSink emit_to_pages(framework::App& app);

// Every request of the sign-in is bounded by this, in total.
inline constexpr std::chrono::seconds request_timeout{30};
// The wait of with_context; callers of fenced pass it too.
inline constexpr std::chrono::seconds fence_wait{10};
// How long a begun browser sign-in waits for its link.
inline constexpr std::chrono::minutes sign_in_link_window{10};

namespace detail {
// Above zero while this thread runs a fenced action and so holds the commit lock.
int& fence_depth();
}  // namespace detail

class AuthState {
public:
    // No session, both counters 0.
    AuthState(std::string api_base, AuthDeps deps);
    // Without runtime, client or event sink: a sign-in change only updates
    // the session and calls the hooks.
    explicit AuthState(std::string api_base);
    ~AuthState();
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    // The platform's http(s) origin, fixed for the run.
    [[nodiscard]] const std::string& api_base() const { return api_base_; }

    [[nodiscard]] std::optional<std::string> current_token() const;
    [[nodiscard]] std::optional<Session> current_session() const;
    [[nodiscard]] std::expected<AuthContext, ContextError> context() const;
    // True while `context` describes the current sign-in; the user id is not compared.
    [[nodiscard]] bool still_current(const AuthContext& context) const;
    [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
    [[nodiscard]] std::uint64_t schedule_epoch() const { return schedule_epoch_.load(); }

    // Runs `action` under the commit lock while `context` is current;
    // answers its result, or a refusal in its error type. Blocks the calling
    // thread for at most `wait`, so never call it on a runtime worker. On a
    // thread already inside a fenced action it runs at once under that lock.
    // `E` is constructible from FenceRefusal, or from the refusal's text.
    template <typename F>
    auto fenced(const AuthContext& context, std::chrono::nanoseconds wait, F&& action) -> std::invoke_result_t<F&>;
    template <typename F>
    auto with_context(const AuthContext& context, F&& action) -> std::invoke_result_t<F&> {
        return fenced(context, fence_wait, std::forward<F>(action));
    }

    // The awaited form, for tasks: the task waits for the same lock in the
    // same queue as `fenced`'s callers, suspended and holding no thread, for
    // at most `wait`; `action` then runs on `runtime`'s blocking pool, where
    // nested `fenced` calls run at once. Refuses as `fenced` does. `action`
    // and what it refers to outlive the wait.
    template <typename F>
    auto fenced_async(rt::Runtime& runtime, AuthContext context, std::chrono::nanoseconds wait, F action)
        -> boost::asio::awaitable<std::invoke_result_t<F&>>;
    template <typename F>
    auto with_context_async(rt::Runtime& runtime, AuthContext context, F action)
        -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        return fenced_async(runtime, std::move(context), fence_wait, std::move(action));
    }

    // Neighbours of a sign-in change; set at setup. Copies are taken per
    // use, so replacing them never races a change in progress.
    void set_hooks(SignInHooks hooks);
    [[nodiscard]] SignInHooks hooks() const;

    // The run's copy of the stored sign-in.
    [[nodiscard]] CredsCache& creds() { return creds_; }

    [[nodiscard]] rt::Runtime* runtime() const { return runtime_; }
    [[nodiscard]] std::expected<void, BrowserError> open_browser(std::string_view url) const;
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }
    [[nodiscard]] const net::HttpClient* client() const { return client_ ? &*client_ : nullptr; }
    // One refresh at a time; the sign-out holds it too.
    [[nodiscard]] rt::AsyncMutex& refresh_lock() { return refresh_lock_; }
    // Moves on at every sign-out, announced or done; a refresh that sees it
    // move while its request was out keeps nothing.
    [[nodiscard]] std::uint64_t sign_out_epoch() const { return sign_out_epoch_.load(); }
    void note_sign_out_intent() { ++sign_out_epoch_; }

    // A browser sign-in begun by this run. Sign-in links are exchanged only
    // while one is pending and at most 10 minutes old: any other link could
    // sign this computer into someone else's account. Times are the state's
    // monotonic clock.
    void note_sign_in_begun();
    [[nodiscard]] bool sign_in_link_expected() const;
    void end_pending_sign_in();

    // The sign-in page throttle. Answers false, changing nothing, when the
    // page was opened fewer than `throttle` whole seconds before `now`;
    // otherwise notes `now` as the opening and answers true.
    [[nodiscard]] bool claim_page_opening(std::chrono::steady_clock::time_point now, std::chrono::seconds throttle);
    // Forgets the opening noted at `at`, unless a later one took its place.
    void forget_page_opening(std::chrono::steady_clock::time_point at);

    // Parts of a sign-in change; only set_session calls them.
    void emit_event(std::string event, nlohmann::ordered_json payload) const;
    [[nodiscard]] std::uint64_t advance_schedule_epoch() { return ++schedule_epoch_; }

private:
    template <typename Result>
    static Result refuse(FenceRefusal refusal);
    // The commit lock within `wait`, blocking the caller; empty when busy.
    [[nodiscard]] std::optional<rt::AsyncMutex::Guard> lock_commit(std::chrono::nanoseconds wait);
    // Takes the commit lock within `wait` and runs `job` on the blocking
    // pool while `context` is current; the refusal when it did not run.
    [[nodiscard]] boost::asio::awaitable<std::optional<FenceRefusal>> run_fenced(
        rt::Runtime& runtime, AuthContext context, std::chrono::nanoseconds wait, std::move_only_function<void()> job);

    friend void set_session(AuthState& state, std::optional<Session> session);
    friend bool set_session_unless_signed_out(AuthState& state, Session session, std::uint64_t sign_out_epoch);
    friend boost::asio::awaitable<void> set_session_async(AuthState& state, std::optional<Session> session);
    friend boost::asio::awaitable<bool> set_session_unless_signed_out_async(AuthState& state, Session session,
                                                                            std::uint64_t sign_out_epoch);
    enum class Replace { always, unless_signed_out };
    bool replace_session(std::optional<Session> session, Replace replace, std::uint64_t sign_out_epoch);
    [[nodiscard]] boost::asio::awaitable<bool> replace_session_async(std::optional<Session> session, Replace replace,
                                                                     std::uint64_t sign_out_epoch);
    // With the commit lock held, or inside a fenced action.
    bool replace_held(std::optional<Session> session, Replace replace, std::uint64_t sign_out_epoch);

    const std::string api_base_;
    rt::Runtime* const runtime_;
    std::unique_ptr<rt::SystemClock> own_clock_;
    rt::Clock* const clock_;
    const std::optional<net::HttpClient> client_;
    const EventSink events_;
    const BrowserOpener open_browser_;

    mutable std::mutex session_mutex_;
    std::optional<Session> session_;             // guarded by session_mutex_
    std::atomic<std::uint64_t> generation_{0};   // changed under session_mutex_
    std::atomic<std::uint64_t> schedule_epoch_{0};
    std::atomic<std::uint64_t> sign_out_epoch_{0};
    rt::AsyncMutex commit_lock_;                 // guards no data: the one committer
    rt::AsyncMutex refresh_lock_;

    mutable std::mutex pending_mutex_;
    std::optional<std::chrono::steady_clock::time_point> sign_in_begun_;  // guarded by pending_mutex_
    std::mutex page_opened_mutex_;
    std::optional<std::chrono::steady_clock::time_point> page_opened_;  // guarded by page_opened_mutex_

    mutable std::mutex hooks_mutex_;
    SignInHooks hooks_;  // guarded by hooks_mutex_
    CredsCache creds_;
};

// Replaces the session, bumps the generation and tells the rest of the
// program, in a fixed order. Waits for a commit in progress unless this
// thread is inside one. The hooks run on the calling thread, after every
// lock is released.
void set_session(AuthState& state, std::optional<Session> session);
void set_session(framework::App& app, std::optional<Session> session);
// The same change, made only while no sign-out came after `sign_out_epoch`
// was read; answers whether it was made.
bool set_session_unless_signed_out(AuthState& state, Session session, std::uint64_t sign_out_epoch);
// The awaited forms, for tasks: the wait for a commit in progress suspends
// the task instead of blocking its thread; the hooks run where it resumes.
[[nodiscard]] boost::asio::awaitable<void> set_session_async(AuthState& state, std::optional<Session> session);
[[nodiscard]] boost::asio::awaitable<bool> set_session_unless_signed_out_async(AuthState& state, Session session,
                                                                               std::uint64_t sign_out_epoch);

// Keeps a sign-in package from the platform: stores its refresh credentials,
// then signs in. The error is the sentence for the person; on failure
// nothing changed. May block on the store.
[[nodiscard]] std::expected<void, std::string> keep_token_package(AuthState& state, const nlohmann::ordered_json& package);

// The user object for a refreshed session.
[[nodiscard]] nlohmann::ordered_json refreshed_user(const std::optional<Session>& previous, std::string_view token,
                                                    std::string_view stored_email);

// The JSON payload of a JWT, when it has one that decodes.
[[nodiscard]] std::optional<nlohmann::ordered_json> token_payload(std::string_view token);

// The platform's API origin: MY_CORVANE_API_BASE when it is an http(s)
// origin (a warning otherwise), else the origin of MY_CORVANE_URL, else the
// built-in one. Never fails.
[[nodiscard]] std::string api_base_from_env();

template <typename Result>
Result AuthState::refuse(FenceRefusal refusal) {
    using Error = typename Result::error_type;
    if constexpr (std::is_constructible_v<Error, FenceRefusal>)
        return std::unexpected(Error{refusal});
    else
        return std::unexpected(Error{std::string{to_message(refusal)}});
}

template <typename F>
auto AuthState::fenced(const AuthContext& context, std::chrono::nanoseconds wait, F&& action)
    -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    int& depth = detail::fence_depth();
    if (depth > 0) {
        if (!still_current(context)) return refuse<Result>(FenceRefusal::sign_in_changed);
        return action();
    }
    const auto lock = lock_commit(wait);
    if (!lock) return refuse<Result>(FenceRefusal::busy);
    if (!still_current(context)) return refuse<Result>(FenceRefusal::sign_in_changed);
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth{d} { ++depth; }
        ~DepthGuard() { --depth; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
    } raised{depth};
    return action();
}

template <typename F>
auto AuthState::fenced_async(rt::Runtime& runtime, AuthContext context, std::chrono::nanoseconds wait, F action)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    std::optional<Result> result;
    // Named: GCC 12 destroys a temporary argument of an awaited call twice.
    std::move_only_function<void()> job = [&result, &action] { result.emplace(action()); };
    const auto refused = co_await run_fenced(runtime, std::move(context), wait, std::move(job));
    if (refused) co_return refuse<Result>(*refused);
    co_return std::move(*result);
}

}  // namespace corvane::auth
