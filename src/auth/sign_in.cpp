/*
 * Starts a browser sign-in, accepts a device sign-in and brings the stored session back at
 * start-up. begin_sign_in tries the current token, then the stored credentials through refresh(),
 * and opens the page last. restore makes one attempt and hands a failure to retry_restore, which
 * tries again with growing waits until a session exists or the stored credentials are gone.
 * begin_sign_in and retry_restore tell a refusal from a passing failure by whether the credentials
 * are still stored.
 */
#include "auth/sign_in.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "auth/refresh.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/oneshot.h"
#include "rt/spawn.h"
#include "rt/thread_name.h"
#include "rt/timeout.h"

namespace corvane::auth {

namespace {

constexpr std::string_view log_target = "corvane::auth";

constexpr std::chrono::seconds launch_env_wait{2};

std::string offline_message(const AuthState& state, const RefreshError& error) {
    return fmt::format("offline: could not reach {} ({})", state.api_base(), to_message(error));
}

// Opens the page unless it was opened less than five whole seconds ago.
std::expected<void, std::string> open_sign_in_page(AuthState& state) {
    // One reading of the clock serves as the claim and as its key, so a failed opening withdraws
    // only its own claim. A request 4.9 s after a page opened is answered as a success without a
    // second page.
    const auto now = state.clock().monotonic_now();
    if (!state.claim_page_opening(now, page_throttle)) return {};
    if (auto done = state.open_browser(sign_in_page(state.api_base())); !done) {
        // The next request may try again at once instead of being throttled
        // behind a page that never opened.
        state.forget_page_opening(now);
        return std::unexpected(std::string{to_message(done.error())});
    }
    // Noted only once the page is open, because this starts the time in which a sign-in link is
    // expected.
    state.note_sign_in_begun();
    return {};
}

// Owned by the idle source: GLib calls free_launch_job once the source is removed, so neither the
// callback nor browser_launch_env deletes it.
struct LaunchJob {
    rt::OneshotSender<LaunchEnv> reply;
};

// Runs on the main loop. Without a display or a handler for https the answer is sent empty, so the
// waiting side does not have to sit out its timeout.
gboolean find_launch_env(gpointer data) {
    auto* job = static_cast<LaunchJob*>(data);
    LaunchEnv answer;
    GdkDisplay* display = gdk_display_get_default();
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme("https");
    if (display != nullptr && handler != nullptr) {
        GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
        gdk_app_launch_context_set_timestamp(context, gtk_get_current_event_time());
        if (char* id = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), handler, nullptr)) {
            answer.emplace_back("DESKTOP_STARTUP_ID", id);
            answer.emplace_back("XDG_ACTIVATION_TOKEN", id);
            g_free(id);
        }
        g_object_unref(context);
    }
    if (handler != nullptr) g_object_unref(handler);
    static_cast<void>(job->reply.send(std::move(answer)));  // a caller that gave up wants nothing
    return G_SOURCE_REMOVE;
}

void free_launch_job(gpointer data) { delete static_cast<LaunchJob*>(data); }

}  // namespace

std::string sign_in_page(std::string_view api_base) {
    return std::string{api_base} + "/auth?redirect=%2Fworkspaces%2Fdesktop-auth.html";
}

asio::awaitable<std::expected<void, std::string>> begin_sign_in(AuthState& state, bool fresh) {
    if (!fresh) {
        if (auto token = state.current_token()) {
            // Only the event is repeated; the session, the hooks and the refresh schedule stay as
            // they are.
            state.emit_event("auth:changed", nlohmann::ordered_json(*token));
            co_return std::expected<void, std::string>{};
        }
        auto stored = co_await stored_for_blocking(*state.runtime(), state.creds(), state.api_base());
        if (stored) {
            auto refreshed = co_await refresh(state);
            if (refreshed) co_return std::expected<void, std::string>{};
            // Still stored: the platform could not be reached, and a page
            // would not help. Gone: the platform refused them.
            if (stored_for(state.creds(), state.api_base()))
                co_return std::unexpected(offline_message(state, refreshed.error()));
        }
    }
    // Reached with `fresh`, with nothing stored, or after a failed refresh that left no stored
    // credentials.
    co_return open_sign_in_page(state);
}

asio::awaitable<LaunchEnv> browser_launch_env() {
    auto [sender, receiver] = rt::oneshot<LaunchEnv>();
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, find_launch_env, new LaunchJob{std::move(sender)}, free_launch_job);
    rt::SystemClock clock;
    // Two layers can be empty, the timeout's and the receiver's, and both give no variables. After
    // a timeout the idle job can still run, and its answer is dropped.
    auto answer = co_await rt::timeout(clock, launch_env_wait, receiver.receive());
    if (!answer || !*answer) co_return LaunchEnv{};
    co_return std::move(**answer);
}

// Attempts 0 to 3 give 5, 10, 20 and 40 s; attempt 4 gives 80, cut to 60. The shift is held at 16
// because shifting by the width of the type or more is undefined.
std::chrono::seconds restore_retry_delay(std::uint32_t attempt) {
    const std::uint32_t doublings = std::min<std::uint32_t>(attempt, 16);
    return std::min(std::chrono::seconds{5LL << doublings}, std::chrono::seconds{60});
}

asio::awaitable<std::expected<void, std::string>> accept_device_sign_in(framework::App& app,
                                                                     nlohmann::ordered_json package) {
    auto& state = app.state<AuthState>();
    const rt::AsyncMutex::Guard held = co_await state.refresh_lock().lock();
    // Keeping writes the stored sign-in: blocking work, off the workers.
    auto keep = [&state, &package] { return keep_token_package(state, package); };
    // Without a runtime the store write runs on the calling thread. Otherwise `keep` refers to
    // `package` in this frame, which the await holds in place, lock included, until the write
    // ends.
    if (state.runtime() == nullptr) co_return keep();
    co_return co_await rt::blocking(*state.runtime(), std::move(keep));
}

asio::awaitable<void> restore(AuthState& state, RestoreOptions options) {
    log::info(log_target, "auth: restoring session from keychain…");
    // Shared with a detached thread that sleeps its full time and may outlive this coroutine.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::thread{[answered, wait = options.watch_after] {
        rt::name_this_thread("restore-watch");
        rt::note_blocking("sleep_for");
        std::this_thread::sleep_for(wait);
        if (!answered->load())
            log::warn(log_target,
                      "auth: keychain read still outstanding — the keyring may be locked and asking for its password "
                      "(the prompt can open behind the window); the app stays signed out until it is answered");
    }}.detach();

    auto stored = co_await stored_for_blocking(*state.runtime(), state.creds(), state.api_base());
    if (!stored) {
        answered->store(true);
        log::warn(log_target,
                  "auth: no usable stored session (keychain empty, read denied, or another origin's credentials) — "
                  "waiting for sign-in");
        if (const auto hook = state.hooks().headless_sign_in) hook();
        co_return;
    }
    auto refreshed = co_await refresh(state);
    answered->store(true);
    if (refreshed) {
        log::info(log_target, "auth: session restored from keychain");
        co_return;
    }
    std::string failure = to_message(refreshed.error());
    log::warn(log_target, "auth: startup restore failed: {}", failure);
    co_await retry_restore(state, std::move(failure));
}

asio::awaitable<void> retry_restore(AuthState& state, std::string first_failure) {
    std::uint32_t attempt = 0;
    std::string last_logged = std::move(first_failure);
    for (;;) {
        co_await state.clock().sleep(restore_retry_delay(attempt));
        // Stops at the maximum, since wrapping to 0 would bring the 5 s wait back.
        if (attempt != UINT32_MAX) ++attempt;
        // Someone signed in meanwhile, or the credentials were deleted.
        if (state.current_session()) co_return;
        // Once a refused refresh has deleted the credentials, the loop ends here, one wait later.
        if (!stored_for(state.creds(), state.api_base())) co_return;
        auto refreshed = co_await refresh(state);
        if (refreshed) {
            log::info(log_target, "auth: session restored from keychain after a retry");
            co_return;
        }
        std::string failure = to_message(refreshed.error());
        if (failure != last_logged) {
            log::warn(log_target, "auth: startup restore failed: {}", failure);
            last_logged = std::move(failure);
        }
    }
}

}  // namespace corvane::auth
