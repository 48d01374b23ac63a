/*
 * Connects the browser tools to the running program: the session journal and facts, signed-in
 * platform requests, and browser views found by label. A platform request goes through signed_in,
 * is sent, has its body parsed, and passes its result through with_context_async under the sign-in
 * taken at the start. View calls look up the host, then the view by its label, and act on it; page
 * scripts and pictures go on to the driver that AppViews owns. State is looked up at each call and
 * not cached, so a piece that is not registered gives an empty value or a message.
 */
#include "agents/browser_tools/browser_app/app.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/broker/registry/registry.h"
#include "agents/browser_tools/state.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "web/text.h"

namespace corvane::agents::browser_app {

namespace {

// Applied last in agent_name, after the trim and after the fallback is chosen.
constexpr std::size_t agent_name_chars = 60;

// Copies the shared_ptr out of the map inside the callback, so the session stays alive for the
// caller even if its map entry goes away. Null stands both for a program without SessionsState and
// for an id the map does not hold.
std::shared_ptr<session::Session> live_session(framework::App& app, std::string_view sid) {
    auto* agents = app.try_state<SessionsState>();
    if (agents == nullptr) return nullptr;
    return agents->sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        const auto found = map.find(std::string{sid});
        return found == map.end() ? nullptr : found->second;
    });
}

// A body that is not JSON counts as null.
nlohmann::ordered_json body_json(const std::string& body) {
    auto parsed = json::parse(body);
    return parsed ? std::move(*parsed) : nlohmann::ordered_json(nullptr);
}

// Accepts both shapes of the member: {"site": {"id": 7}} and {"site": 7} give 7. Negative,
// fractional and text ids such as -7, 7.5 and "7" give nullopt. An object without a usable id
// falls through to the last test and fails it.
std::optional<std::uint64_t> site_id_of(const nlohmann::ordered_json& row) {
    const auto site = row.find("site");
    if (site == row.end()) return std::nullopt;
    if (site->is_object()) {
        const auto id = site->find("id");
        if (id != site->end() && id->is_number_unsigned()) return id->get<std::uint64_t>();
    }
    if (site->is_number_unsigned()) return site->get<std::uint64_t>();
    return std::nullopt;
}

// What one platform call of the browser tools needs: the sign-in it is made
// under (and fenced by at its end) and the shared client.
struct SignedIn {
    // The auth state and the client are borrowed, so both must outlive the awaits of the call that
    // holds this struct.
    auth::AuthState& auth;
    // Held by value: the token, the base address and the closing fence of one call all come from
    // this one copy, even if the sign-in changes while the request is under way.
    auth::AuthContext context;
    const net::HttpClient& client;

    [[nodiscard]] net::HttpHeader bearer() const {
        return net::HttpHeader{.name = "Authorization", .value = "Bearer " + context.token, .sensitive = net::Sensitive::yes};
    }
};

// `failed` is a format text with one {} place, filled only when the HTTP client is missing.
// Sign-in failures come back with their own message and ignore it.
std::expected<SignedIn, std::string> signed_in(framework::App& app, std::string_view failed) {
    auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return std::unexpected(std::string{auth::to_message(auth::ContextError::signed_out)});
    auto context = auth->context();
    if (!context) return std::unexpected(std::string{auth::to_message(context.error())});
    auto* machine = app.try_state<machine::MachineState>();
    // A missing machine state and one without a client end in the same null, so one test answers
    // both.
    const auto* client = machine == nullptr ? nullptr : machine->client();
    // fmt::runtime is needed because `failed` is a parameter and cannot be checked at compile
    // time; malformed braces in it would throw here.
    if (client == nullptr) return std::unexpected(fmt::format(fmt::runtime(failed), "no HTTP client"));
    return SignedIn{.auth = *auth, .context = std::move(*context), .client = *client};
}

}  // namespace

// An entry for a session that is no longer live is dropped silently.
void AppEnv::journal(std::string_view sid, nlohmann::ordered_json value) {
    if (auto live = live_session(app_, sid)) live->journal("browser", std::move(value));
}

std::optional<browser_tools::SessionFacts> AppEnv::session(std::string_view sid) {
    auto live = live_session(app_, sid);
    if (!live) return std::nullopt;
    // The summary is a copy, so the session can be released on the next line; nothing below needs
    // it alive.
    const auto summary = live->summary();
    live.reset();
    // Each alternative of the anchor needs a `group` member of one common type, or this visit does
    // not compile.
    const auto gid = std::visit([](const auto& kind) { return kind.group; }, summary.anchor.kind);
    // Group 0 counts as no group, and the caller gets the same nullopt as for an unknown session.
    if (gid == 0) return std::nullopt;
    // This default stays when there is no broker, no name, or a name of separators only. The trim
    // is just for that test: a usable name keeps its outer spaces.
    std::string workspace{"this workspace"};
    if (auto* broker = app_.try_state<broker::BrokerState>()) {
        if (auto named = broker->workspace_of(sid); named && !text::trim(*named, text::separator_space).empty())
            workspace = std::move(*named);
    }
    return browser_tools::SessionFacts{.agent = agent_name(summary), .workspace = std::move(workspace), .gid = gid};
}

// Empty means that no auth state is registered. The base is read anew here, while the request
// methods use the one in their context.
std::string AppEnv::origin() {
    auto* auth = app_.try_state<auth::AuthState>();
    return auth == nullptr ? std::string{} : auth->api_base();
}

boost::asio::awaitable<std::expected<std::vector<browser_tools::MockupSite>, std::string>> AppEnv::mockup_sites(
    std::uint64_t gid) {
    using Rows = std::expected<std::vector<browser_tools::MockupSite>, std::string>;
    // Serves twice: signed_in fills it for a missing client, and the transport error fills it
    // below.
    constexpr std::string_view unread = "the mockups could not be read: {}";
    auto call = signed_in(app_, unread);
    if (!call) co_return Rows{std::unexpect, std::move(call.error())};
    // One request is made and no further page is asked for, so the rows come from this single
    // answer.
    net::HttpRequest request{
        .method = net::Method::get,
        .url = fmt::format("{}/api/corvane/mockup?group={}&graph=default&size=100", call->context.api_base, gid),
        .headers = {call->bearer()},
    };
    auto response = co_await call->client.send(std::move(request));
    if (!response) co_return Rows{std::unexpect, fmt::format(unread, net::to_message(response.error()))};
    // Parsed before the status test without harm: an HTML error page becomes null, and the HTTP
    // message below still reports its status.
    const auto body = body_json(response->body);
    if (response->status < 200 || response->status > 299)
        co_return Rows{std::unexpect, fmt::format("the mockups could not be read (HTTP {})", response->status)};
    // The rows are built inside the fence, against the context the request was sent under. The
    // lambda captures by reference, which holds because it is awaited here while `body` is still
    // in the coroutine frame.
    co_return co_await call->auth.with_context_async(app_.state<rt::Runtime>(), call->context,
                                                     [&]() -> Rows { return mockup_rows(body); });
}

boost::asio::awaitable<std::expected<std::string, std::string>> AppEnv::gate_pass(std::uint64_t site,
                                                                                  std::string host,
                                                                                  std::string next) {
    using Pass = std::expected<std::string, std::string>;
    constexpr std::string_view unmade = "the mockup pass could not be made: {}";
    auto call = signed_in(app_, unmade);
    if (!call) co_return Pass{std::unexpect, std::move(call.error())};
    // The ordered JSON type keeps the members in the order they are set: site, h, next.
    nlohmann::ordered_json body;
    body["site"] = site;
    body["h"] = std::move(host);
    body["next"] = std::move(next);
    net::HttpRequest request{
        .method = net::Method::post,
        .url = call->context.api_base + "/api/sites/gate/pass",
        .headers = {call->bearer(), net::HttpHeader{.name = "Content-Type", .value = "application/json"}},
        .body = body.dump(),
    };
    auto response = co_await call->client.send(std::move(request));
    if (!response) co_return Pass{std::unexpect, fmt::format(unmade, net::to_message(response.error()))};
    const auto reply = body_json(response->body);
    // The nested address wins: {"data": {"url": "a"}, "url": "b"} gives a. The top-level url is
    // tried only when data holds no text url.
    std::optional<std::string> address;
    if (reply.is_object()) {
        const auto data = reply.find("data");
        if (data != reply.end() && data->is_object()) {
            const auto url = data->find("url");
            if (url != data->end() && url->is_string()) address = url->get<std::string>();
        }
        if (!address) {
            const auto url = reply.find("url");
            if (url != reply.end() && url->is_string()) address = url->get<std::string>();
        }
    }
    // A 2xx reply without an address is refused too, so "HTTP 200" in this message means that no
    // url text was found. Past this test `address` is set, and the lambda below may dereference
    // it.
    if (response->status < 200 || response->status > 299 || !address)
        co_return Pass{std::unexpect, fmt::format("the mockup pass was refused (HTTP {})", response->status)};
    co_return co_await call->auth.with_context_async(app_.state<rt::Runtime>(), call->context,
                                                     [&]() -> Pass { return *address; });
}

boost::asio::awaitable<std::expected<std::string, std::string>> AppViews::agent(std::string sid, std::string script) {
    using Label = std::expected<std::string, std::string>;
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) co_return Label{std::unexpect, std::string{not_ready}};
    // Tests the form only: 1 to 64 ASCII letters, digits, hyphens or underscores. The ranges are
    // spelled out, so the locale has no say.
    const bool well_formed = !sid.empty() && sid.size() <= 64 && std::all_of(sid.begin(), sid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!well_formed) co_return Label{std::unexpect, std::string{unknown_session}};
    // Declared outside the block, with a placeholder refusal, so that the lock is already released
    // when the outcome is examined.
    std::expected<browser_view::BrowserView, browser_view::ViewRefusal> created{std::unexpect};
    std::string label;
    {
        // Taking the number and creating the view happen under one lock, so two openings cannot
        // interleave between the two steps.
        auto held = co_await host->open_lock().lock();
        label = fmt::format("{}{}", browser_view::agent_prefix, host->next_agent_view());
        created = host->create(label, "main", sid, std::move(script));
    }
    if (!created) {
        // Only this refusal gets a fixed text that tells the user what to do; the others pass on
        // the host's own message.
        if (created.error().code == browser_view::ViewRefusal::Code::no_host_window)
            co_return Label{std::unexpect, std::string{open_main_window}};
        co_return Label{std::unexpect, std::move(created.error().message)};
    }
    co_return label;
}

bool AppViews::exists(std::string_view label) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    return host != nullptr && host->get(label).has_value();
}

void AppViews::close(std::string_view label) {
    if (auto* host = app_.try_state<browser_view::BrowserHost>()) host->close(label);
}

void AppViews::present(std::string_view label) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) return;
    // The panel is hidden before another view is shown. When the panel itself is asked for, this
    // is skipped, or it would be hidden just before it is presented.
    if (label != browser_view::panel_label) {
        if (auto panel = host->get(browser_view::panel_label)) panel->hide();
    }
    host->present(label);
}

void AppViews::set_gate(std::optional<browser_view::Gate> gate) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) return;
    // Clearing is not a separate call: nullopt becomes a default-made Gate, handed over like a
    // real one.
    host->set_gate(gate ? std::move(*gate) : browser_view::Gate{});
}

// Touches no view but still needs the host, since the rule judges the text against the host's
// own() value.
std::expected<boost::urls::url, std::string> AppViews::typed(std::string_view text) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) return std::unexpected(std::string{not_ready});
    return browser_view::typed_rule(text, host->own());
}

// Tells two failures apart: not_ready without a host, browser_closed when the label has no view.
std::expected<void, std::string> AppViews::navigate(std::string_view label, const boost::urls::url& url) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) return std::unexpected(std::string{not_ready});
    auto view = host->get(label);
    if (!view) return std::unexpected(std::string{browser_closed});
    return view->navigate(url, host->own());
}

void AppViews::back(std::string_view label) {
    // The view host offers no history step for these views here.
    if (auto* host = app_.try_state<browser_view::BrowserHost>()) static_cast<void>(host->get(label));
}

// Shares back's path, as neither direction has a step to make.
void AppViews::forward(std::string_view label) { back(label); }

void AppViews::reload(std::string_view label) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) return;
    if (auto view = host->get(label)) view->reload();
}

// nullopt can mean no host, no such view, or a view that reports no address; callers cannot tell
// these apart.
std::optional<boost::urls::url> AppViews::current_url(std::string_view label) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) return std::nullopt;
    auto view = host->get(label);
    return view ? view->current_url() : std::nullopt;
}

std::optional<browser_view::Status> AppViews::status(std::string_view label) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    if (host == nullptr) return std::nullopt;
    auto view = host->get(label);
    if (!view) return std::nullopt;
    return view->status();
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> AppViews::eval(std::string label,
                                                                                       std::string script,
                                                                                       bool driver) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    // The view handle sits in the coroutine frame because the driver takes it by reference and may
    // suspend. The label is not looked up again once the driver runs.
    std::optional<browser_view::BrowserView> view;
    if (host != nullptr) view = host->get(label);
    if (!view) co_return co_await closed();
    co_return co_await driver_->eval(*view, std::move(script), driver);
}

boost::asio::awaitable<std::expected<std::string, std::string>> AppViews::snapshot(std::string label) {
    auto* host = app_.try_state<browser_view::BrowserHost>();
    std::optional<browser_view::BrowserView> view;
    if (host != nullptr) view = host->get(label);
    if (!view) co_return std::expected<std::string, std::string>{std::unexpect, std::string{browser_closed}};
    co_return co_await driver_->snapshot(*view);
}

void end(framework::App& app, std::string_view sid) {
    auto* state = app.try_state<browser_tools::BrowserToolsState>();
    if (state == nullptr) return;
    // Lives until this function returns, so the state must not keep a reference to it.
    AppViews views{app};
    state->end(views, sid);
}

void end_all(framework::App& app) {
    auto* state = app.try_state<browser_tools::BrowserToolsState>();
    if (state == nullptr) return;
    AppViews views{app};
    state->end_all(views);
}

std::string agent_name(const session::SessionSummary& summary) {
    // Presence decides, not content: a label of spaces still displaces the title, and the name
    // then comes from the engine. The title counts only when there is no label at all.
    const auto& chosen = summary.label ? summary.label : summary.title;
    std::string name;
    if (chosen) name = std::string{text::trim(*chosen, text::separator_space)};
    if (name.empty()) {
        if (const auto engine = engines::parse_engine(summary.engine))
            name = std::string{engines::spec(*engine).label};
        else
            name = "The agent";
    }
    return text::first_chars(name, agent_name_chars);
}

// A reply of the wrong outer shape gives an empty list, and a row that cannot be used is skipped,
// so one bad row does not cost the others.
std::vector<browser_tools::MockupSite> mockup_rows(const nlohmann::ordered_json& reply) {
    std::vector<browser_tools::MockupSite> rows;
    if (!reply.is_object()) return rows;
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_array()) return rows;
    for (const auto& row : *data) {
        if (!row.is_object()) continue;
        const auto url = row.find("url");
        if (url == row.end() || !url->is_string()) continue;
        // The parse result is a view into the row's own string, which is why get_ref is used: a
        // temporary copy would leave it dangling. A URL without a scheme does not parse, and its
        // row is skipped.
        const auto parsed = boost::urls::parse_uri(url->get_ref<const std::string&>());
        if (!parsed) continue;
        const auto id = site_id_of(row);
        const auto place = browser_tools::host_port(*parsed);
        if (!id || !place) continue;
        // The first row for a host and port wins: rows with ids 4 and 9 for the same place leave
        // only 4.
        const bool taken = std::any_of(rows.begin(), rows.end(),
                                       [&](const browser_tools::MockupSite& site) { return site.host_port == *place; });
        if (!taken) rows.push_back({.host_port = *place, .id = *id});
    }
    return rows;
}

// A coroutine, so that eval can await it just as it awaits the driver.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> closed() {
    co_return std::expected<nlohmann::ordered_json, std::string>{std::unexpect, std::string{browser_closed}};
}

// The runtime pointer is read once, here, so the Runtime has to be registered before this call for
// the tools to receive it.
void init(framework::App& app, std::filesystem::path sites_path, rt::Clock* clock, durable::FileOps* ops) {
    app.manage<browser_tools::BrowserToolsState>(browser_tools::NewOptions{
        .env = std::make_shared<AppEnv>(app),
        .sites_path = std::move(sites_path),
        .clock = clock,
        .ops = ops,
        .runtime = app.try_state<rt::Runtime>(),
    });
}

}  // namespace corvane::agents::browser_app
