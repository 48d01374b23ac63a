/*
 * Sets up the supervisor's record, hands out its lock and schedules its replans. init registers
 * the record and starts a loop that replans every 30 seconds; schedule_replan and
 * schedule_deferred add single replans as tasks of their own. The query methods take no lock, so
 * on the shared record their callers hold the guard. Before init, lock and actions return nothing
 * and the schedulers do nothing.
 */
#include "agents/supervisor/state.h"

#include <algorithm>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "agents/supervisor/start_limit/start_limit.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::supervisor {

namespace {

constexpr std::string_view state_log = "corvane::agents::supervisor";

// Start-up passes every action: one missing is a fault of the program.
[[noreturn]] void incomplete_actions() { log::fatal(state_log, "supervisor: start-up did not pass every action"); }

boost::asio::awaitable<void> replan_loop(framework::App& app) {
    auto& time = app.state<SupervisorState>().clock();
    for (;;) {
        co_await time.sleep(replan_period);
        replan(app);
    }
}

boost::asio::awaitable<void> replan_once(framework::App& app) {
    replan(app);
    co_return;
}

boost::asio::awaitable<void> deferred_replan(framework::App& app, std::chrono::nanoseconds delay) {
    auto& state = app.state<SupervisorState>();
    co_await state.clock().sleep(delay);
    // The temporary guard ends with this statement, so the mutex is free again when replan runs.
    state.lock()->replan_pending = false;
    replan(app);
}

}  // namespace

Supervisor Supervisor::initial(bool headless, unsigned start_limit) {
    Supervisor out;
    out.choice = startup::Choice::initial(headless);
    out.start_limit = start_limit;
    return out;
}

// The pointer leads into rows, so use it only while the guard is held and rows is unchanged.
const PolicyRow* Supervisor::row_of(Agent agent) const {
    const auto found = std::ranges::find(rows, agent, &PolicyRow::agent);
    return found == rows.end() ? nullptr : &*found;
}

// Looks at every row of the agent, whereas row_of gives just the first.
bool Supervisor::has_home_row(Agent agent) const {
    return std::ranges::any_of(rows, [agent](const PolicyRow& row) { return row.agent == agent && row.home; });
}

std::vector<Agent> Supervisor::workers_of(Agent agent) const {
    std::vector<Agent> out;
    for (const auto& row : rows)
        if (row.worker && row.worker->parent == agent) out.push_back(row.agent);
    return out;
}

std::size_t Supervisor::starts_in_window(Agent agent, Instant now) const {
    const auto found = starts.find(agent);
    if (found == starts.end()) return 0;
    // A start stamped later than now counts too, as now may have been read before it was recorded.
    // Older starts are skipped, not removed.
    return static_cast<std::size_t>(std::ranges::count_if(found->second, [now](Instant at) {
        return now <= at || now - at <= std::chrono::hours{1};
    }));
}

unsigned machine_start_limit() {
    // The library returns 0 when it cannot tell, which start_limit takes as one processor and
    // answers with 2. Ten processors give 4, and sixteen give the top value of 6.
    const unsigned reported = std::thread::hardware_concurrency();
    return start_limit(reported == 0 ? std::nullopt : std::optional<unsigned>{reported});
}

const Actions* actions(framework::App& app) {
    auto* state = app.try_state<SupervisorState>();
    if (state == nullptr) return nullptr;
    if (!state->actions.complete()) incomplete_actions();
    return &state->actions;
}

void init(framework::App& app, Actions actions, bool headless, rt::Clock& clock) {
    // Checked before anything is registered, so no state ever exists with an action missing from
    // this call.
    if (!actions.complete()) incomplete_actions();
    const unsigned limit = machine_start_limit();
    log::info(state_log, "supervisor: start limit {} ({} cores)", limit,
              std::max(1U, std::thread::hardware_concurrency()));
    // On false the actions, the disk hold and the loop are all left as they are.
    if (!app.manage<SupervisorState>(Supervisor::initial(headless, limit), &clock)) return;
    auto& state = app.state<SupervisorState>();
    state.actions = std::move(actions);
    // The free-space watch may have held the disk before the record existed;
    // a change after this point reaches the record through set_disk_hold.
    const bool disk_held = state.actions.disk_held(app);
    // The action was asked before this line, so it runs without the supervisor lock; the guard
    // covers just the assignment.
    state.lock()->disk_hold = disk_held;
    if (auto* runtime = app.try_state<rt::Runtime>())
        agents::task_group(*runtime).spawn("supervisor: replan loop", replan_loop(app));
}

// Waits until the mutex is free. The mutex is not recursive, so a thread that already holds a
// guard must not call this again.
std::optional<SupervisorState::Guard> lock(framework::App& app) {
    auto* state = app.try_state<SupervisorState>();
    if (state == nullptr) return std::nullopt;
    return state->lock();
}

// Replans in a task of its own, so the caller does not wait for the pass.
void schedule_replan(framework::App& app) {
    auto* runtime = app.try_state<rt::Runtime>();
    if (runtime == nullptr || app.try_state<SupervisorState>() == nullptr) return;
    agents::task_group(*runtime).spawn("supervisor: replan", replan_once(app));
}

void schedule_deferred(framework::App& app, std::chrono::nanoseconds delay) {
    auto* runtime = app.try_state<rt::Runtime>();
    if (runtime == nullptr || app.try_state<SupervisorState>() == nullptr) return;
    agents::task_group(*runtime).spawn("supervisor: deferred replan", deferred_replan(app, delay));
}

}  // namespace corvane::agents::supervisor
