#include "agents/connection/engine_step/converse.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/option_readers.h"
#include "agents/session/echo/match/echo.h"
#include "rt/oneshot.h"

namespace corvane::agents::engine_step {

namespace {

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Outcome failed(std::string reason) { return Outcome::failed(std::move(reason)); }

bool takes_images(const Json& initialized) {
    const auto capabilities = initialized.find("agentCapabilities");
    if (capabilities == initialized.end() || !capabilities->is_object()) return false;
    const auto prompt = capabilities->find("promptCapabilities");
    if (prompt == capabilities->end() || !prompt->is_object()) return false;
    const auto image = prompt->find("image");
    return image != prompt->end() && image->is_boolean() && image->get<bool>();
}

Json config_options(const Json& response) {
    if (!response.is_object()) return Json{};
    const auto found = response.find("configOptions");
    return found == response.end() ? Json{} : *found;
}

// Waits for the prompt's reply, keeps it, then queues a marker behind every
// event that came before it.
boost::asio::awaitable<void> await_reply(acp::PendingResponse pending, acp::EventSender kept,
                                         rt::OneshotSender<std::expected<Json, acp::ProtocolError>> replied) {
    auto response = co_await pending.wait();
    static_cast<void>(replied.send(std::move(response)));
    auto [done, ignored] = rt::oneshot<std::monostate>();
    kept.send(acp::Drain{std::move(done)});
}

}  // namespace

boost::asio::awaitable<std::optional<Outcome>> fence(acp::EventReceiver& events, const acp::EventSender& kept,
                                                     Turn& turn) {
    auto [done, signal] = rt::oneshot<std::monostate>();
    if (!kept.send(acp::Drain{std::move(done)})) co_return std::nullopt;
    // Only the conversation queues markers, one at a time: the first one
    // reached is this fence's.
    while (auto event = co_await events.receive()) {
        const bool marker = std::holds_alternative<acp::Drain>(*event);
        if (auto outcome = turn.see(std::move(*event))) co_return outcome;
        if (marker) co_return std::nullopt;
    }
    co_return std::nullopt;
}

boost::asio::awaitable<Outcome> converse(Json servers, const acp::Connection& connection, const Order& order,
                                         std::filesystem::path cwd, acp::EventReceiver& events,
                                         const acp::EventSender& kept, Turn& turn) {
    auto initialized = co_await connection.initialize();
    if (!initialized) co_return failure(initialized.error(), unix_now());

    auto images = image_blocks(order.images, takes_images(*initialized));
    if (!images) co_return failed("unsupported");

    acp::SessionPlace place{.cwd = std::move(cwd), .mcp_servers = std::move(servers), .meta = step_meta(order.system)};
    auto session = co_await connection.new_session_with_meta(std::move(place));
    if (!session) co_return failure(session.error(), unix_now());
    const auto id = session->value->find("sessionId");
    if (id == session->value->end() || !id->is_string()) co_return failed("failed");
    turn.session_id = id->get<std::string>();

    if (order.model != "default") {
        const auto offered = engines::select_values_of(config_options(*session->value), "model");
        if (std::ranges::find(offered, order.model) == offered.end()) co_return failed("unsupported");
        acp::OptionValue model{order.model};
        auto set = co_await connection.set_option(*turn.session_id, "model", std::move(model));
        if (!set) co_return failure(set.error(), unix_now());
        const auto options = config_options(*set->value);
        const auto echoed = session::current_value_of(options, "model");
        if (!echoed || !session::requested_echo_matches(engines::EngineId::claude, "model", order.model, *echoed, options))
            co_return failed("unsupported");
    }

    if (auto ended = co_await fence(events, kept, turn)) co_return std::move(*ended);

    turn.prompted = true;
    Json content = std::move(*images);
    content.push_back(Json{{"type", "text"}, {"text", order.prompt}});
    // The reply travels as a marker behind the events before it, so one
    // wait sees both in the order the adapter sent them.
    auto [replied, reply] = rt::oneshot<std::expected<Json, acp::ProtocolError>>();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, await_reply(connection.prompt(*turn.session_id, content), kept, std::move(replied)),
                          boost::asio::detached);
    while (auto event = co_await events.receive()) {
        const bool marker = std::holds_alternative<acp::Drain>(*event);
        if (auto outcome = turn.see(std::move(*event))) co_return std::move(*outcome);
        if (marker) break;
    }
    auto answered = co_await reply.receive();
    if (!answered) co_return failed("failed");
    auto response = std::move(*answered);

    if (auto ended = co_await fence(events, kept, turn)) co_return std::move(*ended);

    if (!response) co_return failure(response.error(), unix_now());
    if (!turn.confirmed) co_return failed("unsupported");
    const auto stop = response->is_object() ? response->find("stopReason") : response->end();
    const std::string reason = stop != response->end() && stop->is_string() ? stop->get<std::string>() : std::string{};
    if (reason != "end_turn" && reason != "max_tokens") co_return failed("failed");
    Outcome::Done done{.model = turn.model, .stop = reason};
    if (const auto meta = response->find("_meta"); meta != response->end()) {
        if (auto usage = usage_of(*meta)) done.usage = acp::JsonBox{std::move(*usage)};
    }
    co_return Outcome{std::move(done)};
}

}  // namespace corvane::agents::engine_step
