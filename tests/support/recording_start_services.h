/*
 * Groups doubles whose answers come from public fields and whose calls land in public vectors, and
 * points a StartServices at them through one install call. Install hands out raw pointers and a
 * lambda that captures this, so the bundle must stay at its address and outlive every use of the
 * services it filled. The enforcer locks while it records; the gate and the grants do not, so
 * their vectors are for reading when no start is running.
 */
#pragma once

// Recording doubles for every neighbour a start reaches through
// `StartServices`, installed together; answers are set per test.

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/spawn/start_services.h"
#include "agents/connection/process/process.h"
#include "agents/resources/model/mod.h"
#include "support/recording_broker.h"
#include "support/recording_refusals.h"

namespace corvane::support {

struct RecordingSessionGrants final : agents::broker::SessionGrants {
    agents::broker::GrantWait wait = agents::broker::GrantWait::ready;
    bool revoke_confirmed = true;
    std::vector<std::string> waited;
    std::vector<std::string> revoked;
    // The sid is taken by value so that it lives in the coroutine frame. Nothing is recorded until
    // the awaitable is awaited, and the time limit is ignored: the set answer comes at once.
    boost::asio::awaitable<agents::broker::GrantWait> wait_ready(std::string sid, std::chrono::milliseconds) override {
        waited.push_back(std::move(sid));
        co_return wait;
    }
    // Echoes the sid so that a test can recognise the entry: for "s1" it holds name "corvane" and
    // rotated "s1". The call itself is not recorded.
    std::expected<agents::session::Json, std::string> rotate_entry(const std::string& sid) override {
        return agents::session::Json{{"name", "corvane"}, {"rotated", sid}};
    }
    boost::asio::awaitable<bool> revoke_reserved(std::string sid,
                                                 std::optional<agents::session::AgentProvenance>) override {
        revoked.push_back(std::move(sid));
        co_return revoke_confirmed;
    }
};

struct RecordingGate final : agents::supervisor::StartGate {
    std::optional<std::string> refusal;
    std::vector<std::pair<std::uint64_t, bool>> checked;
    std::vector<std::uint64_t> cleared;
    std::expected<void, std::string> check_start(std::uint64_t agent, bool automatic) override {
        // Recorded before the answer is chosen, so refused checks are listed too. The refusal is
        // copied out, not moved, and therefore answers every later check as well.
        checked.emplace_back(agent, automatic);
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    void clear_refusal_detail(std::uint64_t agent) override { cleared.push_back(agent); }
};

// Records the slots commands were prepared for; attaches are counted.
struct RecordingEnforcer final : agents::resources::Enforcer {
    std::mutex mutex;
    std::vector<agents::resources::Slot> prepared;
    std::vector<std::string> attached;
    std::expected<void, std::string> prepare(agents::process::Command&, const agents::resources::Slot& slot) override {
        std::lock_guard lock{mutex};
        prepared.push_back(slot);
        return {};
    }
    std::expected<void, std::string> attach(std::string_view sid, pid_t) override {
        std::lock_guard lock{mutex};
        // Stores an owned string, because the view need not outlive the call.
        attached.emplace_back(sid);
        return {};
    }
    void release(std::string_view) override {}
};

struct RecordingStartServices {
    RecordingRefusals notes;
    RecordingGate gate;
    RecordingBroker broker;
    RecordingSessionGrants grants;
    RecordingEnforcer enforcer;
    std::vector<std::pair<agents::engines::EngineId, std::string>> probes;

    void install(agents::commands::StartServices& services) {
        // The probe only notes the engine and account; it fetches nothing and reports no usage
        // back.
        services.probe_account_usage = [this](framework::App&, agents::engines::EngineId engine,
                                              const std::string& account) { probes.emplace_back(engine, account); };
        services.notes = &notes;
        // The same recorder takes both kinds of notes, so a test finds them in one place.
        services.admission_notes = &notes;
        services.supervisor = &gate;
        services.broker = &broker;
        services.grants = &grants;
        services.enforcer = &enforcer;
        // These fixtures run the start road on accounts whose billing no
        // probe confirmed; the account limits' own tests (and the tests that
        // set a block) decide admission.
        services.neighbours.admission = {};
        // Every refresh successor passes; the refresh engine's launch check
        // has its own tests.
        services.validate_refresh = [](const agents::context_refresh::Launch&) -> std::expected<void, std::string> {
            return {};
        };
    }
};

}  // namespace corvane::support
