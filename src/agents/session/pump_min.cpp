// The session's event task as far as the lifecycle needs it.

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/session/object.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

// The engine's command list when the update carries one.
std::optional<Json> commands_of(const acp::Update& update) {
    const auto& params = *update.params;
    if (!params.is_object()) return std::nullopt;
    const auto found = params.find("update");
    if (found == params.end() || !found->is_object()) return std::nullopt;
    const auto kind = found->find("sessionUpdate");
    if (kind == found->end() || *kind != "available_commands_update") return std::nullopt;
    const auto commands = found->find("availableCommands");
    return commands == found->end() ? Json::array() : *commands;
}

}  // namespace

asio::awaitable<void> pump(std::shared_ptr<Session> session, acp::EventReceiver events, MuteFlag mute) {
    while (auto event = co_await events.receive()) {
        // A muted or unhandled permission request is answered "cancelled" as
        // its responder goes.
        if (mute->load()) continue;
        if (auto* drain = std::get_if<acp::Drain>(&*event)) {
            [[maybe_unused]] auto sent = drain->done.send({});
        } else if (const auto* update = std::get_if<acp::Update>(&*event)) {
            if (auto commands = commands_of(*update)) {
                session->inner.with([&](Inner& in) { in.available_commands = std::move(*commands); });
                session->commands.notify_waiters();
            }
        } else if (const auto* closed = std::get_if<acp::Closed>(&*event)) {
            const bool unexpected = session->inner.with([](Inner& in) {
                if (is_final(in.state) || in.closing) return false;
                in.busy = false;
                return true;
            });
            if (unexpected) {
                auto message = fmt::format("adapter exited: {}", closed->reason);
                co_await session->fail_with_tail(std::move(message));
            }
        }
    }
}

}  // namespace corvane::agents::session
