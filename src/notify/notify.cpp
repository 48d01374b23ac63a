/*
 * Decides whether a banner goes out and handles what comes back from it. Request text is cleaned
 * first, then weighed against the mode, the open windows or, for native callers, the recorded
 * desktop status; what passes goes to the service, whose outcomes and clicks return through the
 * callbacks set in the constructor. On the desktop, a probe at init and another whenever a window
 * gains focus read the settings, record a status and tell the pages if it changed. Nothing is
 * posted before init, because the mode flag starts false. Status, badge and launches each have
 * their own mutex.
 */
#include "notify/notify.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "flags/flags.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "text/trim.h"
#include "web/unicode.h"

namespace corvane::notify {

namespace {

constexpr std::string_view log_target = "corvane::notify";

using text::is_white_space;

struct Char {
    char32_t code;
    std::string_view bytes;
};

// Each Char keeps a view into `text`, so the result must not outlive that buffer. clean() depends
// on this to turn a first and a last character back into one byte range.
std::vector<Char> characters(std::string_view text) {
    std::vector<Char> out;
    for (std::size_t at = 0; at < text.size();) {
        auto [code, length] = web::decode_utf8(text, at);
        out.push_back(Char{code, text.substr(at, length)});
        at += length;
    }
    return out;
}

// Makes a body or route that cleaned down to nothing count as absent, so an empty route never
// reaches the click handler as a real one.
std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_main_app_view(std::string_view label) {
    return label != "assistant" && label != "assistant-browser" && label != "panel-browser" &&
           !label.starts_with("agent-view-");
}

// A failed visibility query counts as visible, a failed minimised query as
// not minimised.
bool is_showing(const ViewFacts& view) { return view.visible.value_or(true) && !view.minimized.value_or(false); }

// An unknown focus counts as not focused, so a failed query on its own cannot hold back a banner.
bool any_focused(const std::vector<ViewFacts>& views) {
    return std::ranges::any_of(views, [](const ViewFacts& view) { return view.focused.value_or(false); });
}

enum class Probe { first, re_read };

// refresh() records and broadcasts by itself, so failure is all that is left to handle here;
// `which` selects the log text. The state is held by reference and must outlive the task.
boost::asio::awaitable<void> probe_task(NotifyState& state, Probe which) {
    auto status = co_await state.refresh();
    if (status) co_return;
    if (which == Probe::first)
        log::warn(log_target, "notify: first status read failed: {}", to_message(status.error()));
    else
        log::warn(log_target, "notify: status re-read failed: {}", to_message(status.error()));
}

}  // namespace

// Trimming comes before counting, so dropped white space uses up none of the limit. With a limit
// of 4, " Hi \r\n\r\n there " gives the pieces "Hi" and "there", joins to "Hi there" and is cut to
// "Hi t".
std::string clean(std::string_view text, std::size_t max_chars) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Runs one step past the last byte so that the end of the text closes the final piece as a
    // line break would; the size test must stay ahead of the read of text[at].
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != '\r' && text[at] != '\n') continue;
        const auto piece = characters(text.substr(start, at - start));
        auto first = std::ranges::find_if_not(piece, is_white_space, &Char::code);
        auto last = std::find_if_not(piece.rbegin(), piece.rend(), [](const Char& c) { return is_white_space(c.code); });
        // A piece that is empty or all white space, such as the gap inside "\r\n", has no first
        // character; `last` is then rend() and must not be dereferenced.
        if (first != piece.end()) {
            const char* begin = first->bytes.data();
            const char* end = last->bytes.data() + last->bytes.size();
            pieces.emplace_back(begin, static_cast<std::size_t>(end - begin));
        }
        start = at + 1;
    }
    const std::string joined = fmt::format("{}", fmt::join(pieces, " "));
    std::size_t kept = 0;
    std::size_t at = 0;
    // Counts decoded characters while `at` moves in bytes, so the cut falls between characters:
    // "é" takes one from the limit although it is two bytes long.
    while (at < joined.size() && kept < max_chars) {
        at += web::decode_utf8(joined, at).second;
        ++kept;
    }
    return joined.substr(0, at);
}

std::string_view to_message(ShowError error) {
    switch (error) {
        case ShowError::empty_title: return "empty title";
    }
    return "empty title";
}

NotifyState::NotifyState(NotifyDeps deps) : deps_{std::move(deps)} {
    // Both callbacks capture `this`, so the state must stay at one address, which the deleted copy
    // operations ensure.
    service_ = std::make_unique<linux::Service>(
        *deps_.runtime, deps_.service,
        [this](std::expected<std::uint32_t, linux::PostError> outcome) { posted(outcome); },
        [this](std::optional<std::string> route) {
            // A click passes false for the assistant, so it leads to the main window. Without
            // run_on_gui the effect runs directly on the thread that delivered the click.
            auto activate = [this, route = std::move(route)]() mutable { activate_target(std::move(route), false); };
            if (deps_.run_on_gui)
                deps_.run_on_gui(std::move(activate));
            else
                activate();
        });
}

NotifyState::~NotifyState() = default;

void NotifyState::init(Mode mode) {
    // Set before the probe is spawned, because refresh() reads the flag and would otherwise record
    // the headless status on a desktop.
    banners_possible_ = mode == Mode::desktop;
    if (mode == Mode::headless) {
        log::warn(log_target, "notify: no bundle — banners are inert (the badge still works)");
        return;
    }
    service_->install_listener();
    rt::tasks_of<notify::NotifyState>(*deps_.runtime).spawn("notify first probe", probe_task(*this, Probe::first));
}

// A failed query returns before anything is recorded, so the last good status stays in place and
// nothing is announced. A failed broadcast is merely logged, and the caller still gets the status.
boost::asio::awaitable<std::expected<NotifyStatus, ProbeError>> NotifyState::refresh() {
    NotifyStatus status = headless_status();
    if (banners_possible_.load()) {
        auto available = co_await service_->available();
        if (!available) co_return std::unexpected(ProbeError{ProbeError::Kind::no_service});
        auto settings = co_await service_->settings();
        if (!settings) co_return std::unexpected(ProbeError{ProbeError::Kind::gsettings, settings.error().detail});
        status = desktop_status(settings->app_enabled, settings->banners_shown);
    }
    if (record_status(status)) {
        if (auto sent = deps_.windows->emit("notify:changed", to_json(status)); !sent)
            log::warn(log_target, "notify: status broadcast failed: {}", sent.error());
    }
    co_return status;
}

// Compares and replaces under one lock, so of two probes that finish together with the same new
// status just one announces it. The first status ever recorded counts as a change.
bool NotifyState::record_status(const NotifyStatus& status) {
    std::lock_guard lock{status_mutex_};
    if (status_ && *status_ == status) return false;
    status_ = status;
    return true;
}

std::optional<NotifyStatus> NotifyState::status() const {
    std::lock_guard lock{status_mutex_};
    return status_;
}

bool NotifyState::assistant_available() const { return deps_.assistant.available && deps_.assistant.available(); }

void NotifyState::warn_banner_once(std::string_view line) {
    // The exchange lets one of several concurrent callers log. The flag is shared with posted(),
    // where a successful post clears it, so a run of failures yields one line.
    if (!banner_warned_.exchange(true)) log::warn(log_target, "{}", line);
}

void NotifyState::post(std::string title, std::optional<std::string> body, std::optional<std::string> route) {
    service_->post(std::move(title), std::move(body), std::move(route));
}

// An empty title is an error even when headless, since it is tested before the mode. False means
// no banner was posted; true means handed over, with the actual outcome arriving later in
// posted().
std::expected<bool, ShowError> NotifyState::show(const ShowRequest& request) {
    std::string title = clean(request.title, title_limit);
    if (title.empty()) return std::unexpected(ShowError::empty_title);
    auto body = present(clean(request.body.value_or(""), body_limit));
    // A request aimed at an assistant that is not available is judged by the main window instead.
    const bool for_assistant = request.target == "assistant" && assistant_available();

    if (banners_possible_.load()) {
        const AssistantPresence assistant =
            deps_.assistant.presence ? deps_.assistant.presence() : AssistantPresence{};
        const auto views = deps_.windows->views();
        const bool active = any_focused(views);
        const bool main_shown = std::ranges::any_of(
            views, [](const ViewFacts& view) { return is_main_app_view(view.label) && is_showing(view); });
        // Whether the person is already looking at the place the banner concerns. With a main view
        // focused and showing and the assistant unfocused this is true and no banner is posted,
        // unless `elsewhere` is true, which overrides it.
        bool sees = for_assistant ? assistant.shown && assistant.focused && active
                                  : active && !assistant.focused && main_shown;
        if (request.elsewhere == true) sees = false;
        if (sees) return false;
    }
    if (!banners_possible_.load()) {
        warn_banner_once("notify: banner dropped — no bundle identifier");
        return false;
    }
    // The target is not handed on: a click always leads to the main window.
    post(std::move(title), std::move(body), present(clean(request.route.value_or(""), route_limit)));
    return true;
}

// Unlike show(), this ignores the windows and relies on the recorded status. Before the first
// successful probe there is none, so the banner is held; a changed desktop setting counts from the
// next refresh().
bool NotifyState::host_banner(std::string_view title_text, std::optional<std::string_view> body_text) {
    std::string title = clean(title_text, title_limit);
    if (title.empty()) return false;
    auto body = present(clean(body_text.value_or(""), body_limit));
    if (!banners_possible_.load()) {
        warn_banner_once("notify: banner dropped — no bundle identifier");
        return false;
    }
    const auto recorded = status();
    if (recorded && recorded->banners == Banners::ok) {
        post(std::move(title), std::move(body), std::nullopt);
        return true;
    }
    warn_banner_once("notify: host banner held — notifications are not allowed and shown on this computer");
    return false;
}

void NotifyState::posted(const std::expected<std::uint32_t, linux::PostError>& outcome) {
    if (outcome) {
        banner_warned_ = false;
        return;
    }
    if (!banner_warned_.exchange(true))
        log::warn(log_target, "notify: banner failed: {}", linux::to_message(outcome.error()));
}

// Without a route the click just brings the main window forward. With one, the window is raised
// first and the page is then told where to go.
void NotifyState::activate_target(std::optional<std::string> route, bool assistant) {
    if (assistant && assistant_available() && deps_.assistant.open_for_click) {
        deps_.assistant.open_for_click("notify:clicked", std::move(route));
        return;
    }
    if (deps_.windows->has_window("main")) deps_.windows->bring_forward("main");
    if (!route) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["route"] = *route;
    if (auto sent = deps_.windows->emit_to("main", "notify:clicked", std::move(payload)); !sent)
        log::warn(log_target, "notify: click relay failed: {}", sent.error());
}

bool NotifyState::app_is_active() const { return any_focused(deps_.windows->views()); }

// The focused view and the showing view need not be the same one, and assistant views count too,
// unlike in show().
bool NotifyState::in_view_now() const {
    if (!banners_possible_.load()) return false;
    const auto views = deps_.windows->views();
    return any_focused(views) && std::ranges::any_of(views, is_showing);
}

// Works headless as well, since the mode is not consulted. A repeated count returns early: 3
// followed by 3 reaches the desktop once. Zero is passed on as no value, which stands for no
// badge.
void NotifyState::set_badge(std::uint32_t count) {
    {
        // The lock covers the stored count alone and is released before the window calls.
        std::lock_guard lock{badge_mutex_};
        if (badge_ == count) return;
        badge_ = count;
    }
    if (!deps_.windows->has_window("main")) return;
    const auto shown = count == 0 ? std::nullopt : std::optional<std::uint32_t>{count};
    if (auto set = deps_.windows->set_badge("main", shown, desktop_entry); !set) {
        if (!badge_warned_.exchange(true)) log::warn(log_target, "notify: badge failed: {}", set.error());
        return;
    }
    badge_warned_ = false;
}

std::uint32_t NotifyState::badge() const {
    std::lock_guard lock{badge_mutex_};
    return badge_;
}

// set_badge() takes and releases its own mutex before the launches are locked, so the two are not
// held together.
void NotifyState::on_signed_out() {
    set_badge(0);
    std::lock_guard lock{launches_mutex_};
    launches_.clear();
}

// The event is noted before the observer runs. Gaining focus also starts a probe, which is skipped
// when headless.
void NotifyState::on_window_event(std::string_view label, WindowEventKind kind) {
    deps_.windows->note_event(label, kind);
    switch (kind) {
        case WindowEventKind::resized:
        case WindowEventKind::moved:
        case WindowEventKind::destroyed:
        case WindowEventKind::focused:
        case WindowEventKind::unfocused:
            if (deps_.observe_focus) deps_.observe_focus();
            break;
        case WindowEventKind::close_requested:
        case WindowEventKind::other: break;
    }
    // Back in the app the person may have changed the desktop's settings.
    if (kind == WindowEventKind::focused && banners_possible_.load())
        rt::tasks_of<notify::NotifyState>(*deps_.runtime)
            .spawn("notify status re-read", probe_task(*this, Probe::re_read));
}

// The entry is moved out and then erased, so a second call with the same id finds nothing. If two
// launches share an id, the one added first is taken first.
std::optional<Launch> NotifyState::take_launch(std::string_view id) {
    std::lock_guard lock{launches_mutex_};
    auto found = std::ranges::find(launches_, id, &Launch::id);
    if (found == launches_.end()) return std::nullopt;
    Launch launch = std::move(*found);
    launches_.erase(found);
    return launch;
}

void NotifyState::add_launch(Launch launch) {
    std::lock_guard lock{launches_mutex_};
    launches_.push_back(std::move(launch));
}

std::expected<void, linux::OpenSettingsError> NotifyState::open_settings() const { return service_->open_settings(); }

// The runtime is borrowed, so it must outlive the NotifyState. The empty assistant port makes
// assistant_available() false, and the empty observer is skipped.
NotifyDeps app_deps(framework::App& app) {
    return NotifyDeps{.windows = app_windows(app),
                      .runtime = &app.state<rt::Runtime>(),
                      .service = {},
                      .assistant = {},
                      .observe_focus = {},
                      .run_on_gui = [](std::function<void()> job) { framework::run_on_gui(std::move(job)); }};
}

void init(framework::App& app) {
    app.state<NotifyState>().init(headless::flags().headless ? Mode::headless : Mode::desktop);
}

void on_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event) {
    // An event that arrives while no NotifyState is registered is ignored.
    auto* state = app.try_state<NotifyState>();
    if (state == nullptr) return;
    using Kind = framework::WindowEvent::Kind;
    // Kinds without a case below stay `other`, which is noted but triggers neither the observer
    // nor a probe.
    auto kind = WindowEventKind::other;
    switch (event.kind()) {
        case Kind::resized: kind = WindowEventKind::resized; break;
        case Kind::moved: kind = WindowEventKind::moved; break;
        case Kind::focused: kind = WindowEventKind::focused; break;
        case Kind::unfocused: kind = WindowEventKind::unfocused; break;
        case Kind::close_requested: kind = WindowEventKind::close_requested; break;
        case Kind::destroyed: kind = WindowEventKind::destroyed; break;
    }
    state->on_window_event(window.label(), kind);
}

// Not a coroutine itself: the state is looked up at the call, not when the result is awaited.
boost::asio::awaitable<std::expected<NotifyStatus, ProbeError>> refresh(framework::App& app) {
    return app.state<NotifyState>().refresh();
}

std::expected<bool, ShowError> notify_show(framework::App& app, const ShowRequest& request) {
    return app.state<NotifyState>().show(request);
}

bool host_banner(framework::App& app, std::string_view title, std::optional<std::string_view> body) {
    return app.state<NotifyState>().host_banner(title, body);
}

void activate_target(framework::App& app, std::optional<std::string> route, bool assistant) {
    app.state<NotifyState>().activate_target(std::move(route), assistant);
}

bool in_view_now(framework::App& app) { return app.state<NotifyState>().in_view_now(); }

bool app_is_active(framework::App& app) { return app.state<NotifyState>().app_is_active(); }

void set_badge(framework::App& app, std::uint32_t count) { app.state<NotifyState>().set_badge(count); }

void on_signed_out(framework::App& app) { app.state<NotifyState>().on_signed_out(); }

}  // namespace corvane::notify
