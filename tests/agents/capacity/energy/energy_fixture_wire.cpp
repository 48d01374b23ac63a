// The fake platform's side of the energy fixture: claims and completions
// it answers and records, and checks delivered by heartbeat or push.

#include "energy_fixture.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/energy/check.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/reply.h"
#include "realtime/routing.h"

namespace corvane::agents::energy::testing {

// Pads the number to twelve digits, so 1 gives 00000000-0000-4000-8000-000000000001. The result
// has the shape of a UUID, which the readers and `dispatch` insist on.
std::string request_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string envelope(Json data) { return Json{{"status", true}, {"data", std::move(data)}}.dump(); }

// Agrees with the binding SetUp makes for the default agent, and its deadline lies 600 seconds
// after the clock's start. Tests spoil one field at a time to get a particular refusal.
Json EnergyTest::claim(const std::string& request, std::uint64_t who) const {
    return Json{{"request", request},      {"agent", who},         {"group", group},
                {"owner", owner},          {"ownership_epoch", epoch}, {"source", "configured"},
                {"sid", nullptr},          {"engine", "claude-agent"}, {"profile", "default"},
                {"deadline", start_secs + 600}, {"accepts_from", nullptr}};
}

void EnergyTest::claims(const Json& data) { platform.reply("POST", std::string{claim_path}, 200, envelope(data)); }

// With `accepted` false the ledger entry stays unsettled, which is the state the tests of refused
// answers wait for.
void EnergyTest::accepts(bool accepted) {
    platform.reply("POST", std::string{complete_path}, 200, envelope(Json{{"accepted", accepted}}));
}

// Matches the path exactly and keeps the recorded order, so index 0 is the first request to that
// path.
std::vector<support::RecordedRequest> EnergyTest::sent(std::string_view path) const {
    std::vector<support::RecordedRequest> out;
    for (auto& request : platform.requests())
        if (request.path() == path) out.push_back(std::move(request));
    return out;
}

std::optional<RequestState> EnergyTest::entry(const std::string& request, std::uint64_t who) {
    // The key contains the current sign-in generation, so an entry made under another generation
    // is not found.
    const RequestKey key{app->state<auth::AuthState>().generation(), who, request};
    // The entry is copied out of the callback, so a caller looks at a snapshot and must ask again
    // to see progress.
    return ledger(*app).with([&](auto& requests, auto&) -> std::optional<RequestState> {
        const auto found = requests.find(key);
        if (found == requests.end()) return std::nullopt;
        return found->second;
    });
}

std::vector<std::string> EnergyTest::outcomes() const {
    std::vector<std::string> out;
    for (const auto& request : sent(complete_path)) {
        const auto body = Json::parse(request.body);
        // A null reason is written as a dash, giving "fresh/-" beside "cooldown/busy". Both keys
        // must be present, because `operator[]` on a const JSON object does not add a missing one.
        out.push_back(body["outcome"].get<std::string>() + "/" +
                      (body["reason"].is_null() ? std::string{"-"} : body["reason"].get<std::string>()));
    }
    return out;
}

void EnergyTest::beat(const Json& checks) {
    // Checks that the reader drops never reach the dispatch loop, so a malformed one has no effect
    // here.
    const auto reply = machine::parse_beat(Json{{"energy_checks", checks}}, owners);
    for (const auto& check : reply.energy_checks) owners.dispatch_energy(check);
}

void EnergyTest::push(std::uint64_t who, const std::string& request) {
    const Json frame{{"type", "message"},
                     {"topic", fmt::format("user:{}", owner)},
                     {"data", {{"kind", "persona_agent_energy_requested"}, {"request", request}, {"agent", who}}}};
    // The user, the topic and the declared agent all agree, so the frame is routed as one meant
    // for this machine.
    const realtime::Ctx ctx{.machine_uid = "m-1", .declared_agents = {static_cast<realtime::AgentId>(who)},
                            .user_id = owner};
    auto effect = realtime::route(frame, ctx, owners.routes.readers);
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(effect);
    realtime::apply(owners.routes, nullptr, std::move(*effect));
}

}  // namespace corvane::agents::energy::testing
