/*
 * Opens the pop-out windows that pages ask for. Each command checks its arguments, describes the
 * wanted window as a Spec and passes it to open(), which takes the opening lock of PopoutState and
 * runs focus_or_build on the GUI thread. There a window with the same label is focused, or else a
 * new shell window is built, so the label alone decides whether two requests mean the same window.
 * The result comes back as a GuiOutcome and becomes the command's reply: a word for call and
 * mockup windows, an empty value for session and item windows.
 */
#include "popout/windows.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "auth/state.h"
#include "framework/gui_call.h"
#include "log/log.h"
#include "popout/shell_window.h"
#include "shutdown/shutdown.h"
#include "text_size/text_size.h"
#include "window_geometry/window_geometry.h"

namespace corvane::popout {

namespace {

constexpr std::string_view windows_log = "corvane::popout";

// Selects the failure text and the extra steps focus_or_build takes for a new call or mockup
// window.
enum class Kind { session, item, call, mockup };

// What differs from one pop-out to the next. When the label is already open, the document, title
// and sizes given here go unused.
struct Spec {
    Kind kind;
    std::string label;
    framework::Document document;
    std::string title;
    framework::Size size;
    framework::Size min_size;
};

enum class Opened { opened, focused };

// What the GUI side hands back (a plain struct: GCC 12 warns falsely on an
// expected of an enum moved through the one-shot channel).
struct GuiOutcome {
    // Has a meaning only while `failure` is empty; on failure it just holds its default.
    Opened opened = Opened::opened;
    std::optional<std::string> failure;
};

// An app without a registered ShutdownState counts as not quitting.
bool app_quitting(const framework::App& app) {
    const auto* quit = app.try_state<shutdown::ShutdownState>();
    return quit != nullptr && quit->is_cleaning_up();
}

// Letters, digits, "-" and "_", between `shortest` and 64 characters.
bool is_token(std::string_view text, std::size_t shortest) {
    if (text.size() < shortest || text.size() > 64) return false;
    for (const unsigned char c : text) {
        // Explicit ranges do not depend on the locale, and bytes above 127 match none of them.
        // Every accepted character may stand unescaped in a URL, which the route builders rely on.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string_view failure_prefix(Kind kind) {
    switch (kind) {
        case Kind::session: return "open session window";
        case Kind::item: return "open item window";
        case Kind::call: return "open call window";
        case Kind::mockup: return "open mockup window";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "open window";
}

// The outside document with `page` resolved against it and `fragment` in
// place of its own; the document itself when resolution fails.
framework::Document outside_page(const boost::urls::url& base, std::string_view page, std::string_view fragment) {
    boost::urls::url resolved;
    auto reference = boost::urls::parse_relative_ref(page);
    // A base path /app/index.html with page item.html resolves to /app/item.html. A failed resolve
    // may leave `resolved` half written, so the base is assigned afresh.
    if (!reference || !boost::urls::resolve(base, *reference, resolved)) resolved = base;
    // Replaces any fragment the base brought along and percent-encodes what a fragment may not
    // hold.
    resolved.set_fragment(fragment);
    return framework::Document::url(std::string{resolved.buffer()});
}

// On the GUI thread: focus the window with this label or build it.
std::expected<Opened, std::string> focus_or_build(framework::App& app, Spec spec, std::string api_origin) {
    // Must come before any building: a label names one window, and a second request should reach
    // the one the person already has.
    if (framework::Window* existing = app.window(spec.label)) {
        focus_window(*existing);
        return Opened::focused;
    }
    auto& state = app.state<PopoutState>();
    auto builder = shell_window(app, spec.label, spec.document, api_origin,
                                ShellWindowOptions{.on_new_window = state.options().on_new_window});
    builder.title = spec.title;
    builder.size = spec.size;
    builder.min_size = spec.min_size;
    builder.follow_page_title = true;
    auto built = app.create_window(std::move(builder));
    if (!built) {
        // Built meanwhile by another way: bring that one forward.
        if (built.error() == framework::WindowError::duplicate_label) {
            if (framework::Window* existing = app.window(spec.label)) focus_window(*existing);
            return Opened::focused;
        }
        // The prefix names the kind of window, as in "open item window: " followed by the
        // framework's text.
        return std::unexpected(fmt::format("{}: {}", failure_prefix(spec.kind), framework::to_message(built.error())));
    }
    framework::Window& window = **built;
    // Only a newly built window gets these steps; a focused one returned earlier and keeps its
    // size and place.
    text_size::apply_to(app, window);
    window_geometry::queue_fit_on_screen(window);
    if (spec.kind == Kind::call) {
        // Both flags may still be set from an earlier call window. They are cleared before the
        // event handler is attached, so the handler starts from a fresh state.
        state.leave().set_left(false);
        state.closing().store(false);
        // The handler keeps a reference to the app, so the app must outlive the window.
        window.on_event([&app](framework::Window&, framework::WindowEvent& event) { on_call_window_event(app, event); });
        log::info(windows_log, "calls: call window opened");
    }
    if (spec.kind == Kind::mockup) log::info(windows_log, "mockups: mockup window opened");
    return Opened::opened;
}

boost::asio::awaitable<std::expected<Opened, std::string>> open(framework::App& app, Spec spec,
                                                                 std::optional<std::string> close_after) {
    auto& state = app.state<PopoutState>();
    // Read before the wait for the lock, so the window gets the origin that held when the request
    // came in.
    const std::string api_origin = app.state<auth::AuthState>().api_base();
    // Held until this coroutine ends, the GUI step included. Of two quick requests for one label,
    // the second therefore finds the window built by the first and focuses it.
    auto held = co_await state.opening().lock();
    // Named first: a temporary holding strings must not sit in a co_await.
    auto work = [&app, spec = std::move(spec), api_origin, close_after = std::move(close_after)]() mutable {
        auto opened = focus_or_build(app, std::move(spec), api_origin);
        // The calling window is closed only after success, so a failed open leaves the person with
        // the window they had. Its close is posted to it, not run inside this step.
        if (opened && close_after)
            if (framework::Window* caller = app.window(*close_after))
                caller->post([](framework::Window& window) { window.close(); });
        return opened ? GuiOutcome{.opened = *opened, .failure = std::nullopt}
                      : GuiOutcome{.opened = Opened::opened, .failure = std::move(opened.error())};
    };
    auto outcome = co_await framework::await_on_gui(std::move(work));
    // No outcome at all means the GUI side never ran the work to its end; a failure inside the
    // work comes as text in the next check.
    if (!outcome) co_return std::unexpected(std::string{"the window layer has stopped"});
    if (outcome->failure) co_return std::unexpected(std::move(*outcome->failure));
    co_return outcome->opened;
}

// Tells the page whether its request built the window or found it open.
OpenOutcome word_reply(const std::expected<Opened, std::string>& opened) {
    if (!opened) return std::unexpected(opened.error());
    return std::optional<std::string>{*opened == Opened::opened ? "opened" : "focused"};
}

// Drops the difference between opened and focused: the page learns only that the request
// succeeded.
OpenOutcome null_reply(const std::expected<Opened, std::string>& opened) {
    if (!opened) return std::unexpected(opened.error());
    return std::optional<std::string>{};
}

}  // namespace

// Availability is checked before the arguments, so an app without calls gives the same answer
// whatever room or nonce is passed.
std::optional<std::string> refuse_call(const CallsState* calls, bool is_quitting, std::string_view caller,
                                       std::uint64_t room, std::string_view nonce) {
    if (calls == nullptr || !calls->window) return "calls are not available in this app";
    if (is_quitting) return "the app is quitting";
    if (caller != "main") return "only the chat window opens the call window";
    if (room == 0) return "room must be a positive id";
    // The nonce goes unescaped into the call page's address. "abc-1234" has 8 characters and
    // passes, "abc-123" has 7 and is refused.
    if (!is_token(nonce, 8)) return "invalid call nonce";
    return std::nullopt;
}

// Follows the order of refuse_call: availability, quitting, caller, then the ids. With both ids
// zero the group's text is returned.
std::optional<std::string> refuse_mockup(const MockupState* mockups, bool is_quitting, std::string_view caller,
                                         std::uint64_t group, std::uint64_t mockup) {
    if (mockups == nullptr || !mockups->available) return "mockup windows are not available in this app";
    if (is_quitting) return "the app is quitting";
    if (caller != "main") return "only the chat window opens a mockup window";
    if (group == 0) return "group must be a positive id";
    if (mockup == 0) return "mockup must be a positive id";
    return std::nullopt;
}

framework::Document item_window_url(const AppDocument& document, std::uint64_t group, std::uint64_t item) {
    // Item 7 of group 3 gives /w/3?item=7. The question mark sits inside the fragment, so it is
    // the page that reads it and no server receives it.
    const std::string route = fmt::format("/w/{}?item={}", group, item);
    if (const auto* remote = document.remote_url()) return outside_page(*remote, "item.html", route);
    return framework::Document::asset("redezidid/item.html#" + route);
}

framework::Document session_window_url(const AppDocument& document, std::uint64_t group, std::string_view sid) {
    // `sid` is inserted as it is, so the caller must have checked its characters;
    // open_session_window does so with is_token.
    const std::string route = fmt::format("/w/{}/session/{}", group, sid);
    if (const auto* remote = document.remote_url()) return outside_page(*remote, "session.html", route);
    return framework::Document::asset("redezidid/session.html#" + route);
}

// Also false when PopoutState itself is not registered, so it can be asked at any stage.
bool session_known(const framework::App& app, std::string_view sid) {
    const auto* state = app.try_state<PopoutState>();
    const auto sessions = state != nullptr ? state->sessions() : nullptr;
    return sessions != nullptr && sessions->session_known(sid);
}

boost::asio::awaitable<OpenOutcome> open_session_window(framework::App& app, std::string caller, std::uint64_t group,
                                                        std::string sid, bool replace) {
    const auto sessions = app.state<PopoutState>().sessions();
    if (sessions == nullptr) co_return std::unexpected(std::string{"unknown session"});
    // Runs before the other argument checks, so its refusal text wins when several things are
    // wrong.
    if (auto refused = sessions->require_visible_sid(sid)) co_return std::unexpected(std::move(*refused));
    if (group == 0) co_return std::unexpected(std::string{"group must be a positive id"});
    // Must pass before `sid` becomes part of the window label and of the route below.
    if (!is_token(sid, 1)) co_return std::unexpected(std::string{"invalid session id"});
    if (!session_known(app, sid)) co_return std::unexpected(std::string{"unknown session"});

    // The label holds the session alone, not the group: the same session asked for from another
    // group focuses the window already open.
    Spec spec{.kind = Kind::session,
              .label = "session-" + sid,
              .document = session_window_url(app.state<AppDocument>(), group, sid),
              .title = "Session",
              .size = {900, 780},
              .min_size = {560, 480}};
    // Replacing from another session window closes that window afterwards.
    std::optional<std::string> close_after;
    // Without the last test, replacing session-a by session a would focus that window and then
    // close it. The prefix test keeps other callers, such as the main window, open.
    if (replace && caller.starts_with("session-") && caller != spec.label) close_after = caller;
    auto opened = co_await open(app, std::move(spec), std::move(close_after));
    co_return null_reply(opened);
}

boost::asio::awaitable<OpenOutcome> open_item_window(framework::App& app, std::uint64_t group, std::uint64_t item) {
    if (group == 0 || item == 0) co_return std::unexpected(std::string{"group and item must be positive ids"});
    // Item 12 gets the label item-12 whatever its group, so there is one window per item.
    Spec spec{.kind = Kind::item,
              .label = fmt::format("item-{}", item),
              .document = item_window_url(app.state<AppDocument>(), group, item),
              .title = fmt::format("Item #{}", item),
              .size = {960, 760},
              .min_size = {640, 520}};
    auto opened = co_await open(app, std::move(spec), std::nullopt);
    co_return null_reply(opened);
}

boost::asio::awaitable<OpenOutcome> open_call_window(framework::App& app, std::string caller, std::uint64_t room,
                                                     std::string nonce) {
    // All refusals come before the lock is taken, so a refused request never waits for another
    // window to open.
    if (auto refused = refuse_call(app.try_state<CallsState>(), app_quitting(app), caller, room, nonce))
        co_return std::unexpected(std::move(*refused));
    // The label is fixed, which keeps the call window single. A request for another room while it
    // is open only brings it forward and does not load that room.
    Spec spec{.kind = Kind::call,
              .label = "call",
              .document = framework::Document::asset(fmt::format("redezidid/call.html#/call/{}?go={}", room, nonce)),
              .title = "Call",
              .size = {960, 640},
              .min_size = {480, 360}};
    auto opened = co_await open(app, std::move(spec), std::nullopt);
    co_return word_reply(opened);
}

boost::asio::awaitable<OpenOutcome> open_mockup_window(framework::App& app, std::string caller, std::uint64_t group,
                                                       std::uint64_t mockup) {
    if (auto refused = refuse_mockup(app.try_state<MockupState>(), app_quitting(app), caller, group, mockup))
        co_return std::unexpected(std::move(*refused));
    // The label is made from the mockup id alone; the group appears only in the route.
    Spec spec{.kind = Kind::mockup,
              .label = fmt::format("mockup-{}", mockup),
              .document = framework::Document::asset(fmt::format("redezidid/mockup.html#/w/{}?mockup={}", group, mockup)),
              .title = "Mockup",
              .size = {1280, 860},
              .min_size = {900, 600}};
    auto opened = co_await open(app, std::move(spec), std::nullopt);
    co_return word_reply(opened);
}

}  // namespace corvane::popout
