/*
 * Keeps the table of browser views and turns requests on them into window operations by label.
 * BrowserHost owns the shared Inner and hands out BrowserView handles, which share that Inner and
 * look their entry up by label on each use. A request usually updates the entry under views_mutex,
 * releases it, then calls AppWindows, whose framework version runs the work on the GUI thread.
 * GUI-thread hooks take the same mutex, so holding it while waiting for that thread could
 * deadlock. person serialises creation, and hide_all and restore keep a suspension count that show
 * obeys.
 */
#include "browser_view/registry.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/gui_call.h"
#include "framework/app.h"
#include "log/log.h"

namespace corvane::browser_view {

namespace {

constexpr std::string_view log_target = "corvane::browser_view";
constexpr double max_magnitude = 100'000.0;

// The limit is inclusive and applies to the absolute value, so 100000 passes and -100001 does not.
// Finiteness needs its own test because a comparison with NaN is false. Negative sizes pass and
// are raised to zero in show.
bool is_placement(const PageRect& rect) {
    for (const double value : {rect.x, rect.y, rect.width, rect.height})
        if (!std::isfinite(value) || std::fabs(value) > max_magnitude) return false;
    return true;
}

bool is_person_label(std::string_view label) { return label == panel_label || label == assistant_label; }

// The framework offers no window placement, position or data-store
// clearing; those operations only run on a created view, and none is ever
// created here.
class FrameworkWindows final : public AppWindows {
public:
    explicit FrameworkWindows(framework::App& app) : app_{app} {}

    // The label is copied into the closure because a string_view does not own its text.
    bool has_window(std::string_view label) override {
        return framework::wait_on_gui([this, label = std::string{label}] { return app_.window(label) != nullptr; }, false);
    }
    std::expected<ContentFrame, std::string> content_frame(std::string_view) override {
        return std::unexpected(std::string{creation_refused});
    }
    std::expected<void, std::string> place(std::string_view, LogicalRect) override {
        return std::unexpected(std::string{creation_refused});
    }
    // Success means only that the request was handed over; a label without a window is skipped in
    // post and not reported. The same holds for load.
    std::expected<void, std::string> show(std::string_view label) override {
        post(label, [](framework::Window& window) { window.show(); });
        return {};
    }
    void hide(std::string_view label) override {
        post(label, [](framework::Window& window) { window.hide(); });
    }
    void focus(std::string_view label) override {
        post(label, [](framework::Window& window) { window.focus(); });
    }
    void request_close(std::string_view label) override {
        post(label, [](framework::Window& window) { window.close(); });
    }
    std::expected<void, std::string> load(std::string_view label, std::string_view url) override {
        post(label, [url = std::string{url}](framework::Window& window) { window.navigate(url); });
        return {};
    }
    void reload(std::string_view label) override {
        post(label, [](framework::Window& window) { window.evaluate_script("location.reload()"); });
    }
    std::expected<void, std::string> clear_data(std::string_view) override {
        return std::unexpected(std::string{creation_refused});
    }
    // An empty address counts as none, which lets BrowserView::current_url fall back to the
    // recorded one.
    std::optional<std::string> current_url(std::string_view label) override {
        return framework::wait_on_gui(
            [this, label = std::string{label}]() -> std::optional<std::string> {
                framework::Window* window = app_.window(label);
                if (window == nullptr) return std::nullopt;
                std::string url = window->url();
                if (url.empty()) return std::nullopt;
                return url;
            },
            std::optional<std::string>{});
    }

private:
    // The closure owns its label and action, so it stays usable if it runs after this call
    // returns. The window is looked up inside it, at the time of the action, because it may have
    // closed since the request.
    void post(std::string_view label, std::function<void(framework::Window&)> action) {
        framework::run_on_gui([this, label = std::string{label}, action = std::move(action)] {
            if (framework::Window* window = app_.window(label)) action(*window);
        });
    }

    framework::App& app_;
};

}  // namespace

// Absent values are written as null instead of being left out, and ordered_json keeps the keys in
// the order given here.
nlohmann::ordered_json to_json(const Status& status) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json notice = nullptr;
    if (status.notice)
        notice = nlohmann::ordered_json{
            {"kind", status.notice->kind}, {"url", text(status.notice->url)}, {"words", text(status.notice->words)}};
    return nlohmann::ordered_json{
        {"label", status.label},
        {"kind", status.agent ? "agent" : "person"},
        {"url", text(status.url)},
        {"title", text(status.title)},
        {"loading", status.loading},
        {"can_back", status.can_back},
        {"can_forward", status.can_forward},
        {"notice", std::move(notice)},
    };
}

// An address already in the list moves to the newest end: a, b plus a gives b, a. With eight
// others held, a new one pushes out the oldest.
void ViewState::remember_pending(std::string address) {
    std::erase(pending, address);
    pending.push_back(std::move(address));
    while (pending.size() > max_pending) pending.pop_front();
}

Status ViewState::status(std::string_view label) const {
    return Status{.label = std::string{label},
                  .agent = agent.has_value(),
                  .url = url,
                  .title = title,
                  .loading = loading,
                  .can_back = can_back,
                  .can_forward = can_forward,
                  .notice = notice};
}

std::shared_ptr<AppWindows> framework_windows(framework::App& app) { return std::make_shared<FrameworkWindows>(app); }

// Records the rectangle and moves the view's window over it, bringing the window to the front only
// when it was not fronted before. A rectangle that comes out under one unit wide or high hides the
// view and still counts as success.
std::expected<void, std::string> BrowserView::show(PageRect rect, double zoom) const {
    if (!is_placement(rect)) return std::unexpected(std::string{not_a_placement});
    AppWindows& windows = *inner_->windows;
    if (!windows.has_window(host_)) return std::unexpected(fmt::format("no {} window", host_));
    auto frame = windows.content_frame(host_);
    if (!frame) return std::unexpected(std::move(frame.error()));

    // A zoom that is zero, negative or not finite counts as 1, so it cannot collapse or flip the
    // rectangle.
    const double effective = std::isfinite(zoom) && zoom > 0 ? zoom : 1.0;
    rect.width = std::max(rect.width, 0.0);
    rect.height = std::max(rect.height, 0.0);
    const double width = rect.width * effective;
    const double height = rect.height * effective;
    // Tested after zooming: a width of 0.9 hides the view at zoom 1, but at zoom 1.25 it becomes
    // 1.125 and is shown.
    if (width < 1 || height < 1) {
        hide();
        return {};
    }
    // The count is read under its own lock and that lock released before views_mutex is taken, so
    // the two are never held together here.
    std::uint32_t depth = 0;
    {
        std::lock_guard lock{inner_->suspension_mutex};
        depth = inner_->suspension_depth;
    }
    const double scale = frame->scale > 0 ? frame->scale : 1.0;
    bool first_show = false;
    {
        std::lock_guard lock{inner_->views_mutex};
        if (auto found = inner_->views.find(label_); found != inner_->views.end()) {
            ViewState& state = found->second.state;
            // The rectangle is kept before zooming, together with the zoom as given, so a later
            // show can work the placement out afresh for wherever the host window then is.
            state.placement = std::pair{rect, zoom};
            state.visible = true;
            // While a dialog has the views suspended, the placement and the wish are stored but
            // fronted stays false, and restore brings the view up later. For a view already
            // fronted, a move does not raise its window again.
            if (depth == 0 && !state.fronted) {
                state.fronted = true;
                first_show = true;
            }
        }
    }
    // The frame's origin is in physical pixels and is divided by the scale, while the page offset
    // is multiplied by the zoom. Origin 200 at scale 2 with x 30 at zoom 1.5 gives 100 + 45 = 145.
    const LogicalRect logical{.x = frame->x / scale + rect.x * effective,
                              .y = frame->y / scale + rect.y * effective,
                              .width = width,
                              .height = height};
    if (auto placed = windows.place(label_, logical); !placed) return placed;
    if (first_show) return order_front(windows, label_);
    return {};
}

// Clearing visible as well as fronted makes this a lasting hide: restore and host_shown pass the
// view over. The placement stays but is not used until visible is set again.
void BrowserView::hide() const {
    {
        std::lock_guard lock{inner_->views_mutex};
        if (auto found = inner_->views.find(label_); found != inner_->views.end()) {
            found->second.state.visible = false;
            found->second.state.fronted = false;
        }
    }
    inner_->windows->hide(label_);
}

// The address is checked again here because the handle can be used without going through the
// navigate command. A refusal leaves the pending list and the notice untouched.
std::expected<void, std::string> BrowserView::navigate(const boost::urls::url& url, const HostFacts& own) const {
    if (auto checked = check_typed(url, own); !checked) return checked;
    const std::string address{url.buffer()};
    {
        std::lock_guard lock{inner_->views_mutex};
        if (auto found = inner_->views.find(label_); found != inner_->views.end()) {
            // The address joins the pending list and the old notice goes before the load is
            // requested. If the entry has gone, the load is still sent to the window.
            found->second.state.remember_pending(address);
            found->second.state.notice.reset();
        }
    }
    return inner_->windows->load(label_, address);
}

void BrowserView::reload() const {
    // current_url locks views_mutex itself, so it has to finish before the lock below is taken.
    // Without a readable address nothing is remembered, but the reload still goes ahead.
    if (auto url = current_url()) {
        std::lock_guard lock{inner_->views_mutex};
        if (auto found = inner_->views.find(label_); found != inner_->views.end())
            found->second.state.remember_pending(std::string{url->buffer()});
    }
    inner_->windows->reload(label_);
}

std::expected<void, std::string> BrowserView::clear() const { return inner_->windows->clear_data(label_); }

Status BrowserView::status() const {
    std::lock_guard lock{inner_->views_mutex};
    if (auto found = inner_->views.find(label_); found != inner_->views.end()) return found->second.state.status(label_);
    // A handle can outlive its entry. It then reports a blank state, with the agent it was made
    // with kept so that the kind stays right.
    ViewState gone;
    gone.agent = agent_;
    return gone.status(label_);
}

std::optional<boost::urls::url> BrowserView::current_url() const {
    // The window is asked first, with no lock held, because the framework version waits for the
    // GUI thread. The recorded address serves only when the window gives none.
    std::optional<std::string> text = inner_->windows->current_url(label_);
    if (!text) {
        std::lock_guard lock{inner_->views_mutex};
        if (auto found = inner_->views.find(label_); found != inner_->views.end()) text = found->second.state.url;
    }
    if (!text) return std::nullopt;
    // parse_uri needs a scheme, so text such as "example" yields no address.
    auto parsed = boost::urls::parse_uri(*text);
    if (!parsed) return std::nullopt;
    return boost::urls::url{*parsed};
}

// inner_ is declared before options_ and so is initialised first, taking make_view out before the
// rest of options is moved. With the members declared the other way round it would read from a
// moved-from object. Creation uses the copy in Inner; options_ serves for the closing wait.
BrowserHost::BrowserHost(HostFacts own, std::shared_ptr<AppWindows> windows, BrowserHostOptions options)
    : inner_{std::make_shared<Inner>(std::move(own), std::move(windows), std::move(options.make_view))},
      options_{std::move(options)} {}

// The handle gets copies of the host and agent, so it stays usable after the lock is released and
// even after the entry is erased.
std::optional<BrowserView> BrowserHost::get(std::string_view label) const {
    std::lock_guard lock{inner_->views_mutex};
    auto found = inner_->views.find(label);
    if (found == inner_->views.end()) return std::nullopt;
    return BrowserView{inner_, found->first, found->second.host, found->second.state.agent};
}

boost::asio::awaitable<std::expected<BrowserView, std::string>> BrowserHost::person(std::string window) {
    if (window != "main" && window != "assistant") co_return std::unexpected(std::string{not_main_window});
    const std::string label{person_of(window)};
    // Held until the coroutine ends, across its waits. The lookup comes after it, so of two
    // callers that arrive together the second finds the view the first one made instead of
    // creating another.
    auto held = co_await open_lock_.lock();
    if (auto existing = get(label)) co_return *existing;
    // The window of a view destroyed a moment ago may still be closing.
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor};
    // With the defaults this waits at most 20 times 100 ms, about two seconds. Creation is then
    // tried even if the old window is still there.
    for (int check = 0; check < options_.closing_checks && inner_->windows->has_window(label); ++check) {
        timer.expires_after(options_.closing_poll);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto created = create(label, window, std::nullopt, std::nullopt);
    if (!created) co_return std::unexpected(std::move(created.error().message));
    co_return std::move(*created);
}

// The entry is added only after make_view succeeds, so a refusal leaves nothing in the table. The
// maker runs with no lock held, and an entry already under this label is replaced with a fresh
// state. extra is ignored.
std::expected<BrowserView, ViewRefusal> BrowserHost::create(std::string_view label, std::string_view host,
                                                            std::optional<std::string> agent,
                                                            std::optional<std::string> extra) {
    static_cast<void>(extra);
    if (!inner_->make_view) return std::unexpected(ViewRefusal{.message = std::string{creation_refused}});
    if (auto made = inner_->make_view(label, host); !made) return std::unexpected(std::move(made.error()));
    {
        std::lock_guard lock{inner_->views_mutex};
        Entry entry{.state = {}, .host = std::string{host}};
        entry.state.agent = agent;
        inner_->views.insert_or_assign(std::string{label}, std::move(entry));
    }
    return BrowserView{inner_, std::string{label}, std::string{host}, std::move(agent)};
}

// A person view keeps its entry and window and is only blanked and hidden, so a later open can
// reuse it. Any other label is destroyed outright.
void BrowserHost::close(std::string_view label) {
    if (!is_person_label(label)) {
        destroy(label);
        return;
    }
    {
        std::lock_guard lock{inner_->views_mutex};
        auto found = inner_->views.find(label);
        if (found == inner_->views.end()) return;
        // Resetting the whole state also drops the placement, visible and fronted, so neither
        // restore nor host_shown brings the closed view back.
        found->second.state = ViewState{};
    }
    static_cast<void>(inner_->windows->load(label, "about:blank"));
    inner_->windows->hide(label);
}

// The entry goes first, so that lookups miss the view while its window is still closing. Until
// that window has gone, person may find it and wait.
void BrowserHost::destroy(std::string_view label) {
    bool removed = false;
    {
        std::lock_guard lock{inner_->views_mutex};
        if (auto found = inner_->views.find(label); found != inner_->views.end()) {
            inner_->views.erase(found);
            removed = true;
        }
    }
    {
        std::lock_guard lock{inner_->presented_mutex};
        // Runs even when no entry was found, so that presented does not go on naming this label
        // and bounds from main return to the panel view.
        if (inner_->presented == label) inner_->presented = std::string{panel_label};
    }
    if (!removed) return;
    static_cast<void>(inner_->windows->load(label, "about:blank"));
    inner_->windows->hide(label);
    inner_->windows->request_close(label);
}

// The panel label is accepted even before its view exists, as the open command needs. Any other
// label must be a view hosted by main, or the call changes nothing.
void BrowserHost::present(std::string_view label) {
    if (label != panel_label) {
        std::lock_guard lock{inner_->views_mutex};
        auto found = inner_->views.find(label);
        if (found == inner_->views.end() || found->second.host != "main") return;
    }
    std::lock_guard lock{inner_->presented_mutex};
    inner_->presented = std::string{label};
}

std::string BrowserHost::presented() const {
    std::lock_guard lock{inner_->presented_mutex};
    return inner_->presented;
}

// Equal numbers are accepted, and so is a wish when either side has no number. With 7 recorded, 6
// is refused and 7 replaces it. An unnumbered wish clears the recorded number, so a 3 that follows
// is accepted.
bool BrowserHost::note(std::string_view label, std::optional<std::uint64_t> seq, Want want) {
    std::lock_guard lock{inner_->wants_mutex};
    auto found = inner_->wants.find(label);
    if (found != inner_->wants.end()) {
        const auto& recorded = found->second.first;
        if (seq && recorded && *seq < *recorded) return false;
        found->second = {seq, std::move(want)};
        return true;
    }
    inner_->wants.emplace(std::string{label}, std::pair{seq, std::move(want)});
    return true;
}

std::optional<Want> BrowserHost::latest(std::string_view label) const {
    std::lock_guard lock{inner_->wants_mutex};
    auto found = inner_->wants.find(label);
    if (found == inner_->wants.end()) return std::nullopt;
    return found->second.second;
}

void BrowserHost::forget(std::string_view label) {
    std::lock_guard lock{inner_->wants_mutex};
    inner_->forget_locked(label);
}

void BrowserHost::set_gate(Gate gate) {
    // Declared before the lock, so it is destroyed after the lock is released. The old gate's
    // captures then run their destructors outside gate_mutex, where they could safely call back
    // into set_gate.
    Gate previous;
    std::lock_guard lock{inner_->gate_mutex};
    previous = std::exchange(inner_->gate, std::move(gate));
}

void BrowserHost::hide_all() {
    {
        std::lock_guard lock{inner_->suspension_mutex};
        // The count goes up before the views are collected, so a show that reads it from here on
        // stores its placement without fronting the view.
        ++inner_->suspension_depth;
    }
    std::vector<std::string> fronted;
    {
        std::lock_guard lock{inner_->views_mutex};
        for (auto& [label, entry] : inner_->views) {
            if (!entry.state.fronted) continue;
            // visible is left set, because it tells restore which views to bring back. A nested
            // call finds nothing fronted and only raises the count.
            entry.state.fronted = false;
            fronted.push_back(label);
        }
    }
    for (const auto& label : fronted) inner_->windows->hide(label);
}

void BrowserHost::restore() {
    {
        std::lock_guard lock{inner_->suspension_mutex};
        // The depth before the decrement decides: 2 becomes 1 and nothing is shown, 1 becomes 0
        // and the views return. At 0 there is no decrement, which would wrap the unsigned count,
        // but the views are still re-placed.
        const std::uint32_t depth = inner_->suspension_depth;
        if (depth > 0) --inner_->suspension_depth;
        if (depth >= 2) return;  // an outer dialog is still up
    }
    std::vector<std::tuple<std::string, PageRect, double>> placed;
    {
        std::lock_guard lock{inner_->views_mutex};
        // Includes views that were hidden by hide_all and those whose show arrived during the
        // suspension, each with its latest rectangle.
        for (const auto& [label, entry] : inner_->views)
            if (entry.state.visible && entry.state.placement)
                placed.emplace_back(label, entry.state.placement->first, entry.state.placement->second);
    }
    for (const auto& [label, rect, zoom] : placed) {
        // Looked up again because the view may have been destroyed after the list was copied. A
        // failure is logged and the remaining views are still tried.
        auto view = get(label);
        if (!view) continue;
        if (auto shown = view->show(rect, zoom); !shown)
            log::warn(log_target, "browser view: restore failed: {}", shown.error());
    }
}

void close_all(framework::App& app) {
    auto* host = app.try_state<BrowserHost>();
    if (host == nullptr) return;
    // destroy locks views_mutex and erases from the map, so the labels are copied first rather
    // than walking the map while it changes.
    std::vector<std::string> labels;
    {
        std::lock_guard lock{host->inner()->views_mutex};
        for (const auto& [label, entry] : host->inner()->views) labels.push_back(label);
    }
    for (const auto& label : labels) host->destroy(label);
}

// Does not validate: an unknown label also gives the panel view, so callers check the label first
// where that matters.
std::string_view person_of(std::string_view window_label) {
    return window_label == "assistant" ? assistant_label : panel_label;
}

std::expected<void, std::string> order_front(AppWindows& windows, std::string_view label) { return windows.show(label); }

}  // namespace corvane::browser_view
