#include "agents/signin/login/login_acp/acp.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "agents/engines/launch.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/logins.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/timeout.h"

namespace corvane::agents::login_acp {

namespace asio = boost::asio;
using engines::EngineId;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view method_id = "oauth-personal";

bool offers_method(const Json& answer) {
    if (!answer.is_object()) return false;
    const auto methods = answer.find("authMethods");
    if (methods == answer.end() || !methods->is_array()) return false;
    for (const auto& entry : *methods)
        if (entry.is_object())
            if (const auto id = entry.find("id"); id != entry.end() && id->is_string() && *id == method_id) return true;
    return false;
}

// How one attempt ended: none is success; else the adapter's message, if
// there was one.
struct Outcome {
    bool success = false;
    std::optional<std::string> message{};
};

asio::awaitable<Outcome> authenticate(framework::App& app, EngineId engine, std::uint64_t generation,
                                      acp::Connection& connection) {
    auto& logins = app.state<login::Logins>();
    auto& clock = logins.clock();
    const auto limits = login::seams_of(app).limits;
    auto initialized = co_await connection.initialize();
    if (!initialized || !offers_method(*initialized)) co_return Outcome{};
    auto pending = connection.handle().send(
        acp::Request{.method = "authenticate", .params = acp::JsonBox{Json{{"methodId", method_id}}}}, "sign-in");
    const auto deadline = clock.monotonic_now() + limits.acp_authenticate;
    bool opened = false;
    for (;;) {
        const auto left = deadline - clock.monotonic_now();
        if (left <= std::chrono::nanoseconds::zero())
            co_return Outcome{.message = acp::timeout_err("sign-in", limits.acp_authenticate).message};
        // Waits without taking: a tick ending as the answer comes must not
        // lose it.
        auto ready = co_await rt::timeout(clock, std::min<std::chrono::nanoseconds>(limits.acp_tick, left),
                                          pending.ready());
        if (ready) {
            auto answer = co_await pending.wait();
            if (answer) co_return Outcome{.success = true};
            co_return Outcome{.message = answer.error().message};
        }
        if (!logins.login_is_mine(engine, generation)) co_return Outcome{};
        if (opened) continue;
        for (const auto& line : connection.stderr_tail()) {
            const auto link = google_auth_url(line);
            if (!link) continue;
            if (auto done = app.state<auth::AuthState>().open_browser(*link); !done) co_return Outcome{};
            opened = true;
            break;
        }
    }
}

asio::awaitable<void> sign_in(framework::App& app, EngineId engine, std::uint64_t generation,
                              engines::Command command, std::optional<profiles::Profile> account) {
    auto& logins = app.state<login::Logins>();
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    if (!logins.login_is_mine(engine, generation)) co_return;
    const auto* who = account ? &*account : nullptr;
    const auto id = login::account_key(who);
    auto [events, unread] = acp::event_channel();
    Outcome outcome;
    auto child = acp::spawn(acp::SpawnSpec{.program = command.program.string(),
                                           .args = command.args,
                                           .env = env.child_env(engines::profile_config_env(engines::spec(engine), who)),
                                           .cwd = logins.data_dir()});
    if (child && child->id() > 0 && logins.register_current_login_child(engine, generation, child->id())) {
        auto connection = co_await acp::connect_spawned(std::move(*child), std::move(events));
        if (connection) {
            const auto limits = login::seams_of(app).limits;
            auto budgets = connection->budgets();
            budgets.initialize = limits.acp_initialize;
            connection->set_budgets(budgets);
            connection->set_clock(logins.clock());
            outcome = co_await authenticate(app, engine, generation, *connection);
            co_await connection->close();
        }
    }
    // A child that never reached a connection is killed with its group as
    // it goes out of scope.
    std::optional<login::LoginState> last;
    if (!outcome.success) {
        const bool refused = outcome.message && (outcome.message->find("not eligible") != std::string::npos ||
                                                 outcome.message->find("not available") != std::string::npos);
        last = login::LoginState::failed(std::string{refused ? not_enabled : not_completed});
    }
    if (!logins.finish_current_login(engine, generation, last)) co_return;
    if (!outcome.success) {
        emit_engines(app);
        co_return;
    }
    catalog_invalidate(app, engine, id, "sign-in finished");
    static_cast<void>(co_await refresh_engines(app, gate::Pass::account(engine, id, true)));
}

}  // namespace

std::optional<std::string> google_auth_url(std::string_view line) {
    const std::string lead = fmt::format("https://{}/", engines::vendor::google_oauth_host);
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])) != 0) ++at;
        std::size_t end = at;
        while (end < line.size() && std::isspace(static_cast<unsigned char>(line[end])) == 0) ++end;
        const auto word = line.substr(at, end - at);
        at = end;
        if (word.size() < lead.size() || !word.starts_with(lead)) continue;
        auto parsed = boost::urls::parse_uri(word);
        if (!parsed) return std::nullopt;
        boost::urls::url link{*parsed};
        link.normalize_scheme();
        if (link.scheme() != "https" || link.encoded_host() != engines::vendor::google_oauth_host) return std::nullopt;
        if (link.has_port() && link.port() != "443") return std::nullopt;
        if (link.has_userinfo()) return std::nullopt;
        if (link.has_port()) link.remove_port();
        const auto path = link.encoded_path();
        if (path != "/o/oauth2/v2/auth" && path != "/o/oauth2/auth") return std::nullopt;
        return std::string{link.buffer()};
    }
    return std::nullopt;
}

asio::awaitable<std::expected<void, std::string>> begin(framework::App& app, std::optional<profiles::Profile> account,
                                                       engines::EngineReadiness row) {
    auto& logins = app.state<login::Logins>();
    const auto engine = row.id;
    const auto& spec = engines::spec(engine);
    auto launch = engines::resolve_launch(spec, row.cli, row.node, row.adapter);
    if (!launch) co_return std::unexpected(std::move(launch.error()));
    auto command = engines::launch_command(spec, *launch);
    if (logins.login_is_live(engine)) co_return std::unexpected(std::string{"Google sign-in is already in progress."});
    const auto generation = logins.login_begin(engine);
    logins.set_login_state(engine, login::LoginState::waiting_browser());
    emit_engines(app);
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents: protocol sign-in", sign_in(app, engine, generation, std::move(command), std::move(account)));
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::agents::login_acp
