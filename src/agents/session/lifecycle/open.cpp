// Opening a session's adapter: spawn, resource attach, connection, pump and
// the protocol handshake.

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/lifecycle/pool.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"
#include "rt/aborted.h"
#include "rt/timeout.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view target = "corvane::agents::session";

Json member_or_null(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

// The capabilities record: exactly these four keys, in this order.
Json capabilities_of(const Json& reply) {
    Json record = Json::object();
    record["agent"] = member_or_null(reply, "agentInfo");
    record["capabilities"] = member_or_null(reply, "agentCapabilities");
    auto methods = member_or_null(reply, "authMethods");
    record["auth_methods"] = methods.is_array() ? std::move(methods) : Json::array();
    record["meta"] = member_or_null(reply, "_meta");
    return record;
}

bool embedded_context_of(const Json& reply) {
    const auto caps = member_or_null(reply, "agentCapabilities");
    const auto prompt = member_or_null(caps, "promptCapabilities");
    const auto flag = member_or_null(prompt, "embeddedContext");
    return flag.is_boolean() && flag.get<bool>();
}

asio::awaitable<bool> stopping() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits for the attach at most `bound`; the job itself runs on to its end.
asio::awaitable<void> attach(Session& session, pid_t pid, std::chrono::nanoseconds bound) {
    auto* enforcer = &session.enforcer;
    auto job = [enforcer, sid = session.sid, pid] { return enforcer->attach(sid, pid); };
    auto pooled = on_pool(session.runtime, std::move(job));
    auto attached = co_await rt::timeout(*session.clock, bound, std::move(pooled));
    if (!attached) {
        log::warn(target, "resources: session {} runs outside the pool ({})", session.sid,
                  fmt::format("the attach did not finish within {} ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
        co_return;
    }
    // A job that ended abnormally is passed over without a line.
    if (*attached && !**attached)
        log::warn(target, "resources: session {} runs outside the pool ({})", session.sid, (**attached).error());
}

// The pump's own failure is logged under the session's id; the agent side's
// stop cancelling it is not a failure and is left to the task group. The
// hold keeps the session's values known until the pump has handed on its
// last event, however late that comes after the grant ended.
asio::awaitable<void> logged_pump(std::string sid, local_secrets::OutputHold hold, asio::awaitable<void> events_task) {
    static_cast<void>(hold);
    std::exception_ptr error;
    try {
        co_await std::move(events_task);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    if (co_await stopping()) std::rethrow_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& escaped) {
        log::error(target, "agents: {} event pump ended: {}", sid, rt::failure_text(escaped));
    } catch (...) {
        log::error(target, "agents: {} event pump ended", sid);
    }
}

}  // namespace

asio::awaitable<std::expected<Opened, OpenError>> Session::open(OpenArgs args) {
    // Every co_await below stands alone with named operands: GCC 12 mishandles
    // temporaries and structured bindings around a suspension.
    auto channel = acp::event_channel();
    acp::EventSender sender = std::move(channel.first);
    acp::EventReceiver receiver = std::move(channel.second);

    std::optional<process::OwnedChild> child = std::move(args.child);
    if (!child) {
        auto spawned = acp::spawn(args.spec, args.spawner);
        if (!spawned) {
            OpenError error{std::move(spawned.error())};
            co_return std::unexpected(std::move(error));
        }
        child.emplace(std::move(*spawned));
    }

    if (!child->skip_attach() && child->id() > 0) {
        const pid_t pid = child->id();
        co_await attach(*this, pid, args.attach_bound);
    }

    auto connecting = acp::connect_spawned(std::move(*child), sender, std::move(args.observer));
    auto connected = co_await std::move(connecting);
    if (!connected) {
        OpenError error{std::move(connected.error())};
        co_return std::unexpected(std::move(error));
    }
    connected->set_budgets(args.budgets);
    connected->set_clock(*clock);

    auto handle = connected->handle();
    auto group = connected->tree();
    inner.with([&](Inner& in) {
        in.acp = handle;
        tree.with([&](std::optional<process::ProcessTree>& held) { held = group; });
        in.events = sender;
    });

    {
        auto slot = co_await conn.lock();
        slot->reset();  // the connection of an earlier open kills its group as it goes
        slot->emplace(std::move(*connected));
    }

    auto mute = std::make_shared<std::atomic<bool>>(false);
    auto executor = co_await asio::this_coro::executor;
    local_secrets::OutputHold hold{sid};
    auto events_task = logged_pump(sid, std::move(hold), pump(shared_from_this(), std::move(receiver), mute));
    // The pump holds the session, which reaches into the agent side's state:
    // the agent side's stop cancels and joins it before that state goes.
    if (runtime != nullptr) {
        agents::task_group(*runtime).spawn(fmt::format("agents: {} event pump", sid), std::move(events_task));
    } else {
        // No runtime, no agent side (tests of the session alone): the
        // caller's io_context is the only owner.
        asio::co_spawn(asio::make_strand(executor), std::move(events_task), asio::detached);
    }

    std::expected<Json, acp::ProtocolError> reply = std::unexpected(acp::ProtocolError{});
    {
        auto slot = co_await conn.lock();
        // A close during the start may have taken the connection already.
        if (!slot->has_value()) {
            OpenError error{std::string{"the session was closed before its adapter answered"}};
            co_return std::unexpected(std::move(error));
        }
        auto handshake = (*slot)->initialize();
        reply = co_await std::move(handshake);
    }
    if (!reply) {
        OpenError error{std::move(reply.error())};
        co_return std::unexpected(std::move(error));
    }

    // Kept and shown as the engine sent it, but never with a known value.
    auto capabilities = capabilities_of(*reply);
    local_secrets::scrub_strings(sid, capabilities);
    inner.with([&](Inner& in) {
        in.embedded_context = embedded_context_of(*reply);
        in.capabilities = std::move(capabilities);
    });
    Opened done{.live = Live{.mute = std::move(mute), .events = std::move(sender)},
                .reply = acp::JsonBox{std::move(*reply)}};
    co_return done;
}

}  // namespace corvane::agents::session
