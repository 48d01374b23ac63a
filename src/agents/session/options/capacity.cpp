// Moving a live session to another model when its account ran out of
// capacity for the current one: same process, same conversation.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/session/echo/checks.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using model_selection::StartFailure;

namespace {

constexpr std::string_view ended_during_switch =
    "The session ended or its permission mode changed during model fallback.";

}  // namespace

asio::awaitable<std::expected<void, StartFailure>> Session::switch_capacity_model(std::string model) {
    const auto self = shared_from_this();  // the caller may drop its handle while we wait
    const auto from = summary().model;

    auto answered = co_await set_option_typed("model", Json(model));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    // The engine's own answer, not the stored list: the pump may have stored
    // a newer one meanwhile that says nothing about this change.
    if (auto echoed = check_selection_echo(engine, model, std::nullopt, *answered); !echoed)
        co_return std::unexpected(std::move(echoed.error()));

    // Turns, cancels and closes run between the steps; this is the one place
    // the final state and the permission mode are checked before committing.
    const bool committed = inner.with([&](Inner& in) {
        if (is_final(in.state)) return false;
        if (in.applied_permission && !in.applied_permission->confirmed(*answered)) return false;
        in.selection_override = model_selection::Selection::fixed("capacity", model, std::nullopt);
        in.raise_revision();
        return true;
    });
    if (!committed) co_return std::unexpected(StartFailure{std::string{ended_during_switch}});

    Json payload = Json::object();
    payload["from"] = from ? Json(*from) : Json(nullptr);
    payload["to"] = model;
    payload["reason"] = "quota";
    journal("model_capacity", std::move(payload));
    self->publish_change();
    co_return std::expected<void, StartFailure>{};
}

}  // namespace corvane::agents::session
