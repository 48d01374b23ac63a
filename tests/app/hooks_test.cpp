// Every hook the program's start-up fills is filled: the program assembled
// through its own setup, each hook of the README's hooks table read where
// its subsystem keeps it. A hook left empty makes its feature do nothing
// quietly; here it fails by its name. scripts/check-hooks.py keeps the
// README's table in step with the declarations and with the rows below.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/broker/grants.h"
#include "agents/broker/registry/registry.h"
#include "agents/commands/launch/handoff/turn_waits.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/sink/sink_waits.h"
#include "agents/google/direct.h"
#include "agents/inbox/inbox_state.h"
#include "agents/orders/owners.h"
#include "agents/orders/worker.h"
#include "agents/personal_jobs/pass/pass.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/resources/bridge/bridge.h"
#include "agents/resources/runner/runner.h"
#include "agents/runtime/inventory/report_claims.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/supervisor/actions.h"
#include "app/setup.h"
#include "auth/state.h"
#include "flags/flags.h"
#include "framework/app.h"
#include "machine/state.h"
#include "notify/notify.h"
#include "realtime/realtime.h"
#include "shutdown/shutdown.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display_environment.h"
#include "update/update.h"
#include "watchdog/watchdog.h"
#include "program.h"

namespace corvane {
namespace {

// Called for its effect while the namespace's variables are initialised, ahead of the fixture's
// SetUp; nothing below reads the reference.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// One row of the table: the answer is worked out when the row is built, so a row keeps no
// reference into the app and can be copied freely. The name views a string literal, which lives as
// long as the program.
struct Hook {
    std::string_view name;  // as the README's hooks table names it
    // Starts as false, so a row written without a value counts as unfilled and fails.
    bool filled = false;
};

// Where a member starts as a default of its own subsystem, setup must have
// put another in its place: a different callable, or a different function.
template <typename R, typename... Args>
bool replaced(const std::function<R(Args...)>& now, const std::function<R(Args...)>& fresh) {
    // An empty member is unfilled even if the default was empty too; without this check, two empty
    // functions would go on to be compared by type.
    if (!now) return false;
    // An empty default with anything now in its place counts as replaced. So does a different kind
    // of callable: each lambda has a type of its own, so a lambda put over a plain function, or
    // over another lambda, is told apart here without being called.
    if (!fresh || now.target_type() != fresh.target_type()) return true;
    using Function = R (*)(Args...);
    // Two plain functions of one signature are held as the same pointer type, so the type check
    // above cannot separate them. Their addresses can: a default pointing at one function and a
    // member pointing at another differ here, while a member left alone compares equal.
    const auto* is = now.template target<Function>();
    const auto* was = fresh.template target<Function>();
    // target gives null when the callable is not exactly this pointer type. A member that still
    // holds its default lambda therefore ends here as false, and so would two lambda objects of
    // the same type that differ only in what they captured.
    return is != nullptr && was != nullptr && *is != *was;
}

// Tells only whether something is there. That is enough for members that start empty; one that
// starts with a default would pass even if setup never touched it, and needs replaced instead.
template <typename F>
bool set(const F& hook) {
    // The cast is needed because std::function converts to bool only explicitly, and a return
    // statement does not make that conversion by itself.
    return static_cast<bool>(hook);
}

// Reads the hooks without calling them, so gathering the rows signs nobody out and starts no exit.
// The references end with the function; the returned rows carry only names and answers.
std::vector<Hook> sign_in_and_quit(framework::App& app) {
    // Taken as a copy, so its rows all read one snapshot of the sign-in hooks.
    const auto sign_in = app.state<auth::AuthState>().hooks();
    const auto& quit = app.state<shutdown::ShutdownState>().hooks();
    // The assistant's port is a struct nested in these dependencies. Its members have rows of
    // their own, since the struct is there whether or not its functions were set.
    const auto& notify = app.state<notify::NotifyState>().deps();
    // Quitting and updating each keep their own busy_tally. Both are listed, because filling one
    // says nothing about the other.
    const auto& update = app.state<update::UpdateState>().deps();
    // The rows are written by hand: a member without a row is not looked at by this test, so a new
    // hook needs its row here as well as its declaration.
    return {
        {"auth::SignInHooks::github", set(sign_in.github)},
        {"auth::SignInHooks::clone", set(sign_in.clone)},
        {"auth::SignInHooks::close_browser_views", set(sign_in.close_browser_views)},
        {"auth::SignInHooks::close_popouts", set(sign_in.close_popouts)},
        {"auth::SignInHooks::assistant_signed_out", set(sign_in.assistant_signed_out)},
        {"auth::SignInHooks::notify_signed_out", set(sign_in.notify_signed_out)},
        {"auth::SignInHooks::machine", set(sign_in.machine)},
        {"auth::SignInHooks::realtime", set(sign_in.realtime)},
        {"auth::SignInHooks::agents", set(sign_in.agents)},
        {"auth::SignInHooks::headless_sign_in", set(sign_in.headless_sign_in)},
        {"watchdog::WatchdogState::Hooks::notify_show", set(app.state<watchdog::WatchdogState>().hooks().notify_show)},
        {"shutdown::Hooks::busy_tally", set(quit.busy_tally)},
        {"shutdown::Hooks::live_tally", set(quit.live_tally)},
        {"shutdown::Hooks::set_quit_hold", set(quit.set_quit_hold)},
        {"shutdown::Hooks::app_update_requeue", set(quit.app_update_requeue)},
        {"shutdown::Hooks::agents_shutdown", set(quit.agents_shutdown)},
        {"shutdown::Hooks::emergency_stop", set(quit.emergency_stop)},
        {"shutdown::Hooks::goodbye", set(quit.goodbye)},
        {"shutdown::Hooks::realtime_close", set(quit.realtime_close)},
        {"shutdown::Hooks::clear_call_left", set(quit.clear_call_left)},
        {"shutdown::Hooks::wait_for_call_leave", set(quit.wait_for_call_leave)},
        {"shutdown::Hooks::hide_browser_views", set(quit.hide_browser_views)},
        {"shutdown::Hooks::restore_browser_views", set(quit.restore_browser_views)},
        {"shutdown::Hooks::own_memory_note", set(quit.own_memory_note)},
        {"shutdown::Hooks::finish_exit", set(quit.finish_exit)},
        {"notify::NotifyDeps::observe_focus", set(notify.observe_focus)},
        {"notify::NotifyDeps::run_on_gui", set(notify.run_on_gui)},
        {"notify::AssistantPort::available", set(notify.assistant.available)},
        {"notify::AssistantPort::presence", set(notify.assistant.presence)},
        {"notify::AssistantPort::open_for_click", set(notify.assistant.open_for_click)},
        {"update::UpdateDeps::appimage_path", set(update.appimage_path)},
        {"update::UpdateDeps::exit_plan", set(update.exit_plan)},
        {"update::UpdateDeps::request_exit", set(update.request_exit)},
        {"update::UpdateDeps::busy_tally", set(update.busy_tally)},
        {"update::UpdateDeps::live_sessions", set(update.live_sessions)},
        {"update::UpdateDeps::window_labels", set(update.window_labels)},
        {"update::UpdateDeps::emit", set(update.emit)},
    };
}

// The beat's owners as machine presence keeps them, and the pushed
// messages' routes as the realtime link keeps its copy of them.
std::vector<Hook> presence(framework::App& app) {
    // The owners also hold a nested routes member, read by the last two rows; those look at a
    // different object from the routes taken on the next line.
    const auto& owners = app.state<machine::MachineState>().owners();
    // Filling the copy in the owners alone would leave this one empty. In that case
    // "realtime::Routes::apply_stops" fails while "machine::Owners::routes.apply_stops" passes,
    // and the name shows which side was missed.
    const auto& routes = app.state<realtime::RealtimeState>().routes();
    // The parse members and the members that act are separate functions, and either can be set
    // while the other is empty, so each has its own row.
    return {
        {"machine::Owners::usage", set(owners.usage)},
        {"machine::Owners::setup_report", set(owners.setup_report)},
        {"machine::Owners::setup_accepted", set(owners.setup_accepted)},
        {"machine::Owners::setup_forget", set(owners.setup_forget)},
        {"machine::Owners::declaration", set(owners.declaration)},
        {"machine::Owners::agents_over", set(owners.agents_over)},
        {"machine::Owners::parked_asks", set(owners.parked_asks)},
        {"machine::Owners::disk", set(owners.disk)},
        {"machine::Owners::resources", set(owners.resources)},
        {"machine::Owners::live_sessions", set(owners.live_sessions)},
        {"machine::Owners::parse_agent_rows", set(owners.parse_agent_rows)},
        {"machine::Owners::parse_energy_checks", set(owners.parse_energy_checks)},
        {"machine::Owners::parse_report_requests", set(owners.parse_report_requests)},
        {"machine::Owners::parse_watch", set(owners.parse_watch)},
        {"machine::Owners::set_server_words", set(owners.set_server_words)},
        {"machine::Owners::stopped_work", set(owners.stopped_work)},
        {"machine::Owners::supervisor_on_beat", set(owners.supervisor_on_beat)},
        {"machine::Owners::swap_remote_enforce", set(owners.swap_remote_enforce)},
        {"machine::Owners::dispatch_energy", set(owners.dispatch_energy)},
        {"machine::Owners::answer_reports", set(owners.answer_reports)},
        {"machine::Owners::helper_writes", set(owners.helper_writes)},
        {"machine::Owners::watch", set(owners.watch)},
        {"machine::Owners::orders", set(owners.orders)},
        {"machine::Owners::inbox_marker", set(owners.inbox_marker)},
        {"machine::Owners::report_live", set(owners.report_live)},
        {"realtime::Routes::declared_agents", set(routes.declared_agents)},
        {"realtime::Routes::request_poll_gate", set(routes.request_poll_gate)},
        {"realtime::Routes::start_poll", set(routes.start_poll)},
        {"realtime::Routes::recheck_local", set(routes.recheck_local)},
        {"realtime::Routes::energy_dispatch", set(routes.energy_dispatch)},
        {"realtime::Routes::apply_stops", set(routes.apply_stops)},
        {"realtime::Routes::apply_park_clears", set(routes.apply_park_clears)},
        {"realtime::Routes::interrupt_requests", set(routes.interrupt_requests)},
        {"realtime::Routes::begin_engine_step", set(routes.begin_engine_step)},
        {"realtime::Readers::parse_stops", set(routes.readers.parse_stops)},
        {"realtime::Readers::parse_park_clears", set(routes.readers.parse_park_clears)},
        {"realtime::Readers::parse_cancel_requests", set(routes.readers.parse_cancel_requests)},
        // The beat reply's stops reach the same owners through machine
        // presence's own copy.
        {"machine::Owners::routes.apply_stops", set(owners.routes.apply_stops)},
        {"machine::Owners::routes.readers.parse_stops", set(owners.routes.readers.parse_stops)},
    };
}

std::vector<Hook> agent_side(framework::App& app) {
    // Comes back as a pointer and may be null when no actions were installed, so it is tested
    // before use and has a row of its own.
    const auto* actions = agents::supervisor::actions(app);
    // Stands in when the pointer is null, so that the rows below can read members without
    // following it. It is a local of this function and so outlives the reference that may be bound
    // to it.
    const agents::supervisor::Actions none{};
    // Both branches are const objects of the same type, so the reference binds to one of them
    // directly and the app's actions are read in place, not copied.
    const auto& supervisor = actions != nullptr ? *actions : none;
    const auto& claims = app.state<agents::inventory::ReportClaims>();
    // Not the type of the same short name in auth, whose rows are in sign_in_and_quit; the
    // namespace in each row's name keeps the two apart in a failure message.
    const auto& rows = app.state<agents::SignInHooks>();
    const auto& refresh = app.state<agents::context_refresh::RefreshState>();
    // Most rows test a function for emptiness, but the poll gate answers for itself through
    // has_start, which already gives a bool. The two ResourcesState types, one under bridge and
    // one under runner, are separate states, and each is asked for its own hooks.
    return {
        {"agents::RefreshSeams::probe_usage", set(app.state<agents::RefreshSeams>().probe_usage)},
        {"agents::SignInHooks::merge_states", set(rows.merge_states)},
        {"agents::SignInHooks::published", set(rows.published)},
        {"agents::inventory::ReportClaims::collect_sessions", set(claims.collect_sessions)},
        {"agents::inbox::PollGate::start_", app.state<agents::inbox::InboxState>().poll_gate.has_start()},
        {"agents::supervisor::actions", actions != nullptr},
        {"agents::supervisor::Actions::deliver", set(supervisor.deliver)},
        {"agents::supervisor::Actions::fail", set(supervisor.fail)},
        {"agents::supervisor::Actions::fail_admission", set(supervisor.fail_admission)},
        {"agents::supervisor::Actions::suppress_recovery", set(supervisor.suppress_recovery)},
        {"agents::supervisor::Actions::kick_refresh", set(supervisor.kick_refresh)},
        {"agents::supervisor::Actions::cancel_refresh", set(supervisor.cancel_refresh)},
        {"agents::supervisor::Actions::pending_refresh_agents", set(supervisor.pending_refresh_agents)},
        {"agents::supervisor::Actions::runner_parks", set(supervisor.runner_parks)},
        {"agents::supervisor::Actions::clear_park", set(supervisor.clear_park)},
        {"agents::supervisor::Actions::disk_held", set(supervisor.disk_held)},
        {"agents::supervisor::Actions::readiness_reason", set(supervisor.readiness_reason)},
        {"agents::context_refresh::RefreshState::recovery_pass_", set(refresh.recovery_pass())},
        {"agents::context_refresh::RefreshState::SuccessorHooks::start", set(refresh.successor_hooks().start)},
        {"agents::context_refresh::RefreshState::SuccessorHooks::ready", set(refresh.successor_hooks().ready)},
        {"agents::personal_jobs::LaneStarter::start", set(app.state<agents::personal_jobs::LaneStarter>().start)},
        {"agents::resources::bridge::WatchdogHooks::switched",
         set(app.state<agents::resources::bridge::ResourcesState>().watchdog().switched)},
        {"agents::resources::bridge::WatchdogHooks::offer_restart",
         set(app.state<agents::resources::bridge::ResourcesState>().watchdog().offer_restart)},
        {"agents::resources::runner::ResourcesState::restart_",
         set(app.state<agents::resources::runner::ResourcesState>().restart())},
        {"agents::broker::BrokerState::step_lines_", set(app.state<agents::broker::BrokerState>().step_lines())},
        {"agents::google::Host::shellenv", set(app.state<agents::google::Host>().shellenv)},
        {"agents::google::Host::forget_watch", set(app.state<agents::google::Host>().forget_watch)},
    };
}

// The owners of orders, accounts and starts, whose members start as their
// subsystem's defaults.
std::vector<Hook> owners_with_defaults(framework::App& app) {
    // Several members here are filled before setup runs, so being non-empty proves nothing about
    // them. They go through replaced, and the others through set.
    const auto& orders = agents::orders::order_owners(app);
    // A newly made value shows what the members hold before setup. Suppose wake still has its
    // default function: the types match, the addresses are equal, replaced gives false, and the
    // test names "agents::orders::GoogleOwner::wake".
    const agents::orders::OrderOwners fresh_orders;
    // present is not a function: its row takes the value as it stands, so it must be true for the
    // row to pass.
    const auto& google = orders.google;
    const auto& fresh_google = fresh_orders.google;
    const auto& accounts = agents::commands::account_neighbours(app);
    // Needed only for note_preference and note_name; the other account rows ask just whether the
    // member is set.
    const agents::commands::AccountNeighbours fresh_accounts;
    const auto& starts = agents::commands::start_services(app);
    // Kept by reference because its address is what counts. The broker and grants rows compare
    // pointers with it, so both must lead to the one broker held in the app's state; a null
    // pointer or a second broker fails.
    const auto& broker = app.state<agents::broker::AppBroker>();
    const auto& sink = app.state<agents::commands::SinkWaits>();
    const auto& turns = app.state<agents::commands::TurnGuards>();
    // The order of rows matters only for the order of failures, since no row depends on another.
    // When a member gains a default in its own subsystem, its row has to move from set to
    // replaced, or it would pass with nothing done by setup.
    return {
        {"agents::orders::OrderOwners::repository", replaced(orders.repository, fresh_orders.repository)},
        {"agents::orders::OrderOwners::github", replaced(orders.github, fresh_orders.github)},
        {"agents::orders::OrderOwners::engine_update", set(orders.engine_update)},
        {"agents::orders::GoogleOwner::present", google.present},
        {"agents::orders::GoogleOwner::held_elsewhere", replaced(google.held_elsewhere, fresh_google.held_elsewhere)},
        {"agents::orders::GoogleOwner::stop_watch", replaced(google.stop_watch, fresh_google.stop_watch)},
        {"agents::orders::GoogleOwner::disconnect", replaced(google.disconnect, fresh_google.disconnect)},
        {"agents::orders::GoogleOwner::wake", replaced(google.wake, fresh_google.wake)},
        {"agents::orders::GoogleOwner::watched_here", replaced(google.watched_here, fresh_google.watched_here)},
        {"agents::orders::GoogleOwner::owned_here", replaced(google.owned_here, fresh_google.owned_here)},
        {"agents::orders::GoogleOwner::begin_connect", replaced(google.begin_connect, fresh_google.begin_connect)},
        {"agents::orders::GoogleOwner::begin_read", replaced(google.begin_read, fresh_google.begin_read)},
        {"agents::orders::OrdersState::run", set(agents::orders::orders_state(app).run)},
        {"agents::commands::AccountNeighbours::on_readiness_changed", set(accounts.on_readiness_changed)},
        {"agents::commands::AccountNeighbours::clear_page_refusal", set(accounts.clear_page_refusal)},
        {"agents::commands::AccountNeighbours::release_for_accounts", set(accounts.release_for_accounts)},
        {"agents::commands::AccountNeighbours::release_signed_out_naming", set(accounts.release_signed_out_naming)},
        {"agents::commands::AccountNeighbours::mark_stopped", set(accounts.mark_stopped)},
        {"agents::commands::AccountNeighbours::policy_home", set(accounts.policy_home)},
        {"agents::commands::AccountNeighbours::invalidate_folders", set(accounts.invalidate_folders)},
        {"agents::commands::AccountNeighbours::note_preference",
         replaced(accounts.note_preference, fresh_accounts.note_preference)},
        {"agents::commands::AccountNeighbours::note_name", replaced(accounts.note_name, fresh_accounts.note_name)},
        {"agents::commands::AccountNeighbours::pick", set(accounts.pick)},
        {"agents::commands::AccountNeighbours::emit", set(accounts.emit)},
        {"agents::commands::AccountNeighbours::fenced", set(accounts.fenced)},
        {"agents::commands::StartServices::probe_account_usage", set(starts.probe_account_usage)},
        {"agents::commands::StartServices::give_up", set(starts.give_up)},
        {"agents::commands::StartServices::on_usage", set(starts.on_usage)},
        {"agents::commands::StartServices::validate_refresh", set(starts.validate_refresh)},
        {"agents::commands::StartServices::broker", starts.broker == &broker},
        {"agents::commands::StartServices::grants", starts.grants == &broker},
        {"agents::commands::SinkWaits::admit", set(sink.admit)},
        {"agents::commands::SinkWaits::capacity_failed", set(sink.capacity_failed)},
        {"agents::commands::SinkWaits::blocked", set(sink.blocked)},
        {"agents::commands::SinkWaits::before_ack", set(sink.before_ack)},
        {"agents::commands::TurnGuards::disk_floor_held", set(turns.disk_floor_held)},
        {"agents::commands::TurnGuards::disk_free", set(turns.disk_free)},
        {"agents::commands::TurnGuards::resource_gate", set(turns.resource_gate)},
    };
}

// Builds a whole program for each test in the fixture, in a temporary home, and lets the test read
// the state that setup left in it.
class SetupHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the program is built, so that whatever setup reads or writes under the home
        // directories lands in the temporary one.
        support::use_private_homes(home_.path());
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   test::quiet_params(home_.path(), opened_));
    }
    // Ends the program while the temporary home and the list of opened pages still exist, instead
    // of leaving it to the fixture's destructor.
    void TearDown() override { program_.reset(); }

    support::TempDir home_{"corvane-hooks"};
    test::OpenedPages opened_;
    // A pointer, because the program can be built only after SetUp has switched the home
    // directories, which is later than the fixture's own construction. Declared last, it would
    // also be destroyed first.
    std::unique_ptr<test::Program> program_;
};

// The same table in both roles: the headless program (this binary's
// command line names it) is assembled by the same setup.
TEST_F(SetupHooks, FillEveryOne) {
#ifdef CORVANE_HEADLESS_RUN
    // Checks the role before any hook: with the wrong command line the table could pass in full
    // and yet say nothing about the headless program.
    ASSERT_TRUE(headless::flags().headless);
#else
    ASSERT_FALSE(headless::flags().headless);
#endif
    auto& app = program_->app();
    std::vector<Hook> hooks;
    // The braces hold four function pointers of one type, so another collector must also take
    // framework::App& and return a vector of Hook to join the list. Each gets the same app, after
    // setup has finished with it.
    for (auto part : {sign_in_and_quit, presence, agent_side, owners_with_defaults}) {
        auto rows = part(app);
        hooks.insert(hooks.end(), rows.begin(), rows.end());
    }
    // EXPECT lets the loop go on after a failure, so one run names all the hooks left empty, for
    // example "update::UpdateDeps::emit is left unfilled by setup".
    for (const auto& hook : hooks) EXPECT_TRUE(hook.filled) << hook.name << " is left unfilled by setup";
}

}  // namespace
}  // namespace corvane
