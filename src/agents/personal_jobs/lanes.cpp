/*
 * Gives the lane code its view of the application's shared state: the session registry, the
 * scope's receipt store and the launch permits. Registry readers take a copy of the handles and
 * then work without the registry lock. Bindings read from platform replies are checked here before
 * other code relies on them.
 */
#include "agents/personal_jobs/lanes.h"

#include <utility>

#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"

namespace corvane::agents::personal_jobs {

namespace {

// The shared pointers keep each session alive after the lock is released, even if the registry
// drops it meanwhile.
std::vector<std::shared_ptr<session::Session>> handles(SessionsState& state) {
    return state.sessions.with([](const std::map<std::string, std::shared_ptr<session::Session>>& live) {
        std::vector<std::shared_ptr<session::Session>> out;
        out.reserve(live.size());
        for (const auto& [sid, session] : live) out.push_back(session);
        return out;
    });
}

}  // namespace

State& state_of(framework::App& app) { return app.state<State>(); }

const std::filesystem::path& data_dir_of(framework::App& app) { return app.state<SessionsState>().data_dir(); }

// The tests run from cheap to costly, and a failed one counts as no. Revision 0 means that no
// configuration was saved; waiting receipts still ask for the pass then, so that their results get
// posted.
bool should_poll(framework::App& app) {
    if (app.try_state<SessionsState>() == nullptr) return false;
    const auto now = current(app);
    if (!now) return false;
    return with_store(app, now->scope, [](const Store& store) {
        const auto config = store.config();
        if (!config) return false;
        if (config->revision != 0) return true;
        const auto receipts = store.receipts();
        return receipts && !receipts->empty();
    });
}

std::vector<std::shared_ptr<session::Session>> sessions(framework::App& app) {
    return handles(app.state<SessionsState>());
}

std::expected<LaunchPermit, std::string> reserve(State& lanes, SessionsState& sessions, const LaneProof& proof) {
    return lanes.reserve(proof, [&sessions](const LaneKey& key) {
        // The handles are copied out first, so no session's own lock is
        // taken under the registry's.
        for (const auto& session : handles(sessions)) {
            if (!session::is_live(session->state())) continue;
            const auto lane = session->sink->personal_lane();
            // Only scope and lane are compared, so a live session of an older host epoch or
            // configuration revision still blocks a new start.
            if (lane && lane->scope == key.first && lane->lane == key.second) return true;
        }
        return false;
    });
}

// An absent key gives binding_missing; keys that are present but do not read as a binding give
// binding_unreadable. The sid comes from the caller, and one inside the value is ignored.
Result<Binding> binding_from(const Json& value, std::string_view sid) {
    if (!value.is_object()) return refusal(binding_missing);
    Json gathered = Json::object();
    for (const auto* key : {"job", "revision", "attempt", "host_epoch", "lane", "config_revision"}) {
        const auto found = value.find(key);
        if (found == value.end()) return refusal(binding_missing);
        gathered[key] = *found;
    }
    gathered["sid"] = std::string{sid};
    auto binding = json::read<Binding>(gathered);
    if (!binding) return refusal(binding_unreadable);
    if (auto valid = binding->validate(); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*binding);
}

bool matches_reply(const Json& reply, const Binding& binding) {
    const auto read = binding_from(reply, binding.sid);
    if (!read || *read != binding) return false;
    // binding_from was given the binding's own sid, so the comparison above cannot notice a
    // different one in the reply. It is checked separately here.
    const auto sid = reply.find("sid");
    return sid != reply.end() && sid->is_string() && sid->get_ref<const std::string&>() == binding.sid;
}

}  // namespace corvane::agents::personal_jobs
