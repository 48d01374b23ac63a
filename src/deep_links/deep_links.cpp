/*
 * Turns addresses from launch arguments into a finished sign-in. take_links classifies each
 * address and offers its code to the CallbackInbox; the hand_off coroutine takes codes out one at
 * a time and runs exchange, which posts the code and stores the reply's package. Whether a sign-in
 * is pending is asked on arrival and again before the request, because it can end in between.
 * install registers the inbox first, since both the task and the launch arguments look it up.
 * Notification clicks follow their own path and do not touch the inbox.
 */
#include "deep_links/deep_links.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "auth/state.h"
#include "framework/app.h"
#include "framework/launch.h"
#include "json/reader.h"
#include "log/log.h"
#include "net/http_client.h"
#include "notify/notify.h"
#include "popout/shell_window.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "text/case.h"
#include "text/utf8.h"

namespace corvane::deep_links {

namespace {

constexpr std::string_view log_target = "corvane::deep_links";
constexpr std::string_view exchange_path = "/api/auth/exchange";

// The buffer starts at the largest digest size OpenSSL knows and is cut to the length EVP_Digest
// reports, which for SHA-256 is 32 raw bytes, not hex text.
std::string sha256(std::string_view bytes) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
               nullptr);
    digest.resize(length);
    return digest;
}

// Refuses the space, NUL and the other ASCII controls. Bytes from 0x80 up pass, so multi-byte
// characters are left for is_code_character to judge.
bool is_code_byte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// Controls (C1 among them), format characters such as the direction
// overrides, and the line and paragraph separators: none is typed in a code,
// and each can change how a log line or a request reads.
bool is_code_character(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR: return false;
        default: return true;
    }
}

// Walks by the length each lead byte announces and stops at the first NUL, so the text must be
// valid UTF-8 without embedded NULs. sign_in_link runs the byte check and the UTF-8 repair first
// for this reason.
bool is_code_text(const std::string& text) {
    for (const char* at = text.c_str(); *at != '\0'; at = g_utf8_next_char(at))
        if (!is_code_character(g_utf8_get_char(at))) return false;
    return true;
}

// Expects the scheme and host to be checked already by callback. What remains is one form: an
// optional "/" as path and a query with a single code pair. Any departure gives a malformed link
// with an empty code.
Link sign_in_link(const boost::urls::url_view& url) {
    const Link malformed{.kind = LinkKind::malformed};
    // Present counts, empty or not: "corvane://@auth" and "corvane://auth:" are no sign-in links.
    if (url.has_userinfo() || url.has_port()) return malformed;
    if (const auto path = url.encoded_path(); !path.empty() && path != "/") return malformed;
    // The size is bounded before anything is decoded. A code of 4,096 bytes, each written as a
    // three-character escape, needs 12,288 characters plus 5 for "code=", 12,293 in all, so the
    // longest allowed code still fits.
    if (url.has_fragment() || !url.has_query() || url.encoded_query().size() > longest_query) return malformed;

    boost::urls::encoding_opts form;
    // A "+" therefore decodes to a space, which is_code_byte refuses; a plus sign that belongs to
    // the code has to arrive as %2B.
    form.space_as_plus = true;
    std::optional<std::string> code;
    for (const auto& param : url.params(form)) {
        // An empty stretch between two '&' is no pair at all.
        if (param.key.empty() && !param.has_value) continue;
        // A second pair is refused whatever its key: "code=a&code=b" and "code=a&x=1" are both
        // malformed, so there is no choosing between values. "code=a&" passes, as its empty tail
        // was skipped above.
        if (code || param.key != code_key) return malformed;
        code = param.value;
    }
    if (!code) return malformed;
    // Checked before the UTF-8 repair, which turns a NUL byte into U+FFFD.
    if (!std::all_of(code->begin(), code->end(), [](char c) { return is_code_byte(static_cast<unsigned char>(c)); }))
        return malformed;
    // The form decoder stands in for invalid UTF-8 with U+FFFD, as browsers do.
    std::string text = text::lossy_utf8(*code);
    // A bare "code" and "code=" both end up empty and fail here. The length is measured after the
    // repair, where one invalid byte can grow into the three bytes of U+FFFD.
    if (text.empty() || text.size() > longest_code || !is_code_text(text)) return malformed;
    return Link{.kind = LinkKind::code, .code = std::move(text)};
}

// The pointer refers into `value` and lives only as long as it does. An array or a bare string
// counts as having no such member, so callers need not check the reply's shape first.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

}  // namespace

std::optional<Link> callback(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (text::lower(url.scheme(), text::Fold::c_locale) != scheme) return Link{.kind = LinkKind::foreign};
    if (!url.has_authority() || url.encoded_host() != auth_host) return Link{.kind = LinkKind::other};
    return sign_in_link(url);
}

CallbackInbox::CallbackInbox(rt::Clock& clock) : clock_{clock} {}

// The digest is made before the code is moved into the queue, and outside the lock. Repeats are
// looked up before the closed and capacity checks, so a code queued a moment ago answers repeat
// even when the inbox is full.
CallbackInbox::Offer CallbackInbox::offer(std::string code) {
    std::string digest = sha256(code);
    const auto now = clock_.monotonic_now();
    bool queued = false;
    {
        // Digests are appended as codes are queued, so expiry needs to look only at the front. One
        // aged exactly 300 s is dropped, and its code can be queued again.
        const std::lock_guard lock{mutex_};
        while (!recent_.empty() && now - recent_.front().at >= repeat_window) recent_.pop_front();
        if (std::any_of(recent_.begin(), recent_.end(), [&](const Seen& seen) { return seen.digest == digest; }))
            return Offer::repeat;
        if (closed_ || codes_.size() >= inbox_capacity) return Offer::unavailable;
        codes_.push_back(std::move(code));
        // With 64 digests remembered, the next one pushes out the oldest even within its 300 s.
        // That bounds the memory, at the price that the oldest code would be accepted again.
        if (recent_.size() >= remembered_limit) recent_.pop_front();
        recent_.push_back(Seen{.digest = std::move(digest), .at = now});
        queued = true;
    }
    if (queued) arrived_.notify_one();
    return Offer::queued;
}

// The locked block ends before the co_await, so mutex_ is not held while the coroutine is
// suspended. A wake-up only means "look again": the loop rechecks the queue, and looks at closed_
// after it so that codes queued before close() are still handed out.
boost::asio::awaitable<std::optional<std::string>> CallbackInbox::next() {
    for (;;) {
        {
            const std::lock_guard lock{mutex_};
            if (!codes_.empty()) {
                std::optional<std::string> code{std::move(codes_.front())};
                codes_.pop_front();
                co_return code;
            }
            if (closed_) co_return std::nullopt;
        }
        // A wake-up sent between the check and this wait is kept as a permit.
        co_await arrived_.notified();
    }
}

// The flag is set before the waiters are woken, so a next() woken here sees it. New codes are
// refused from then on.
void CallbackInbox::close() {
    {
        const std::lock_guard lock{mutex_};
        closed_ = true;
    }
    arrived_.notify_waiters();
}

Forward take_links(CallbackInbox& inbox, const auth::AuthState& auth, std::span<const std::string> urls) {
    Forward forward = Forward::no;
    for (const auto& text : urls) {
        auto link = callback(text);
        if (!link) continue;
        switch (link->kind) {
            case LinkKind::code:
                forward = Forward::yes;
                // Asked before the offer, so an unexpected code neither takes one of the eight
                // places nor leaves a digest that would turn a later, expected link into a repeat.
                if (!auth.sign_in_link_expected()) {
                    log::warn(log_target, "auth: unexpected sign-in link ignored");
                    break;
                }
                // A repeat gets no log line, since the same code was queued within the window.
                if (inbox.offer(std::move(link->code)) == CallbackInbox::Offer::unavailable)
                    log::warn(log_target, "auth: callback inbox is unavailable; retry sign-in");
                break;
            case LinkKind::other: forward = Forward::yes; break;
            case LinkKind::malformed:
                log::warn(log_target, "auth: malformed deep link ignored");
                forward = Forward::yes;
                break;
            case LinkKind::foreign: break;
        }
    }
    return forward;
}

void dispatch(framework::App& app, std::span<const std::string> urls) {
    if (take_links(app.state<CallbackInbox>(), app.state<auth::AuthState>(), urls) == Forward::yes) focus_main(app);
}

void take_launch_arguments(framework::App& app, std::span<const std::string> arguments) {
    // subspan(1) below needs at least one element. Plain options fail the URL parse and are
    // skipped; addresses of other schemes go along and are dropped as foreign by take_links.
    if (arguments.empty()) return;
    std::vector<std::string> urls;
    for (const auto& argument : arguments.subspan(1))
        if (boost::urls::parse_uri(argument)) urls.push_back(argument);
    if (!urls.empty()) dispatch(app, urls);
}

bool is_toast_launch(std::span<const std::string> arguments) {
    static_cast<void>(arguments);
    return false;
}

ToastTarget toast_target(const std::optional<notify::Launch>& launch, bool signed_in) {
    if (!launch || !signed_in) return {};
    return ToastTarget{.route = launch->route, .assistant = launch->for_assistant};
}

void dispatch(framework::App& app, std::string_view notification_id) {
    auto launch = app.state<notify::NotifyState>().take_launch(notification_id);
    const bool signed_in = app.state<auth::AuthState>().current_token().has_value();
    ToastTarget target = toast_target(launch, signed_in);
    // Worked out before the route is moved away below. The assistant wins over a route, and the
    // route itself stays out of the log.
    const std::string_view kept = target.assistant ? "for the assistant" : target.route ? "routed" : "no route";
    log::info(log_target, "notify: toast clicked ({})", kept);
    notify::activate_target(app, std::move(target.route), target.assistant);
}

void focus_main(framework::App& app) {
    if (framework::Window* main = app.window("main")) popout::focus_window(*main);
}

boost::asio::awaitable<std::expected<void, ExchangeError>> exchange(auth::AuthState& auth, std::string code) {
    using Result = std::expected<void, ExchangeError>;
    // The guard lives until the coroutine returns, so the check, the request, the storing and the
    // end of the pending sign-in happen under one hold of the lock.
    const rt::AsyncMutex::Guard held = co_await auth.refresh_lock().lock();
    // Asked again under the lock: an earlier code may have ended the sign-in
    // while this one waited.
    if (!auth.sign_in_link_expected()) co_return std::unexpected(ExchangeError{.failure = ExchangeFailure::not_expected});
    const net::HttpClient* client = auth.client();
    if (client == nullptr) co_return std::unexpected(ExchangeError{.failure = ExchangeFailure::no_client});

    net::HttpRequest request{
        .method = net::Method::post,
        .url = auth.api_base() + std::string{exchange_path},
        .headers = {net::HttpHeader{.name = "Content-Type", .value = "application/json"}},
        .body = nlohmann::ordered_json{{"code", std::move(code)}}.dump(),
        .timeout = auth::request_timeout,
    };
    auto sent = co_await client->send(std::move(request));
    if (!sent)
        co_return std::unexpected(
            ExchangeError{.failure = ExchangeFailure::transport, .detail = net::to_message(sent.error())});
    // Parsed before the HTTP status is looked at, so a 502 with an HTML page is reported as
    // not_json rather than refused.
    auto body = json::parse(sent->body);
    if (!body) co_return std::unexpected(ExchangeError{.failure = ExchangeFailure::not_json, .detail = body.error().message});
    const auto* status = member(*body, "status");
    // Only an explicit false refuses: with HTTP 200, a missing "status" or one that is a string
    // goes through.
    if (sent->status < 200 || sent->status > 299 || (status != nullptr && status->is_boolean() && !status->get<bool>()))
        co_return std::unexpected(
            ExchangeError{.failure = ExchangeFailure::refused, .detail = std::to_string(sent->status)});
    const auto* data = member(*body, "data");
    // Without "data" this is a JSON null, and keep_token_package gives the verdict.
    const nlohmann::ordered_json package = data != nullptr ? *data : nlohmann::ordered_json{};
    // Keeping writes the stored sign-in: blocking work, off the workers.
    auto keep = [&auth, &package] { return auth::keep_token_package(auth, package); };
    std::expected<void, std::string> kept;
    // `keep` holds references to `auth` and to `package` in this coroutine's frame, so the frame
    // has to outlast the blocking call.
    if (auth.runtime() != nullptr)
        kept = co_await rt::blocking(*auth.runtime(), std::move(keep));
    else
        kept = keep();
    if (!kept) co_return std::unexpected(ExchangeError{.failure = ExchangeFailure::package, .detail = kept.error()});
    // Done only once the package is kept. Ended earlier, a failed write would leave the next link
    // answered with not_expected.
    auth.end_pending_sign_in();
    co_return Result{};
}

// A failed exchange is logged and the loop goes on, so one bad code does not hold up those behind
// it.
boost::asio::awaitable<void> hand_off(CallbackInbox& inbox, auth::AuthState& auth) {
    for (;;) {
        std::optional<std::string> code = co_await inbox.next();
        if (!code) co_return;
        auto done = co_await exchange(auth, std::move(*code));
        if (done) {
            log::info(log_target, "auth: signed in through the browser handoff");
        } else if (done.error().failure == ExchangeFailure::not_expected) {
            // Reached when, say, two different codes were queued and the first one completed the
            // sign-in.
            log::warn(log_target, "auth: unexpected sign-in link ignored");
        } else {
            log::warn(log_target, "auth: handoff exchange failed; retry sign-in");
        }
    }
}

void install(framework::App& app) {
    auto& auth = app.state<auth::AuthState>();
    app.manage<CallbackInbox>(auth.clock());
    rt::tasks_of<deep_links::CallbackInbox>(app.state<rt::Runtime>())
        .spawn("deep_links.hand_off", hand_off(app.state<CallbackInbox>(), auth));
    // The task need not be running yet: a code offered now waits in the inbox until next() asks
    // for it.
    take_launch_arguments(app, framework::this_launch().arguments);
}

}  // namespace corvane::deep_links
