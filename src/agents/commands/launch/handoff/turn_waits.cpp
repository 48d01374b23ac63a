/*
 * Decides whether a turn may run now and supplies the sink with the callbacks that ask. admit_turn
 * checks the computer's disk and resource guards, settles paid usage and then asks the account
 * admission. capacity_failure handles a refusal by the provider: it wants a fresh reading, a new
 * admission and remaining headroom before it lets the turn go on. In both, an empty result means
 * go ahead and a block carries the reason. The guards live in the app's state, are created on
 * first use and are registered by install_sink_waits together with the callbacks.
 */
#include "agents/commands/launch/handoff/turn_waits.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "agents/capacity/capacity.h"
#include "agents/personal_jobs/paid_consent.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/launch/turn_admission/turn_admission.h"
#include "agents/inbox/call/desktop_api.h"
#include "agents/resources/runner/runner.h"
#include "agents/disk/disk.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/limits/limits.h"
#include "agents/capacity/state.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/object/object.h"
#include "agents/supervisor/ops.h"
#include "framework/app.h"

namespace corvane::agents::commands {

namespace {

using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Block = SinkWaits::Block;

// Guards already managed by the app are used as they are; the defaults are built only when there
// are none. The default callbacks hold a reference to the app, so they must not be called after it
// is gone.
TurnGuards& guards_of(framework::App& app) {
    if (auto* found = app.try_state<TurnGuards>()) return *found;
    TurnGuards guards;
    guards.disk_free = [&app]() -> std::optional<std::uint64_t> {
        const auto latest = disk::latest_of(app);
        if (!latest) return std::nullopt;
        return latest->free_bytes;
    };
    guards.disk_floor_held = [&app] {
        // Without a disk state nothing is held back.
        const auto* disk = app.try_state<disk::DiskState>();
        return disk != nullptr && disk->held();
    };
    guards.resource_gate = [&app] {
        const auto published = resources::runner::admission(app);
        GateAnswer answer{.open = published.open};
        // Only codes up to 3 are turned into a GateClose. A closed gate with code 4 leaves the
        // reason empty, and gate_text then says "resources".
        if (!published.open && published.reason <= 3) answer.reason = static_cast<GateClose>(published.reason);
        return answer;
    };
    app.manage<TurnGuards>(std::move(guards));
    // Fetched again from the app, because the local object has been moved from and ends with this
    // call.
    return app.state<TurnGuards>();
}

AvailabilityBlock resources_block(std::string detail) {
    return AvailabilityBlock{.reason = AdmissionReason::resources, .detail = std::move(detail)};
}

AvailabilityBlock fresh_allowance_block() {
    // The quota reason matters to a later hand-off: backup_accounts looks for other accounts on
    // quota, but not on the resources reason used for the computer's own limits.
    return AvailabilityBlock{.reason = AdmissionReason::quota, .detail = std::string{fresh_allowance_missing}};
}

TurnAdmissionNeighbours admission_neighbours(framework::App& app) {
    const auto& services = start_services(app);
    return TurnAdmissionNeighbours{
        .admission = services.neighbours.admission,
        .capacity_models = services.neighbours.capacity_models,
        .notes = TurnNotes{.note_start_attempt =
                               [&app](std::uint64_t agent, bool automatic) {
                                   supervisor::note_start_attempt(app, agent, automatic);
                               }}};
}

// The check queued for the account answered in time with a reading that
// holds limits.
boost::asio::awaitable<bool> fresh_allowance(framework::App& app, engines::EngineId engine, std::string account) {
    // No receiver means the check could not be queued, which counts as no fresh reading.
    auto receiver = queue_capacity(app, engine, std::move(account), true, std::chrono::seconds{120}, 0);
    if (!receiver) co_return false;
    auto waited = co_await capacity::wait(std::move(*receiver), capacity_clock(app), guards_of(app).capacity_wait);
    // Both the wait and the reading inside it can be empty, and either one counts as unconfirmed.
    if (!waited || !*waited) co_return false;
    const auto& probed = **waited;
    // A reading without limits proves nothing about the allowance, so it is treated like a failed
    // one.
    co_return !probed.limits.empty() && !probed.failure;
}

}  // namespace

std::string disk_hold_text(std::optional<std::uint64_t> free_bytes) {
    // Without a reading the text says "disk unknown GB free" in place of a number.
    const auto free_gb = free_bytes ? disk::gb_one_decimal(*free_bytes) : std::string{"unknown"};
    return fmt::format("this computer is holding new work back (disk {} GB free)", free_gb);
}

std::string gate_text(std::optional<GateClose> reason) {
    // The word used when there is no reason, or one that matches none of the cases.
    std::string_view word = "resources";
    if (reason) switch (*reason) {
            case GateClose::memory_pressure: word = "memory_pressure"; break;
            case GateClose::cpu_pressure: word = "cpu_pressure"; break;
            case GateClose::disk: word = "disk"; break;
            case GateClose::pool_memory: word = "pool_memory"; break;
        }
    return fmt::format("this computer is holding new work back ({})", word);
}

boost::asio::awaitable<Block> admit_turn(framework::App& app, SinkFacts facts, session::SessionSummary summary) {
    // The computer's own protections come before any account question.
    const auto& guards = guards_of(app);
    // A guard that was not set does not hold the turn back; the same goes for the resource gate
    // below.
    const bool held = guards.disk_floor_held && guards.disk_floor_held();
    if (held) co_return resources_block(disk_hold_text(guards.disk_free ? guards.disk_free() : std::nullopt));
    if (guards.resource_gate)
        if (const auto gate = guards.resource_gate(); !gate.open) co_return resources_block(gate_text(gate.reason));

    // The personal lane's consent can only take paid usage away. If the facts do not allow it,
    // consent is not even asked for.
    bool paid = facts.allow_paid_usage;
    if (facts.personal_lane && paid) {
        // A consent that cannot be read counts as refused; the turn is not
        // held back for it.
        auto consent = co_await personal_jobs::paid_consent(app, *facts.personal_lane);
        paid = consent && *consent;
    }
    // The empty argument says that no refusal came before this turn; capacity_failure passes its
    // block in the same place.
    co_return co_await turn_admission_after_refusal(app, std::move(summary), std::nullopt, paid,
                                                    admission_neighbours(app));
}

boost::asio::awaitable<Block> capacity_failure(framework::App& app, SinkFacts facts, session::SessionSummary summary) {
    // Sessions that do not run for a platform agent deal with the refusal
    // themselves.
    if (!summary.anchor.is_agent()) co_return std::nullopt;
    // Built once, as the answer for each check below that cannot show a usable allowance.
    const auto block = fresh_allowance_block();
    const auto engine = engines::parse_engine(summary.engine);
    if (!engine) co_return block;
    // The admission below is asked only after a new reading, so that it does not judge by the
    // figures from before the refusal.
    const bool confirmed = co_await fresh_allowance(app, *engine, summary.profile);
    if (!confirmed) co_return block;

    // The summary is copied here, since its sid and perhaps all of it are needed again below.
    auto admitted = co_await turn_admission_after_refusal(app, summary, block, facts.allow_paid_usage,
                                                          admission_neighbours(app));
    if (admitted) co_return admitted;

    // The admission may have moved the session to another model or account:
    // the headroom is the current one's.
    auto& sessions = app.state<SessionsState>();
    auto& capacity_state = app.state<capacity::CapacityState>();
    auto live = sessions.sessions.with([&](const auto& map) -> std::shared_ptr<session::Session> {
        const auto found = map.find(summary.sid);
        return found == map.end() ? nullptr : found->second;
    });
    // A session no longer in the table is judged by the summary the caller passed in.
    const auto current = live != nullptr ? live->summary() : std::move(summary);
    const auto current_engine = engines::parse_engine(current.engine);
    if (!current_engine) co_return block;
    const auto room = usage::headroom(limits_of(capacity_state, *current_engine, current.profile), current.model,
                                      usage::now_secs(sessions.clock().wall_now()), usage::Fresh::yes);
    // The turn goes on only with a known figure above zero. A remaining value of 12 returns no
    // block; 0, or a state without a figure, returns the quota block.
    if (room.state == usage::HeadroomState::figure && room.remaining && *room.remaining > 0) co_return std::nullopt;
    co_return block;
}

void install_sink_waits(framework::App& app, SinkWaits::BeforeAck before_ack) {
    // Called for its effect alone: the guards are registered at installation instead of during the
    // first turn.
    static_cast<void>(guards_of(app));
    app.manage<SinkWaits>(SinkWaits{.admit = admit_turn,
                                    .capacity_failed = capacity_failure,
                                    .blocked = handoff_blocked,
                                    .before_ack = std::move(before_ack)});
}

}  // namespace corvane::agents::commands
