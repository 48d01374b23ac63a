// What an energy check says and to whom: the claim's reader, the check of
// the claimed source, the answer built from a probe and the platform calls.

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/energy/check.h"
#include "agents/inbox/send.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/selections.h"
#include "agents/capacity/usage/usage.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::energy {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view energy_path = "/api/corvane/desktop/agent/energy/";

template <typename T>
bool take(std::expected<T, json::Error>& read, T& into, std::optional<json::Error>& error) {
    if (!read) {
        if (!error) error = read.error();
        return false;
    }
    into = std::move(*read);
    return true;
}

// The source check proper, after the sign-in was found current.
Source source_of(SessionsState& sessions, profiles::ProfilesState& accounts, const auth::AuthContext& context,
                 const Claim& claim, std::uint64_t revision, const std::optional<Account>& earlier, std::int64_t now) {
    if (SOURCE_REVISION.load() != revision) return std::unexpected(source_changed());
    if (!context.user_id || *context.user_id != claim.owner) return std::unexpected(source_changed());
    if (claim.deadline <= now) return std::unexpected(source_changed());

    const session::AgentProvenance provenance{
        .ownership_epoch = claim.ownership_epoch, .origin = context.api_base, .owner = claim.owner};
    const auto local = session::local_sessions(live_summaries(sessions), claim.agent, provenance);
    return accounts.profiles.with([&](const profiles::Profiles& registry) -> Source {
        if (claim.source == "configured") {
            if (!local.empty()) return std::unexpected(source_changed());
            const auto binding = registry.effective_binding(profiles::BindingKey{.ownership_epoch = claim.ownership_epoch,
                                                                                 .origin = context.api_base,
                                                                                 .owner = claim.owner,
                                                                                 .group = claim.group,
                                                                                 .agent = claim.agent});
            if (!binding || binding->engine != claim.engine || binding->profile != claim.profile)
                return std::unexpected(source_changed());
        } else if (claim.source == "live") {
            if (!claim.sid) return std::unexpected(source_changed());
            const session::CheckedSession checked{.sid = *claim.sid,
                                                  .group = claim.group,
                                                  .engine = claim.engine,
                                                  .account = claim.profile,
                                                  .started = claim.started};
            if (!session::is_local_session(local, checked)) return std::unexpected(source_changed());
        } else {
            return std::unexpected(source_changed());
        }
        Account account;
        if (claim.profile != profiles::default_id) {
            account = registry.get(claim.engine, claim.profile);
            if (!account) return std::unexpected(refusal(Outcome::needs_setup, Reason::account_missing));
        }
        if (earlier && !same_account(*earlier, account)) return std::unexpected(source_changed());
        return account;
    });
}

}  // namespace

std::int64_t app_wall_now(framework::App& app) {
    const auto* sessions = app.try_state<SessionsState>();
    return sessions != nullptr ? usage::now_secs(sessions->clock().wall_now()) : usage::now_secs();
}

std::string_view wire_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::fresh: return "fresh";
        case Outcome::not_reported: return "not_reported";
        case Outcome::failed: return "failed";
        case Outcome::needs_setup: return "needs_setup";
        case Outcome::unsupported: return "unsupported";
        case Outcome::cooldown: return "cooldown";
    }
    return "failed";
}

std::string_view wire_word(Reason reason) {
    switch (reason) {
        case Reason::source_changed: return "source_changed";
        case Reason::account_missing: return "account_missing";
        case Reason::signed_out: return "signed_out";
        case Reason::unavailable: return "unavailable";
        case Reason::busy: return "busy";
        case Reason::timed_out: return "timed_out";
        case Reason::probe_failed: return "probe_failed";
    }
    return "unavailable";
}

Answer refusal(Outcome outcome, Reason reason) { return Answer{.outcome = outcome, .reason = reason}; }
Answer source_changed() { return refusal(Outcome::failed, Reason::source_changed); }

std::expected<Claim, json::Error> read_claim(const Json& data) {
    auto fields = json::ObjectReader::of(data, "struct Claim");
    if (!fields) return std::unexpected(fields.error());
    Claim claim;
    std::optional<json::Error> error;
    auto request = fields->required<std::string>("request");
    auto agent = fields->required<std::uint64_t>("agent");
    auto group = fields->required<std::uint64_t>("group");
    auto owner = fields->required<std::uint64_t>("owner");
    auto epoch = fields->required<std::uint64_t>("ownership_epoch");
    auto source = fields->required<std::string>("source");
    auto sid = fields->optional<std::string>("sid");
    auto engine = fields->required<std::string>("engine");
    auto profile = fields->required<std::string>("profile");
    auto deadline = fields->required<std::int64_t>("deadline");
    auto accepts_from = fields->optional<std::int64_t>("accepts_from");
    take(request, claim.request, error);
    take(agent, claim.agent, error);
    take(group, claim.group, error);
    take(owner, claim.owner, error);
    take(epoch, claim.ownership_epoch, error);
    take(source, claim.source, error);
    take(sid, claim.sid, error);
    take(engine, claim.engine, error);
    take(profile, claim.profile, error);
    take(deadline, claim.deadline, error);
    take(accepts_from, claim.accepts_from, error);
    if (error) return std::unexpected(std::move(*error));
    return claim;
}

bool same_account(const Account& a, const Account& b) {
    if (!a || !b) return !a && !b;
    return a->id == b->id && a->config_dir == b->config_dir && a->created == b->created && a->adopted == b->adopted;
}

const Budgets& budgets_of(const framework::App& app) {
    static const Budgets defaults{};
    const auto* registered = app.try_state<Budgets>();
    return registered != nullptr ? *registered : defaults;
}

asio::awaitable<bool> current(framework::App& app, auth::AuthContext context) {
    auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) co_return false;
    const auto wait = budgets_of(app).fence;
    const auto held = co_await auth->fenced_async(app.state<rt::Runtime>(), std::move(context), wait,
                                                  [] { return std::expected<void, std::string>{}; });
    co_return held.has_value();
}

asio::awaitable<Source> local_source(framework::App& app, auth::AuthContext context, Claim claim,
                                     std::uint64_t revision, std::optional<Account> earlier) {
    const bool signed_in = co_await current(app, context);
    if (!signed_in) co_return std::unexpected(source_changed());
    auto* sessions = app.try_state<SessionsState>();
    if (sessions == nullptr) co_return std::unexpected(source_changed());
    co_return source_of(*sessions, app.state<profiles::ProfilesState>(), context, claim, revision, earlier,
                        app_wall_now(app));
}

asio::awaitable<std::optional<Json>> post(Json body, framework::App& app, auth::AuthContext context,
                                          std::string step) {
    // GCC 12 destroys the by-value arguments of a co_await twice when it
    // stands in a condition, so each wait is a statement of its own.
    const bool before = co_await current(app, context);
    if (!before) co_return std::nullopt;
    auto* machine = app.try_state<machine::MachineState>();
    if (machine == nullptr) co_return std::nullopt;
    inbox::PlatformRequest request{.url = fmt::format("{}{}{}", context.api_base, energy_path, step),
                                   .token = context.token,
                                   .json = body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                   .limit = budgets_of(app).call};
    auto response = co_await inbox::send(*machine, std::move(request));
    if (!response) co_return std::nullopt;
    const bool after = co_await current(app, context);
    if (!after) co_return std::nullopt;
    if (response->status < 200 || response->status > 299) co_return std::nullopt;
    auto reply = json::parse(response->body);
    if (!reply) co_return std::nullopt;
    const bool read = co_await current(app, context);
    if (!read) co_return std::nullopt;
    if (!reply->is_object()) co_return std::nullopt;
    const auto status = reply->find("status");
    if (status == reply->end() || !status->is_boolean() || !status->get<bool>()) co_return std::nullopt;
    const auto data = reply->find("data");
    if (data == reply->end()) co_return std::nullopt;
    co_return *data;
}

Json reading_of(std::string_view name, const Json& entry, std::int64_t at) {
    Json utilization = nullptr;
    const Json* info = nullptr;
    if (entry.is_object())
        if (const auto found = entry.find("info"); found != entry.end() && found->is_object()) info = &*found;
    if (info != nullptr)
        if (const auto used = info->find("utilization"); used != info->end() && used->is_number())
            utilization = used->get<double>();
    Json window{{"type", name}, {"utilization", std::move(utilization)}, {"at", at}};
    if (info != nullptr) {
        for (const auto& [member, key] : {std::pair{"resets_at", "resetsAt"}, std::pair{"status", "status"},
                                          std::pair{"is_using_overage", "isUsingOverage"}})
            if (const auto found = info->find(key); found != info->end()) window[member] = *found;
    }
    return window;
}

Answer answer_from(const usage::Probed& probed, const engines::EngineReadiness& row, std::string_view account,
                   const std::optional<std::string>& label, std::int64_t at) {
    const auto* readiness = row.profile(account);
    const auto billing = readiness != nullptr ? readiness->billing : engines::Billing::unknown;
    Json windows = Json::array();
    usage::Entries entries;
    bool figures = false;
    for (const auto& [name, entry] : probed.limits) {
        auto window = reading_of(name, entry, at);
        figures = figures || window["utilization"].is_number();
        windows.push_back(std::move(window));
        entries.insert_or_assign(name, entry);
    }
    Json reading{{"windows", std::move(windows)},
                 {"at", at},
                 {"label", label ? Json(*label) : Json(nullptr)},
                 {"billing_mode", usage::billing_mode(billing, entries, at)}};
    return Answer{.reading = std::move(reading), .outcome = figures ? Outcome::fresh : Outcome::not_reported};
}

Json complete_body(const Json& claim_body, const Answer& answer) {
    Json body = claim_body;
    body["outcome"] = wire_word(answer.outcome);
    body["reason"] = answer.reason ? Json(wire_word(*answer.reason)) : Json(nullptr);
    body["reading"] = answer.reading ? *answer.reading : Json(nullptr);
    return body;
}

}  // namespace corvane::agents::energy
