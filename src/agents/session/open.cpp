// Opening a session's adapter: spawn, resource attach, connection, pump and
// the protocol handshake.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/session/object.h"
#include "agents/session/pool.h"
#include "log/log.h"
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

// Waits for the attach at most `bound`; the job itself runs on to its end.
asio::awaitable<void> attach(Session& session, pid_t pid, std::chrono::nanoseconds bound) {
    auto* enforcer = &session.enforcer;
    auto job = [enforcer, sid = session.sid, pid] { return enforcer->attach(sid, pid); };
    auto attached = co_await rt::timeout(*session.clock, bound, on_pool(session.runtime, std::move(job)));
    if (!attached) {
        log::warn(target, "resources: session {} runs outside the pool ({})", session.sid,
                  fmt::format("the attach did not finish within {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
        co_return;
    }
    // A job that ended abnormally is passed over without a line.
    if (*attached && !**attached)
        log::warn(target, "resources: session {} runs outside the pool ({})", session.sid, (**attached).error());
}

}  // namespace

asio::awaitable<std::expected<Opened, OpenError>> Session::open(OpenArgs args) {
    auto [sender, receiver] = acp::event_channel();

    std::optional<process::OwnedChild> child = std::move(args.child);
    if (!child) {
        auto spawned = acp::spawn(args.spec, args.spawner);
        if (!spawned) co_return std::unexpected(OpenError{std::move(spawned.error())});
        child.emplace(std::move(*spawned));
    }

    if (!child->skip_attach() && child->id() > 0) co_await attach(*this, child->id(), args.attach_bound);

    auto connected = co_await acp::connect_spawned(std::move(*child), sender, std::move(args.observer));
    if (!connected) co_return std::unexpected(OpenError{std::move(connected.error())});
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
    asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), pump(shared_from_this(), std::move(receiver), mute),
                   [sid = sid](std::exception_ptr error) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& escaped) {
                           log::error(target, "agents: {} event pump ended: {}", sid, escaped.what());
                       } catch (...) {
                           log::error(target, "agents: {} event pump ended", sid);
                       }
                   });

    std::expected<Json, acp::ProtocolError> reply = std::unexpected(acp::ProtocolError{});
    {
        auto slot = co_await conn.lock();
        // A close during the start may have taken the connection already.
        if (!slot->has_value())
            co_return std::unexpected(OpenError{std::string{"the session was closed before its adapter answered"}});
        reply = co_await (*slot)->initialize();
    }
    if (!reply) co_return std::unexpected(OpenError{std::move(reply.error())});

    inner.with([&](Inner& in) {
        in.embedded_context = embedded_context_of(*reply);
        in.capabilities = capabilities_of(*reply);
    });
    co_return Opened{.live = Live{.mute = std::move(mute), .events = std::move(sender)},
                     .reply = acp::JsonBox{std::move(*reply)}};
}

}  // namespace corvane::agents::session
