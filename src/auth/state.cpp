/*
 * Holds the current session, orders changes to it and tells the rest of the program about them.
 * The set_session functions swap the session under the commit lock, then fan_out calls the hooks,
 * emits the event and starts the refresh schedule. run_fenced holds the same lock while an action
 * runs on the committer thread, after checking that the caller's AuthContext still matches, so a
 * session change from elsewhere waits for the action. The commit lock is taken before the session
 * mutex, which covers only short reads and the swap. The remaining functions keep a token package,
 * read a token's payload and choose the API origin.
 */
#include "auth/state.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glib.h>

#include "app/constants/constants.h"
#include "auth/refresh.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "rt/spawn.h"
#include "rt/thread_name.h"
#include "rt/timeout.h"
#include "text/trim.h"
#include "ua/ua.h"
#include "web/origin.h"
#include "web/text.h"

namespace corvane::auth {

namespace {

constexpr std::string_view state_log = "corvane::auth";

// Unset, not UTF-8, or empty after trimming counts as no value.
std::optional<std::string_view> setting(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || g_utf8_validate(raw, -1, nullptr) == FALSE) return std::nullopt;
    const std::string_view value = text::trim(raw);
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> http_origin(std::string_view value) {
    auto origin = web::http_origin(text::trim(value));
    if (!origin) return std::nullopt;
    return origin->serialize();
}


// Above zero while this thread runs a fenced action, whose caller already holds the commit lock.
// Being per thread, it lets only that action's own calls skip the lock.
thread_local int fence_depth_value = 0;

// Zero passes and becomes id 0, while -1, 7.5 and the text "7" give no id. positive_integer is the
// stricter test and refuses zero.
std::optional<std::uint64_t> user_id_of(const nlohmann::ordered_json& user) {
    if (!user.is_object()) return std::nullopt;
    const auto id = user.find("id");
    if (id == user.end()) return std::nullopt;
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

bool positive_integer(const nlohmann::ordered_json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
    return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

std::optional<std::string> string_member(const nlohmann::ordered_json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// base64url without padding; g_base64_decode skips characters outside the
// standard alphabet, so the text is checked and translated first.
std::optional<std::string> decode_base64url(std::string_view text) {
    // One character left over after groups of four holds 6 bits, less than a byte, so such a
    // length cannot be right. Two or three left over are padded: "QUI" becomes "QUI=" and decodes
    // to "AB". A `=` already in the input is refused.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 3);
    for (const char c : text) {
        if (c == '-') standard.push_back('+');
        else if (c == '_') standard.push_back('/');
        else if (g_ascii_isalnum(c)) standard.push_back(c);
        else return std::nullopt;
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    gsize length = 0;
    guchar* bytes = g_base64_decode(standard.c_str(), &length);
    std::string decoded(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return decoded;
}

// The holder of the commit lock runs its action here, on a thread of its
// own, never on the blocking pool: the pool's threads may all be waiting for
// this very lock, and an action that needed one of them would keep the lock
// until they gave up. One holder at a time, so one thread serves. It lives
// for the process: nothing waits for it at exit.
class Committer {
public:
    void post(std::move_only_function<void()> job) {
        {
            std::lock_guard lock{mutex_};
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    [[noreturn]] void run() {
        rt::name_this_thread("auth-commit");
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock{mutex_};
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Run without the mutex, so other threads can post meanwhile. An exception leaving a
            // job would end the process; the closure from on_committer catches what its work
            // throws.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;  // guarded by mutex_
    std::thread thread_{[this] { run(); }};               // last: starts once the rest is made
};

Committer& committer() {
    static auto* const only = new Committer;  // never destroyed: its thread may still run at exit
    return *only;
}

// Runs `job` on the committer and resumes the calling task on its own
// executor; an exception from the job is rethrown in the task (an
// exception_ptr completion is thrown by use_awaitable).
boost::asio::awaitable<void> on_committer(std::move_only_function<void()>& job) {
    namespace asio = boost::asio;
    // Only a pointer to `job` crosses to the committer. The caller's closure stays valid because
    // the awaiting frame is suspended until the completion runs.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [](auto handler, std::move_only_function<void()>* work) {
            // The committer keeps nothing of the task's executor past the hand-back: a strand copy left on
            // its thread could be the strand's last owner and go after the runtime did. The io_context's own
            // executor owns nothing (every runtime here is one); the task's strand is looked up again there.
            auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
            auto io = static_cast<asio::io_context&>(context).get_executor();
            committer().post([handler = std::move(handler), work, io]() mutable {
                std::exception_ptr failed;
                try {
                    (*work)();
                } catch (...) {
                    failed = std::current_exception();
                }
                // Two hops back: the committer posts to the io_context, and from there the handler
                // is dispatched to the task's own executor, where the coroutine resumes.
                asio::post(io, [handler = std::move(handler), failed]() mutable {
                    const auto executor = asio::get_associated_executor(handler);
                    asio::dispatch(executor,
                                   [handler = std::move(handler), failed]() mutable { std::move(handler)(failed); });
                });
            });
        },
        asio::use_awaitable, &job);
}

}  // namespace

namespace detail {
// Refers to the calling thread's counter. A reference kept across a co_await could belong to
// another thread after the resume.
int& fence_depth() { return fence_depth_value; }
}  // namespace detail

std::string_view to_message(ContextError error) {
    switch (error) {
        case ContextError::signed_out: return "sign in to choose or start an agent account";
    }
    return {};
}

std::string_view to_message(FenceRefusal refusal) {
    switch (refusal) {
        case FenceRefusal::busy: return "another change is being committed — try again";
        case FenceRefusal::sign_in_changed: return "sign-in changed — reload Agents and try again";
    }
    return {};
}

std::expected<net::HttpClient, net::HttpError> sign_in_client(rt::Runtime& runtime) {
    return net::HttpClient::create(runtime, net::HttpClientOptions{.user_agent = std::string{ua::ua()}});
}

EventSink emit_to_pages(framework::App& app) {
    return [&app](std::string event, nlohmann::ordered_json payload) { app.emit(std::move(event), std::move(payload)); };
}

// A clock is made and owned only when none is handed in; `clock_` then points at it, so
// `own_clock_` has to be declared before `clock_`, as members are initialised in declaration
// order. A clock from `deps` stays the caller's.
AuthState::AuthState(std::string api_base, AuthDeps deps)
    : api_base_{std::move(api_base)},
      runtime_{deps.runtime},
      own_clock_{deps.clock == nullptr ? std::make_unique<rt::SystemClock>() : nullptr},
      clock_{deps.clock == nullptr ? own_clock_.get() : deps.clock},
      client_{std::move(deps.client)},
      events_{std::move(deps.events)},
      open_browser_{std::move(deps.open_browser)},
      creds_{std::move(deps.store)} {}

AuthState::AuthState(std::string api_base) : AuthState{std::move(api_base), AuthDeps{}} {}

AuthState::~AuthState() = default;

std::optional<std::string> AuthState::current_token() const {
    const std::lock_guard lock{session_mutex_};
    if (!session_) return std::nullopt;
    return session_->token;
}

std::optional<Session> AuthState::current_session() const {
    const std::lock_guard lock{session_mutex_};
    return session_;
}

// User, token and generation are read under one lock, so they describe the same session.
std::expected<AuthContext, ContextError> AuthState::context() const {
    const std::lock_guard lock{session_mutex_};
    if (!session_) return std::unexpected(ContextError::signed_out);
    return AuthContext{.user_id = user_id_of(session_->user),
                       .api_base = api_base_,
                       .token = session_->token,
                       .generation = generation_.load()};
}

// The generation catches what the token cannot: with a context from generation 4, a sign-out makes
// it 5 and a sign-in 6, and the context is refused even if the token text is the same again.
bool AuthState::still_current(const AuthContext& context) const {
    const std::lock_guard lock{session_mutex_};
    return context.api_base == api_base_ && context.generation == generation_.load() && session_ &&
           session_->token == context.token;
}

std::expected<void, BrowserError> AuthState::open_browser(std::string_view url) const {
    if (open_browser_) return open_browser_(url);
    return open_in_system_browser(url);
}

bool AuthState::claim_page_opening(std::chrono::steady_clock::time_point now, std::chrono::seconds throttle) {
    const std::lock_guard lock{page_opened_mutex_};
    // Whole seconds are compared, so 4.9 s counts as 4 and is refused under a throttle of 5. Test
    // and claim share one lock, so two callers at once cannot both open a page.
    if (page_opened_ && std::chrono::duration_cast<std::chrono::seconds>(now - *page_opened_) < throttle) return false;
    page_opened_ = now;
    return true;
}

void AuthState::forget_page_opening(std::chrono::steady_clock::time_point at) {
    const std::lock_guard lock{page_opened_mutex_};
    if (page_opened_ == at) page_opened_.reset();
}

void AuthState::note_sign_in_begun() {
    const auto now = clock_->monotonic_now();
    std::lock_guard lock{pending_mutex_};
    sign_in_begun_ = now;
}

bool AuthState::sign_in_link_expected() const {
    const auto now = clock_->monotonic_now();
    std::lock_guard lock{pending_mutex_};
    // The end of the window still counts. Asking does not use the expectation up;
    // end_pending_sign_in clears it.
    return sign_in_begun_ && now - *sign_in_begun_ <= sign_in_link_window;
}

void AuthState::end_pending_sign_in() {
    std::lock_guard lock{pending_mutex_};
    sign_in_begun_.reset();
}

void AuthState::set_hooks(SignInHooks hooks) {
    const std::lock_guard lock{hooks_mutex_};
    hooks_ = std::move(hooks);
}

SignInHooks AuthState::hooks() const {
    const std::lock_guard lock{hooks_mutex_};
    // A copy, so fan_out calls the hooks without holding this mutex and a hook may itself call
    // set_hooks.
    return hooks_;
}

void AuthState::emit_event(std::string event, nlohmann::ordered_json payload) const {
    if (events_) events_(std::move(event), std::move(payload));
}

bool AuthState::replace_session(std::optional<Session> session, Replace replace, std::uint64_t sign_out_epoch) {
    // A thread inside a fenced action already holds the commit lock, which
    // is not re-entrant.
    std::optional<rt::AsyncMutex::Guard> commit;
    // The maximum deadline sets no time limit. Inside a fenced action `commit` stays empty, and
    // the lock remains with the action.
    if (detail::fence_depth() == 0) commit = commit_lock_.lock_until(std::chrono::steady_clock::time_point::max());
    return replace_held(std::move(session), replace, sign_out_epoch);
}

boost::asio::awaitable<bool> AuthState::replace_session_async(std::optional<Session> session, Replace replace,
                                                              std::uint64_t sign_out_epoch) {
    std::optional<rt::AsyncMutex::Guard> commit;
    if (detail::fence_depth() == 0) commit.emplace(co_await commit_lock_.lock());
    co_return replace_held(std::move(session), replace, sign_out_epoch);
}

bool AuthState::replace_held(std::optional<Session> session, Replace replace, std::uint64_t sign_out_epoch) {
    std::optional<Session> dropped;
    {
        const std::lock_guard lock{session_mutex_};
        // A refresh that began at epoch 3 is turned away once a sign-out has made it 4; session
        // and generation stay as they were.
        if (replace == Replace::unless_signed_out && sign_out_epoch_.load() != sign_out_epoch) return false;
        // Counts even when no session was there, so a refresh under way is stopped by it as well.
        if (!session) ++sign_out_epoch_;
        // The old session is moved out to be destroyed after the mutex is released.
        dropped = std::exchange(session_, std::move(session));
        // Moves on each replacement, same token or not, which makes older contexts stale.
        ++generation_;
    }
    return true;
}

std::optional<rt::AsyncMutex::Guard> AuthState::lock_commit(std::chrono::nanoseconds wait) {
    // Marked whether or not the lock is free: a caller on a worker is wrong
    // even on the runs where nobody holds it.
    rt::note_blocking("auth fence wait");
    if (auto free = commit_lock_.try_lock()) return free;
    if (wait <= std::chrono::nanoseconds::zero()) return std::nullopt;
    // Real time, not the injectable clock: this bounds a wait for a lock.
    const auto now = std::chrono::steady_clock::now();
    // A wait such as nanoseconds::max() would overflow when added to `now`, so one that does not
    // fit becomes a deadline without limit.
    const auto deadline = wait < std::chrono::steady_clock::time_point::max() - now
                              ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)
                              : std::chrono::steady_clock::time_point::max();
    return commit_lock_.lock_until(deadline);
}

boost::asio::awaitable<std::optional<FenceRefusal>> AuthState::run_fenced(rt::Runtime& /*runtime*/, AuthContext context,
                                                                          std::chrono::nanoseconds wait,
                                                                          std::move_only_function<void()> job) {
    // A task started from inside a fenced action already has the lock.
    if (detail::fence_depth() > 0) {
        // The context is checked here too, as the surrounding action may have replaced the session
        // itself. The job then runs on this same thread, under the lock already held.
        if (!still_current(context)) co_return FenceRefusal::sign_in_changed;
        job();
        co_return std::nullopt;
    }
    std::optional<rt::AsyncMutex::Guard> lock = commit_lock_.try_lock();
    if (!lock && wait > std::chrono::nanoseconds::zero()) {
        // Real time, as for the blocking form.
        rt::SystemClock real;
        auto taken = co_await rt::timeout(real, wait, commit_lock_.lock());
        if (taken) lock.emplace(std::move(*taken));
    }
    if (!lock) co_return FenceRefusal::busy;
    // Checked only after the lock is held, since the session may change during the wait. From here
    // until the lock goes, replace_session calls from elsewhere wait, so the answer stays good
    // while the job runs.
    if (!still_current(context)) co_return FenceRefusal::sign_in_changed;
    // The action may write durably, so it leaves the worker for the
    // committer, where the raised depth lets its own fenced calls through.
    std::move_only_function<void()> raised = [&job] {
        // The counter is fetched inside the closure, on the committer thread; the worker's own
        // counter is a different one. Lower puts it back even when the job throws, as a depth left
        // raised would let later calls skip the lock.
        int& depth = detail::fence_depth();
        ++depth;
        struct Lower {
            int& depth;
            ~Lower() { --depth; }
        } lower{depth};
        job();
    };
    // The commit lock, `job` and `raised` live in this frame across the wait. An exception from
    // the job is rethrown here and releases the lock on its way out.
    co_await on_committer(raised);
    co_return std::nullopt;
}

namespace {

void fan_out(AuthState& state, const std::optional<std::string>& token);

}  // namespace

void set_session(AuthState& state, std::optional<Session> session) {
    // The token is copied before the session is moved away. fan_out runs after replace_session has
    // let go of the commit lock, unless a fenced action around this call holds it.
    std::optional<std::string> token;
    if (session) token = session->token;
    state.replace_session(std::move(session), AuthState::Replace::always, 0);
    fan_out(state, token);
}

bool set_session_unless_signed_out(AuthState& state, Session session, std::uint64_t sign_out_epoch) {
    std::optional<std::string> token = session.token;
    if (!state.replace_session(std::move(session), AuthState::Replace::unless_signed_out, sign_out_epoch)) return false;
    fan_out(state, token);
    return true;
}

void set_session(framework::App& app, std::optional<Session> session) {
    set_session(app.state<AuthState>(), std::move(session));
}

boost::asio::awaitable<void> set_session_async(AuthState& state, std::optional<Session> session) {
    std::optional<std::string> token;
    if (session) token = session->token;
    static_cast<void>(co_await state.replace_session_async(std::move(session), AuthState::Replace::always, 0));
    fan_out(state, token);
}

boost::asio::awaitable<bool> set_session_unless_signed_out_async(AuthState& state, Session session,
                                                                 std::uint64_t sign_out_epoch) {
    std::optional<std::string> token = session.token;
    if (!co_await state.replace_session_async(std::move(session), AuthState::Replace::unless_signed_out,
                                              sign_out_epoch))
        co_return false;
    fan_out(state, token);
    co_return true;
}

namespace {

template <typename... Args>
void call(const std::function<void(Args...)>& hook, Args... args) {
    if (hook) hook(args...);
}

void fan_out(AuthState& state, const std::optional<std::string>& token) {
    const bool signed_in = token.has_value();
    const SignInHooks hooks = state.hooks();
    call(hooks.github, signed_in);
    call(hooks.clone, signed_in);
    state.emit_event("auth:changed", token ? nlohmann::ordered_json(*token) : nlohmann::ordered_json(nullptr));
    // Advanced on sign-out too, which ends a running schedule_refresh at its next check. The new
    // task must get the value that schedule_epoch() now answers, or it would end at its first
    // check.
    const std::uint64_t epoch = state.advance_schedule_epoch();
    if (signed_in) {
        start_schedule(state, *token, epoch);
    } else {
        call(hooks.close_browser_views);
        call(hooks.close_popouts);
        call(hooks.assistant_signed_out);
        call(hooks.notify_signed_out);
    }
    call(hooks.machine, signed_in);
    call(hooks.realtime, signed_in);
    call(hooks.agents, signed_in);
}

}  // namespace

std::expected<void, std::string> keep_token_package(AuthState& state, const nlohmann::ordered_json& package) {
    // Both tokens are required before anything is written, so an incomplete package changes
    // nothing.
    const auto access_token = string_member(package, "access_token");
    if (!access_token) return std::unexpected(std::string{"exchange response missing access_token"});
    const auto refresh_token = string_member(package, "refresh_token");
    if (!refresh_token) return std::unexpected(std::string{"exchange response missing refresh_token"});
    nlohmann::ordered_json user = nullptr;
    if (package.is_object())
        if (const auto found = package.find("user"); found != package.end()) user = *found;
    std::string email = string_member(user, "email").value_or(string_member(user, "username").value_or(""));
    const StoredCreds creds{.refresh_token = *refresh_token, .api_base = state.api_base(), .email = std::move(email)};
    // Stored before the session is set: a failed write returns with the old session in place and
    // nothing announced.
    if (auto written = write_stored(state.creds(), creds); !written)
        return std::unexpected(std::string{to_message(written.error())});
    set_session(state, Session{.token = *access_token, .user = std::move(user)});
    return {};
}

std::optional<nlohmann::ordered_json> token_payload(std::string_view token) {
    // From "aaa.bbb.ccc" this takes "bbb". A missing second dot is accepted and the rest is taken;
    // a missing first dot gives nothing. The signature part is not looked at.
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view part = token.substr(first + 1);
    part = part.substr(0, part.find('.'));
    const auto bytes = decode_base64url(part);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

nlohmann::ordered_json refreshed_user(const std::optional<Session>& previous, std::string_view token,
                                      std::string_view stored_email) {
    nlohmann::ordered_json user;
    // The previous user is kept whole; the stored email only makes up a user when there is none.
    if (previous && !previous->user.is_null())
        user = previous->user;
    else
        user = nlohmann::ordered_json{{"email", std::string{stored_email}}};
    if (user.is_object())
        if (const auto id = user.find("id"); id != user.end() && positive_integer(*id)) return user;
    const auto payload = token_payload(token);
    // A user that is no object is returned as it is, since setting "id" on an array or a string
    // would throw.
    if (!payload || !payload->is_object() || !user.is_object()) return user;
    const auto uid = payload->find("uid");
    // An id of 0 or a missing one is filled in from the token: with `uid` 42 the user gets id 42.
    if (uid != payload->end() && positive_integer(*uid)) user["id"] = *uid;
    return user;
}

std::string api_base_from_env() {
    const auto api_base = setting("MY_CORVANE_API_BASE");
    const auto document = setting("MY_CORVANE_URL");
    // The API setting wins, then the document's URL, then the built-in origin. A value that is no
    // http(s) origin falls through to the next, and only the API setting logs it.
    if (api_base) {
        if (auto origin = http_origin(*api_base)) return *origin;
        log::warn(state_log, "auth: MY_CORVANE_API_BASE is not an http(s) origin; ignoring");
    }
    if (document)
        if (auto origin = http_origin(*document)) return *origin;
    return std::string{app::constants::api_origin};
}

}  // namespace corvane::auth
