// Changing a live session's configuration options on the engine and keeping
// what the engine reports back.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/option_readers.h"
#include "agents/engines/options/catalogs.h"
#include "agents/session/echo/checks.h"
#include "agents/session/echo/match/echo.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using model_selection::FailureKind;
using model_selection::StartFailure;

namespace {

constexpr std::string_view permission_refusal =
    "Change this agent’s permission preference in Agent settings, then restart it.";

// The options list of a reply; null when the engine sent none.
Json options_of(const Json& reply) {
    if (!reply.is_object()) return nullptr;
    const auto found = reply.find("configOptions");
    if (found == reply.end() || !found->is_array()) return nullptr;
    return *found;
}

Json config_line(std::string_view option_id, Json options) {
    Json payload = Json::object();
    payload["config_id"] = std::string{option_id};
    payload["config_options"] = std::move(options);
    return payload;
}

}  // namespace

asio::awaitable<std::expected<Json, StartFailure>> Session::set_option_typed(std::string option_id, Json value) {
    auto engine_sid = acp_sid();
    if (!engine_sid) co_return std::unexpected(StartFailure{std::move(engine_sid.error())});

    const bool permitted = inner.with([&](const Inner& in) {
        return !in.applied_permission || in.applied_permission->permits_option(option_id, value, in.config_options);
    });
    if (!permitted) co_return std::unexpected(StartFailure{std::string{permission_refusal}});

    acp::OptionValue option_value;
    if (value.is_boolean())
        option_value = value.get<bool>();
    else if (value.is_string())
        option_value = value.get<std::string>();
    else
        co_return std::unexpected(StartFailure{fmt::format("unsupported option value {}", value.dump())});

    std::expected<acp::Stamped, acp::ProtocolError> answer = std::unexpected(acp::ProtocolError{});
    {
        auto slot = co_await conn.lock();
        if (!slot->has_value()) co_return std::unexpected(StartFailure{std::string{"session is not running"}});
        answer = co_await (*slot)->set_option(*engine_sid, option_id, std::move(option_value));
    }
    if (!answer) {
        const auto kind = answer.error().code == acp::invalid_params ? FailureKind::candidate : FailureKind::unverified;
        co_return std::unexpected(StartFailure{sid, kind, "set option: " + acp::describe(answer.error())});
    }

    // Engine JSON the pages and agents/options.json show.
    Json options = options_of(*answer->value);
    local_secrets::scrub_strings(sid, options);
    auto observation = observation_at(answer->receipt, options, clock->wall_now());
    inner.with([&](Inner& in) {
        if (!in.accept_config_options(answer->receipt, options)) return;
        if (option_id == "model") {
            in.model = current_value_of(in.config_options, "model");
        } else if (const auto effort_id = engines::effort_option_of(in.config_options); effort_id == option_id) {
            in.effort = current_value_of(in.config_options, option_id);
        }
    });
    journal("config", config_line(option_id, options));
    sink->observed_options(summary(), observation);
    sink->changed(summary());
    co_return options;
}

asio::awaitable<std::expected<Json, std::string>> Session::set_option(std::string option_id, Json value) {
    auto changed = co_await set_option_typed(std::move(option_id), std::move(value));
    if (!changed) co_return std::unexpected(changed.error().text());
    co_return std::move(*changed);
}

asio::awaitable<std::expected<void, StartFailure>> Session::apply_start_option(std::string word, std::string option_id,
                                                                               std::string requested,
                                                                               StartOptionFlags flags) {
    auto changed = co_await set_option_typed(option_id, Json(requested));
    if (changed) {
        if (flags.strict) {
            co_return inner.with([&](const Inner& in) {
                return check_strict_echo(engine, word, option_id, requested, in.config_options);
            });
        }
        if (flags.agent_anchored) {
            if (auto refusal = check_requested_echo(engine, word, option_id, requested, *changed))
                co_return std::unexpected(StartFailure::candidate(std::move(*refusal)));
        }
        co_return std::expected<void, StartFailure>{};
    }

    const auto& failure = changed.error();
    auto current = inner.with([&](const Inner& in) { return current_value_of(in.config_options, option_id); });
    Json payload = Json::object();
    payload["config_id"] = option_id;
    payload["requested"] = requested;
    payload["error"] = failure.text();
    journal("config", std::move(payload));
    inner.with([&](Inner& in) {
        if (word == "model")
            in.model = current;
        else
            in.effort = current;
    });

    // Outside an agent's start the engine's own value is good enough.
    if (!flags.agent_anchored) co_return std::expected<void, StartFailure>{};
    if (failure.kind() == FailureKind::candidate)
        co_return std::unexpected(StartFailure::candidate(requested_option_refusal(word, requested, current, true)));
    if (flags.strict) co_return std::unexpected(StartFailure::unverified(word));
    co_return std::unexpected(std::move(changed.error()));
}

}  // namespace corvane::agents::session
