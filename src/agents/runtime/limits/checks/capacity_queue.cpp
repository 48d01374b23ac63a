#include "agents/runtime/limits/checks/capacity_queue.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "agents/connection/acp/acp.h"
#include "agents/engines/readiness.h"
#include "agents/capacity/state.h"
#include "agents/engines/state.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/engines/options/catalogs.h"
#include "agents/engines/options/state.h"
#include "agents/runtime/state/task_group.h"
#include "framework/app.h"
#include "rt/aborted.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/timeout.h"

namespace corvane::agents {

namespace {

using engines::EngineId;
using engines::EngineReadiness;

const CapacitySeams& seams_of(framework::App& app) {
    static const CapacitySeams defaults{};
    const auto* registered = app.try_state<CapacitySeams>();
    return registered != nullptr ? *registered : defaults;
}

rt::Clock& clock_of(const CapacitySeams& seams) {
    static rt::SystemClock system;
    return seams.clock != nullptr ? *seams.clock : system;
}

std::int64_t now_of(const AgentsState& state) { return usage::now_secs(state.clock().wall_now()); }

// A read that throws settles as a failure: a check that ended without a
// result would leave the account "checking" and its waiters waiting.
boost::asio::awaitable<usage::Read> guarded(boost::asio::awaitable<usage::Read> body) {
    try {
        co_return co_await std::move(body);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw;
        co_return std::unexpected(fmt::format("capacity check failed: {}", error.code().message()));
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("capacity check failed: {}", rt::failure_text(error)));
    }
}

// Registered on first use, so start-up has nothing to set up for it.
CapacityChecks& checks_of(framework::App& app) {
    if (auto* found = app.try_state<CapacityChecks>()) return *found;
    app.manage<CapacityChecks>();
    return app.state<CapacityChecks>();
}

// Each task runs the oldest waiting check rather than its own: tasks may
// reach the lock in any order, checks still run in queueing order.
boost::asio::awaitable<void> run_check(framework::App& app) {
    auto& state = app.state<AgentsState>();
    auto& capacity = app.state<capacity::CapacityState>();
    auto& engine_state = app.state<engines::EnginesState>();
    const auto seams = seams_of(app);
    auto held = co_await capacity.capacity_lock.lock();
    auto& waiting = checks_of(app);
    auto check = [&] {
        std::lock_guard lock{waiting.mutex};
        auto next = std::move(waiting.waiting.front());
        waiting.waiting.pop_front();
        return next;
    }();

    const bool began = capacity.ledger.with(
        [&](capacity::Ledger& ledger) { return ledger.checking(check.key, check.ticket, now_of(state)); });
    if (!began) {
        const capacity::Result changed = std::unexpected(std::string{capacity_account_changed});
        capacity.ledger.with([&](capacity::Ledger& ledger) {
            static_cast<void>(ledger.finish(check.key, check.ticket, changed, now_of(state)));
        });
        check.sender.send(changed);
        held.unlock();
        co_return;
    }
    app.state<gate::Gate>().started(gate::Cell::usage(check.engine, check.account));
    const auto wire = engines::wire_name(check.engine);
    const auto source = app.state<options::OptionsState>().catalogs.with(
        [&](const options::Catalogs& catalogs) { return catalogs.capture(wire, check.account); });
    emit_engines(app);

    auto& clock = clock_of(seams);
    const auto began_at = clock.monotonic_now();
    auto body = detail::read_usage(app, check.engine, check.account, check.profile, std::move(check.row), seams);
    auto bounded = co_await rt::timeout(clock, seams.body_limit, guarded(std::move(body)));
    capacity::Result result = bounded ? std::move(*bounded) : std::unexpected(std::string{capacity_timed_out});
    const auto took = clock.monotonic_now() - began_at;

    // The ledger is saved under its lock, so the settling runs on the
    // blocking pool.
    const bool accepted = co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        std::lock_guard sync{capacity.capacity_sync};
        bool settled = false;
        capacity.ledger.with([&](capacity::Ledger& ledger) {
            settled = ledger.finish(check.key, check.ticket, result, now_of(state));
            // A failed save leaves the ledger as it is; the next one retries.
            static_cast<void>(ledger.save(state.data_dir() / "agents" / "capacity.json"));
        });
        if (settled)
            record_usage_probe(state.clock(), capacity, engine_state, check.engine, check.account, result, took);
        else
            result = std::unexpected(std::string{capacity_account_changed});
        check.sender.send(result);
        return settled;
    });

    if (accepted && result && result->session_options) {
        const options::OptionsObservation observation{.config_options = result->session_options->config_options,
                                                      .receipt = result->session_options->receipt,
                                                      .at = static_cast<std::uint64_t>(now_of(state))};
        catalog_observe(app, source, "usage read", observation);
    }
    emit_engines(app);
    // Waiters see the channel close only after the next check may begin.
    held.unlock();
}

}  // namespace

rt::Clock& capacity_clock(framework::App& app) { return clock_of(seams_of(app)); }

std::optional<capacity::Receiver> queue_capacity(framework::App& app, EngineId engine, std::string account,
                                                 bool force, std::chrono::seconds max_age, std::uint8_t reason) {
    auto& state = app.state<AgentsState>();
    auto& capacity = app.state<capacity::CapacityState>();
    auto& profiles_state = app.state<profiles::ProfilesState>();
    auto& engine_state = app.state<engines::EnginesState>();
    auto& engine_gate = app.state<gate::Gate>();
    const auto& descriptor = engines::spec(engine);
    if (!descriptor.usage_probe) return std::nullopt;

    std::optional<capacity::Receiver> receiver;
    {
        std::unique_lock sync{capacity.capacity_sync};
        auto row = engine_state.engines.with([&](const std::vector<EngineReadiness>& rows) -> std::optional<EngineReadiness> {
            for (const auto& r : rows)
                if (r.id == engine) return r;
            return std::nullopt;
        });
        if (!row) return std::nullopt;
        const auto* readiness = row->profile(account);
        if (readiness == nullptr) return std::nullopt;
        if (!readiness->ready) {
            const bool retry = readiness->signed_in.state == engines::SignedIn::State::unknown ||
                               readiness->signed_in.state == engines::SignedIn::State::stalled;
            if (!row->engine_ready() || !(force || retry)) return std::nullopt;
        }
        auto resolved = profiles_state.profiles.with([&](const profiles::Profiles& registry) {
            return registry.resolve_account(engines::wire_name(engine), account);
        });
        if (!resolved) return std::nullopt;

        const auto key = std::string{engines::wire_name(engine)} + "/" + account;
        auto reserved = capacity.ledger.with([&](capacity::Ledger& ledger) -> std::optional<capacity::Reserved> {
            if (auto joined = ledger.in_flight_for(key)) return capacity::Reserved{.receiver = std::move(*joined)};
            const auto pacing = reason == 0 ? gate::Force::no : gate::Force::yes;
            if (!engine_gate.due(gate::Cell::usage(engine, account), pacing)) return std::nullopt;
            return ledger.reserve(key, force, now_of(state), max_age.count());
        });
        if (!reserved) return std::nullopt;
        receiver = std::move(reserved->receiver);
        if (!reserved->sender) return receiver;
        auto& waiting = checks_of(app);
        std::lock_guard lock{waiting.mutex};
        waiting.waiting.push_back(CapacityChecks::Check{.engine = engine,
                                                        .account = account,
                                                        .key = key,
                                                        .sender = std::move(*reserved->sender),
                                                        .ticket = reserved->ticket,
                                                        .row = std::move(*row),
                                                        .profile = std::move(resolved->isolated)});
    }
    emit_engines(app);
    agents::task_group(app.state<rt::Runtime>()).spawn("agents.capacity_check", run_check(app));
    return receiver;
}

}  // namespace corvane::agents
