/*
 * Turns incoming energy checks into background tasks and keeps in a ledger which requests need no
 * second run. The heartbeat's list and the realtime route both end in dispatch, which validates
 * the request, consults the ledger under its lock and spawns check_task with a copy of the
 * request's state. That task runs the check and passes what came of it to settle, whose settled
 * flag decides whether a later dispatch of the same request starts again. The hooks that lead here
 * exist once connect has run.
 */
#include "agents/capacity/energy/energy.h"

#include <algorithm>
#include <utility>

#include <uuid/uuid.h>

#include "agents/capacity/energy/check.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "machine/owners.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::energy {

std::atomic<std::uint64_t> SOURCE_REVISION{0};

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::size_t most_pending = 32;

// The parse takes both ends of the text, so the view needs no terminating NUL. Text that is not 36
// characters long fails, the empty text included.
bool is_uuid(std::string_view text) {
    uuid_t parsed;
    return uuid_parse_range(text.data(), text.data() + text.size(), parsed) == 0;
}

std::optional<Pending> pending_of(const Json& item) {
    std::optional<std::uint64_t> agent;
    std::optional<std::string> request;
    if (item.is_object()) {
        auto fields = json::ObjectReader::of(item);
        if (!fields) return std::nullopt;
        auto read_agent = fields->required<std::uint64_t>("agent");
        auto read_request = fields->required<std::string>("request");
        if (!read_agent || !read_request) return std::nullopt;
        agent = *read_agent;
        request = std::move(*read_request);
    } else if (item.is_array() && item.size() == 2) {
        auto read_agent = json::read<std::uint64_t>(item[0]);
        auto read_request = json::read<std::string>(item[1]);
        if (!read_agent || !read_request) return std::nullopt;
        agent = *read_agent;
        request = std::move(*read_request);
    } else {
        return std::nullopt;
    }
    // Both forms meet here, so an object with agent 0 and a pair starting with 0 are refused
    // alike.
    if (*agent == 0 || !is_uuid(*request)) return std::nullopt;
    return Pending{.agent = *agent, .request = std::move(*request)};
}

// What a run leaves in its ledger entry: unsettled, unless the platform
// accepted its answer.
void settle(framework::App& app, const RequestKey& key, std::optional<RunResult> result) {
    ledger(app).with([&](auto& requests, auto&) {
        const auto found = requests.find(key);
        // dispatch erases expired entries whenever it gets to the ledger, so the entry may be gone
        // when a run ends; the result is then dropped.
        if (found == requests.end()) return;
        auto& entry = found->second;
        // Cleared before the result is looked at: a run without one leaves the request open to the
        // next dispatch, with an earlier claim and answer still in place.
        entry.settled = false;
        if (!result) return;
        // Replaces the provisional expiry from dispatch. It has to be read before the claim is
        // moved away on the next line.
        entry.expires_at = result->claim.deadline;
        entry.claim = std::move(result->claim);
        entry.answer = std::move(result->answer);
        entry.profile = std::move(result->profile);
        entry.settled = result->accepted;
    });
}

// The check's task. A run that throws still unsettles its entry, or the
// check would never run again; the spawn logs the exception.
asio::awaitable<void> check_task(framework::App& app, auth::AuthContext context, RequestKey key, RequestState prior) {
    std::optional<RunResult> result;
    try {
        // Elements 1 and 2 of the key are the agent and the request. The key itself stays here,
        // because settle needs it after the run.
        result = co_await run(app, std::move(context), std::get<1>(key), std::get<2>(key), std::move(prior));
    } catch (...) {
        settle(app, key, std::nullopt);
        throw;
    }
    settle(app, key, std::move(result));
}

}  // namespace

std::vector<Pending> parse_pending_list(const Json& checks) {
    std::vector<Pending> out;
    if (!checks.is_array()) return out;
    // The limit counts elements looked at, not checks accepted: of 40 elements whose first 32 are
    // malformed, none is returned.
    const std::size_t looked_at = std::min(checks.size(), most_pending);
    for (std::size_t i = 0; i < looked_at; ++i)
        if (auto one = pending_of(checks[i])) out.push_back(std::move(*one));
    return out;
}

std::vector<Pending> parse_pending(const Json& reply) {
    if (!reply.is_object()) return {};
    const auto found = reply.find("energy_checks");
    if (found == reply.end()) return {};
    return parse_pending_list(*found);
}

std::string_view to_message(DispatchError error) {
    switch (error) {
        case DispatchError::invalid: return "invalid Energy check";
        case DispatchError::unavailable: return "Energy check unavailable";
    }
    return "Energy check unavailable";
}

Ledger& ledger(framework::App& app) {
    // Runs on every access, so no caller has to register the ledger first. This relies on manage
    // keeping a ledger that is already there.
    app.manage<Ledger>();
    return app.state<Ledger>();
}

std::expected<void, DispatchError> dispatch(framework::App& app, std::uint64_t agent, std::string request) {
    if (agent == 0 || !is_uuid(request)) return std::unexpected(DispatchError::invalid);
    const auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return std::unexpected(DispatchError::unavailable);
    auto context = auth->context();
    if (!context) return std::unexpected(DispatchError::unavailable);

    RequestKey key{context->generation, agent, std::move(request)};
    const auto now = app_wall_now(app);
    // Lookup, size test and marking share one lock, so two dispatches of the same request arriving
    // together cannot both receive a copy and start a task.
    auto prior = ledger(app).with([&](auto& requests, auto& accounts) -> std::optional<RequestState> {
        // Expired entries go first; otherwise they would count towards most_tracked, and a settled
        // one would go on blocking its request. An entry expiring at 1000 is gone when now is
        // 1000.
        std::erase_if(requests, [&](const auto& entry) { return entry.second.expires_at <= now; });
        std::erase_if(accounts, [&](const auto& entry) { return entry.second.expires_at <= now; });
        auto found = requests.find(key);
        if (found != requests.end() && found->second.settled) return std::nullopt;
        // While the ledger is full, repeated checks are dropped as well as new ones.
        if (requests.size() >= most_tracked) return std::nullopt;
        if (found == requests.end()) {
            found = requests
                        .emplace(key, RequestState{.expires_at = now + unclaimed_life,
                                                   .revision = SOURCE_REVISION.load()})
                        .first;
        }
        auto copy = found->second;
        // While a task runs, settled means "do not start again"; settle clears it or confirms it.
        // The copy was taken before, so the task sees the state of the last run.
        found->second.settled = true;
        return copy;
    });
    // None covers a running check, an accepted one and a full ledger. The caller gets success for
    // all three.
    if (!prior) return {};
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents.energy_check", check_task(app, std::move(*context), std::move(key), std::move(*prior)));
    return {};
}

void connect(framework::App& app, machine::Owners& owners) {
    // Registers the ledger before a hook can fire. The dispatching hooks hold app by reference, so
    // it must outlive them.
    static_cast<void>(ledger(app));
    owners.parse_energy_checks = [](const Json& checks) {
        std::vector<std::any> out;
        for (auto& check : parse_pending_list(checks)) out.emplace_back(std::move(check));
        return out;
    };
    owners.dispatch_energy = [&app](const std::any& check) {
        // The pointer form of any_cast gives null for another content type instead of throwing, so
        // such a value is ignored.
        if (const auto* pending = std::any_cast<Pending>(&check))
            static_cast<void>(dispatch(app, pending->agent, pending->request));
    };
    owners.routes.energy_dispatch = [&app](realtime::AgentId agent, std::string request) {
        // Tested before the cast: -1 would become 18446744073709551615 and pass dispatch's test
        // for zero.
        if (agent <= 0) return;
        static_cast<void>(dispatch(app, static_cast<std::uint64_t>(agent), std::move(request)));
    };
}

}  // namespace corvane::agents::energy
