// The start's engine conversation: the adapter opened, then the saved
// conversation loaded (a fresh adapter when that fails) or a new one.

#include <algorithm>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/engines/options/catalogs.h"
#include "agents/engines/workload/delegation.h"
#include "agents/google/boundary/boundary.h"
#include "agents/session/start/start_steps.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"
#include "rt/oneshot.h"
#include "rt/timeout.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using model_selection::FailureKind;
using model_selection::StartFailure;

namespace {

constexpr const char* target = "corvane::agents::session";
constexpr std::string_view default_sign_in_hint = "sign in to the engine in a terminal";

enum class Attempt { first, after_load };

std::optional<acp::JsonBox> meta_of(const Session& session) {
    if (session.engine != engines::EngineId::claude) return std::nullopt;
    if (session.helper_boundary) return acp::JsonBox{google::claude_boundary(session.helper_boundary->tools)};
    if (session.start_selection && session.start_selection->workload)
        return acp::JsonBox{workload::claude_meta(*session.start_selection->workload)};
    return std::nullopt;
}

acp::SessionPlace place_of(const StartRun& run, const std::vector<Json>& servers) {
    Json list = Json::array();
    for (const auto& server : servers) list.push_back(server);
    return acp::SessionPlace{.cwd = run.spec.cwd,
                             .additional_directories = run.spec.additional_dirs,
                             .mcp_servers = acp::JsonBox{std::move(list)},
                             .meta = meta_of(*run.session)};
}

Json options_of(const Json& reply) {
    if (!reply.is_object()) return nullptr;
    const auto found = reply.find("configOptions");
    if (found == reply.end() || !found->is_array()) return nullptr;
    return *found;
}

// Keeps the reply's engine session, options and mode state, then tells the
// sink what the engine advertised. The options and modes are engine JSON the
// pages and agents/options.json show: every known value is hidden in them
// first.
void keep_reply(Session& session, std::string acp_session_id, const acp::Stamped& reply) {
    Json options = options_of(*reply.value);
    local_secrets::scrub_strings(session.sid, options);
    std::optional<Json> modes;
    if (const auto found = reply.value->find("modes"); reply.value->is_object() && found != reply.value->end()) {
        modes = *found;
        local_secrets::scrub_strings(session.sid, *modes);
    }
    auto observation = observation_at(reply.receipt, options, session.clock->wall_now());
    session.inner.with([&](Inner& in) {
        in.acp_session_id = std::move(acp_session_id);
        in.accept_config_options(reply.receipt, options);
        if (modes && in.capabilities.is_object()) in.capabilities["modes"] = std::move(*modes);
    });
    session.sink->observed_options(session.summary(), observation);
}

// One of the conversation requests on the connection open stored. A close
// that emptied the slot first ends it as the connection's end would.
template <typename Send>
asio::awaitable<std::expected<acp::Stamped, acp::ProtocolError>> on_connection(Session& session, std::string_view what,
                                                                               Send send) {
    auto slot = co_await session.conn.lock();
    if (!slot->has_value()) co_return std::unexpected(acp::connection_ended_err(what));
    co_return co_await send(**slot);
}

asio::awaitable<void> drain_replay(const StartRun& run, const Live& live) {
    auto [done, reached] = rt::oneshot<std::monostate>();
    if (!live.events.send(acp::Drain{.done = std::move(done)})) co_return;
    // A slow pump is no failure: the start goes on after the fence budget.
    [[maybe_unused]] auto waited = co_await rt::timeout(*run.session->clock, run.spec.budgets.fence, reached.receive());
}

struct Opening {
    std::optional<Opened> opened;
    StepEnd ended;
};

// Opens the adapter; a failure fails the session and says how the start ends.
asio::awaitable<Opening> open_adapter(StartRun& run, acp::SpawnSpec spec, Attempt attempt) {
    OpenArgs args{.spec = std::move(spec), .observer = run.spec.line_observer, .spawner = run.spec.spawner,
                  .budgets = run.spec.budgets.connection};
    if (attempt == Attempt::first) args.child = std::exchange(run.early_child, std::nullopt);
    auto opened = co_await run.session->open(std::move(args));
    if (opened) co_return Opening{.opened = std::move(*opened), .ended = std::nullopt};

    auto& session = *run.session;
    const bool first = attempt == Attempt::first;
    if (const auto* text = std::get_if<std::string>(&opened.error())) {
        if (run.agent_anchored) {
            std::string message = first ? "the selected agent account could not start"
                                        : "the selected agent account could not restart after loading";
            session.fail(message);
            co_return Opening{.opened = std::nullopt, .ended = failed_start(run, StartFailure{std::move(message)})};
        }
        session.fail((first ? "adapter could not start: " : "adapter could not restart after a failed load: ") + *text);
        co_return Opening{.opened = std::nullopt, .ended = StepEnd{run.session}};
    }
    const auto& error = std::get<acp::ProtocolError>(opened.error());
    if (run.agent_anchored) {
        std::string message = first ? "the selected agent account could not initialize"
                                    : "the selected agent account could not initialize after loading";
        session.fail(message);
        co_await session.teardown();
        co_return Opening{.opened = std::nullopt, .ended = failed_start(run, StartFailure{std::move(message)})};
    }
    co_await session.fail_with_tail((first ? "initialize failed: " : "initialize failed after a failed load: ") +
                                    acp::describe(error));
    co_return Opening{.opened = std::nullopt, .ended = StepEnd{run.session}};
}

bool strict_source(const std::optional<model_selection::Selection>& selection) {
    return selection && (selection->source == "capacity" || selection->source == "mapping" || selection->source == "pin");
}

void replace_codex_config(acp::SpawnSpec& spec, engines::EngineId engine, const std::optional<std::string>& value) {
    const auto name = engines::spec(engine).merged_config_env;
    if (!name) return;
    std::erase_if(spec.env, [&](const auto& pair) { return pair.first == *name; });
    if (value) spec.env.emplace_back(*name, *value);
}

asio::awaitable<StepEnd> new_conversation(StartRun& run, std::vector<Json> servers) {
    auto& session = *run.session;
    auto place = place_of(run, servers);
    // Named: GCC 12 miscompiles such temporaries inside a co_await.
    auto send = [place = std::move(place)](const acp::Connection& c) { return c.new_session_with_meta(place); };
    auto reply = co_await on_connection(session, "session/new", std::move(send));
    if (reply) {
        std::string id;
        if (const auto found = reply->value->find("sessionId"); reply->value->is_object() && found != reply->value->end())
            id = found->is_string() ? found->get<std::string>() : found->dump();
        keep_reply(session, std::move(id), *reply);
        co_return std::nullopt;
    }

    const auto& error = reply.error();
    if (error.code == acp::auth_required) {
        const std::string hint = session.sign_in_hint.value_or(std::string{default_sign_in_hint});
        session.sink->account_refused(session.summary());
        session.fail("sign in required — " + hint);
        co_await session.teardown();
        if (run.agent_anchored)
            co_return failed_start(run, StartFailure::candidate("the selected agent account needs sign-in"));
        co_return StepEnd{run.session};
    }
    if (run.agent_anchored) {
        std::string message = "scoped Corvane tools could not initialize for this agent";
        session.fail(message);
        co_await session.teardown();
        co_return failed_start(run, StartFailure{std::move(message)});
    }
    co_await session.fail_with_tail("session/new failed: " + acp::describe(error));
    co_return StepEnd{run.session};
}

}  // namespace

asio::awaitable<StepEnd> start_conversation(StartRun& run) {
    auto& session = *run.session;
    auto spawn = run.spec.spawn;
    auto first = co_await open_adapter(run, std::move(spawn), Attempt::first);
    if (!first.opened) co_return std::move(first.ended);
    std::vector<Json> servers = run.spec.mcp_servers;

    if (!run.spec.continue_from) {
        first.opened.reset();
        co_return co_await new_conversation(run, std::move(servers));
    }
    const auto& from = *run.spec.continue_from;
    const Json& reply = *first.opened->reply;
    const bool can_load = reply.is_object() && reply.contains("agentCapabilities") &&
                          reply["agentCapabilities"].is_object() &&
                          reply["agentCapabilities"].value("loadSession", false) == true;
    if (!can_load || !from.acp_session_id) {
        session.continued(from.sid, "fresh", from.detail);
        first.opened.reset();
        co_return co_await new_conversation(run, std::move(servers));
    }

    auto place = place_of(run, servers);
    auto send = [id = *from.acp_session_id, place = std::move(place)](const acp::Connection& c) {
        return c.load_with_meta(id, place);
    };
    auto loaded = co_await on_connection(session, "session/load", std::move(send));
    if (loaded) {
        keep_reply(session, *from.acp_session_id, *loaded);
        co_await drain_replay(run, first.opened->live);
        session.continued(from.sid, "loaded", std::nullopt);
        co_return std::nullopt;
    }

    // The engine's error goes on to the log, the failure and the
    // continuation's detail: scrubbed once, here.
    std::string failure = run.agent_anchored ? std::string{"the saved conversation could not be loaded"}
                                             : local_secrets::scrub(session.sid, acp::describe(loaded.error()));
    log::warn(target, "agents: {} session/load failed: {}", session.sid, failure);
    // The dying adapter's last events must not act on the session.
    first.opened->live.mute->store(true);
    co_await session.teardown();
    first.opened.reset();
    if (strict_source(session.start_selection)) {
        session.fail(failure);
        co_return failed_start(run, StartFailure{FailureKind::load, std::move(failure)});
    }

    auto spec = run.spec.spawn;
    if (run.spec.restart_hook) {
        auto restart = (*run.spec.restart_hook)();
        if (!restart) {
            session.fail(restart.error());
            co_return failed_start(run, StartFailure{std::move(restart.error())});
        }
        servers = restart->mcp_servers;
        replace_codex_config(spec, session.engine, restart->codex_config);
        session.inner.with([&](Inner& in) { in.mcp_servers = restart->mcp_servers; });
    }
    auto fresh = co_await open_adapter(run, std::move(spec), Attempt::after_load);
    if (!fresh.opened) co_return std::move(fresh.ended);
    fresh.opened.reset();
    session.continued(from.sid, "fresh", std::move(failure));
    co_return co_await new_conversation(run, std::move(servers));
}

}  // namespace corvane::agents::session
