/*
 * Carries out a page's commands on its browser view and answers with the view's status as JSON,
 * with null, or with an error text. A command checks the calling window's label and finds the
 * registry before it touches a view. open, bounds, hide and close first record a wish through
 * BrowserHost::note, and one that arrives late with a lower number is dropped. open then waits for
 * the view and carries out whichever wish stands by that time, which may be a bounds or hide that
 * came in during the wait.
 */
#include "browser_view/commands.h"

#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "text/overloaded.h"

namespace corvane::browser_view {

namespace {

// Goes into error texts: a three-element array gives "invalid length 3, expected struct PageRect
// with 4 elements".
constexpr std::string_view rect_type = "struct PageRect";

// The caller check, then the registry check; answers the registry.
std::expected<BrowserHost*, std::string> prologue(framework::App& app, const std::string& caller) {
    // Later code relies on this test, because person_of maps any label other than "assistant" to
    // the panel view.
    if (caller != "main" && caller != "assistant") return std::unexpected(std::string{not_main_window});
    auto* host = app.try_state<BrowserHost>();
    if (host == nullptr) return std::unexpected(std::string{not_ready});
    return host;
}

nlohmann::ordered_json status_or_null(const std::optional<BrowserView>& view) {
    return view ? to_json(view->status()) : nlohmann::ordered_json(nullptr);
}

bool is_action(std::string_view action) {
    constexpr std::array<std::string_view, 6> actions{"back", "forward", "reload", "close", "hide", "clear"};
    return std::ranges::find(actions, action) != actions.end();
}

}  // namespace

// Only the shape and the number types are checked here. Values that are not finite or are too
// large pass and are refused later by BrowserView::show.
std::expected<PageRect, json::Error> read_page_rect(const json::Value& value) {
    if (value.is_array()) {
        if (value.size() != 4)
            return std::unexpected(json::Error{fmt::format("invalid length {}, expected {} with 4 elements", value.size(), rect_type)});
        std::array<double, 4> numbers{};
        for (std::size_t i = 0; i < 4; ++i) {
            auto number = json::read<double>(value[i]);
            if (!number) return std::unexpected(number.error());
            numbers[i] = *number;
        }
        return PageRect{numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    auto object = json::ObjectReader::of(value, rect_type);
    if (!object) return std::unexpected(object.error());
    PageRect rect;
    // Each key is tied to the field it fills and read in this order, so an object with a bad y and
    // a bad width reports y.
    for (auto [key, field] : {std::pair{"x", &rect.x}, std::pair{"y", &rect.y}, std::pair{"width", &rect.width},
                              std::pair{"height", &rect.height}}) {
        auto number = object->required<double>(key);
        if (!number) return std::unexpected(number.error());
        *field = *number;
    }
    return rect;
}

Outcome status(framework::App& app, const std::string& caller) {
    auto host = prologue(app, caller);
    if (!host) return std::unexpected(std::move(host.error()));
    return status_or_null((*host)->get(person_of(caller)));
}

// The caller's label is taken by value because an awaitable's body starts only once it is awaited,
// when a referenced argument might already be gone. app stays a reference and must outlive the
// whole operation.
boost::asio::awaitable<Outcome> open(framework::App& app, std::string caller, PageRect rect,
                                     std::optional<std::uint64_t> seq, double zoom) {
    auto host = prologue(app, caller);
    if (!host) co_return std::unexpected(std::move(host.error()));
    BrowserHost& registry = **host;
    const std::string label{person_of(caller)};
    // The wish is recorded before the wait below, so that a later bounds, hide or close is ordered
    // against it while the view is still being made.
    if (!registry.note(label, seq, Place{rect})) co_return std::unexpected(std::string{superseded});
    // Done before the wait, so that bounds calls from main that arrive meanwhile are recorded for
    // the panel view and found by this open.
    if (caller == "main") registry.present(panel_label);
    auto view = co_await registry.person(caller);
    if (!view) co_return std::unexpected(std::move(view.error()));
    // A bounds, hide or close accepted while the view was being made wins.
    const auto latest = registry.latest(label);
    // Nothing accepted meanwhile leaves the view hidden.
    const Want want = latest.value_or(Want{Hide{}});
    // The record can be missing here although this call made one: on_page_load forgets it when the
    // host page starts loading again, and the view is then hidden.
    auto shown = std::visit(text::overloaded{
                                [&](const Place& place) -> std::expected<void, std::string> {
                                    return view->show(place.rect, zoom);
                                },
                                [&](const Hide&) -> std::expected<void, std::string> {
                                    view->hide();
                                    return {};
                                },
                            },
                            want);
    if (!shown) co_return std::unexpected(std::move(shown.error()));
    co_return to_json(view->status());
}

Outcome bounds(framework::App& app, const std::string& caller, PageRect rect, std::optional<std::uint64_t> seq,
               double zoom) {
    auto host = prologue(app, caller);
    if (!host) return std::unexpected(std::move(host.error()));
    BrowserHost& registry = **host;
    // main may be showing another view it hosts in the same place, so its rectangle goes to the
    // presented one. The assistant window has a single target.
    const std::string target = caller == "main" ? registry.presented() : std::string{assistant_label};
    // The wish is recorded even when no view exists yet, which is how an open still in progress
    // learns the newest rectangle. A superseded call answers null, just as a successful one does.
    if (!registry.note(target, seq, Place{rect})) return nlohmann::ordered_json(nullptr);
    auto view = registry.get(target);
    if (!view) return nlohmann::ordered_json(nullptr);
    if (auto shown = view->show(rect, zoom); !shown) return std::unexpected(std::move(shown.error()));
    return nlohmann::ordered_json(nullptr);
}

boost::asio::awaitable<Outcome> navigate(framework::App& app, std::string caller, std::string url) {
    auto host = prologue(app, caller);
    if (!host) co_return std::unexpected(std::move(host.error()));
    BrowserHost& registry = **host;
    // The address is judged before the view is requested, so a refused address never causes a view
    // to be created.
    auto address = typed_rule(url, registry.own());
    if (!address) co_return std::unexpected(std::move(address.error()));
    auto view = co_await registry.person(caller);
    if (!view) co_return std::unexpected(std::move(view.error()));
    if (auto loaded = view->navigate(*address, registry.own()); !loaded)
        co_return std::unexpected(std::move(loaded.error()));
    co_return to_json(view->status());
}

boost::asio::awaitable<Outcome> control(framework::App& app, std::string caller, std::string action,
                                        std::optional<std::uint64_t> seq) {
    // Repeats the test in prologue so that a wrong caller is told so before the action is looked
    // at. The order of errors is caller, then action, then registry.
    if (caller != "main" && caller != "assistant") co_return std::unexpected(std::string{not_main_window});
    if (!is_action(action)) co_return std::unexpected(std::string{unknown_action});
    auto host = prologue(app, caller);
    if (!host) co_return std::unexpected(std::move(host.error()));
    BrowserHost& registry = **host;
    const std::string label{person_of(caller)};

    if (action == "clear") {
        // Uses person rather than get, so clear creates the view when it is missing, unlike the
        // other actions.
        auto view = co_await registry.person(caller);
        if (!view) co_return std::unexpected(std::move(view.error()));
        if (auto cleared = view->clear(); !cleared) co_return std::unexpected(std::move(cleared.error()));
        co_return to_json(view->status());
    }
    if (action == "hide" || action == "close") {
        // A superseded hide or close changes nothing and answers the view's present status. When
        // accepted, the wish also reaches an open that is still waiting for its view.
        if (!registry.note(label, seq, Hide{})) co_return status_or_null(registry.get(label));
        if (action == "close") {
            registry.close(label);
            co_return nlohmann::ordered_json(nullptr);
        }
    }
    // hide, reload, back and forward act on an existing view only; with none they answer null
    // rather than fail.
    auto view = registry.get(label);
    if (!view) co_return nlohmann::ordered_json(nullptr);
    if (action == "reload") view->reload();
    if (action == "hide") view->hide();
    // back and forward: the view's history is not reachable on this platform.
    co_return to_json(view->status());
}

}  // namespace corvane::browser_view
