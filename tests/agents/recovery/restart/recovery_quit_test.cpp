// Interrupted recovery across the program's quit and its next start: the
// agent side brought up by its own start-up over a data folder holding the
// saved queue and session index, ended through the landed quit with the
// hooks setup connects, and brought up again over what the quit left; the
// sign-out through the sign-in state's hook. The fake platform answers the
// reconcile exchange.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/init/init.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include "machine/handout.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/runtime/stop/stop.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "shutdown/shutdown.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using refresh_store::Input;
using refresh_store::Operation;

constexpr std::uint64_t user = 7;
const std::string reconcile_route = "/api/corvane/desktop/agent/reconcile";

session::TurnOrigin request_origin(std::uint64_t request) {
    session::TurnOrigin::Request asked;
    asked.request = request;
    asked.attempt = "a1";
    return session::TurnOrigin{std::move(asked)};
}

// Whether the quit's last heartbeat hangs past the quit's deadline.
enum class Overrun : bool { no, yes };

// One run of the agent side over `data`: the runtime, the sign-in state
// signed in on the fake platform, machine presence's id, the agent side's
// start-up, and the quit's and the sign-in's hooks as setup connects them.
class AgentSide {
public:
    AgentSide(const std::filesystem::path& home, const std::filesystem::path& data, support::FakePlatform& platform,
              Overrun overrun = Overrun::no) {
        auto made = framework::App::create({});
        if (!made) throw std::runtime_error("no app");
        app_ = std::move(*made);
        app_->on_run_event([this](framework::App&, framework::RunEvent& event) {
            if (event.kind() == framework::RunEvent::Kind::exit_requested) exited_.store(true);
        });
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        if (!client) throw std::runtime_error("no sign-in client");
        app_->manage<auth::AuthState>(platform.origin(),
                                      auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
        app_->state<auth::AuthState>().set_hooks(auth::SignInHooks{
            .agents = [this](bool signed_in) { auth_changed(*app_, signed_in); },
        });
        app_->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime).value()});
        // The stored sign-in comes back before the agent side starts.
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = {{"id", user}}});
        // An overrun: the deadline passes while the last heartbeat hangs,
        // after the agent side's own shutdown is done.
        shutdown::Budgets budgets;
        if (overrun == Overrun::yes) budgets.cleanup_deadline = 100ms;
        app_->manage<shutdown::ShutdownState>(
            shutdown::Hooks{
                .set_quit_hold = [this](bool on) { set_quit_hold(*app_, on); },
                .app_update_requeue = [this] { return app_update_requeue(*app_); },
                .agents_shutdown =
                    [this](shutdown::StopReason reason) {
                        shutdown_on_quit(*app_, reason);
                        closed_.store(true);
                    },
                .emergency_stop =
                    [this] {
                        static_cast<void>(support::wait_until([&] { return closed_.load(); }, 20s));
                        emergency_stop(*app_);
                        stopped_.store(true);
                    },
                .goodbye =
                    [this, overrun] {
                        if (overrun == Overrun::yes)
                            static_cast<void>(support::wait_until([&] { return stopped_.load(); }, 20s));
                        said_goodbye_.store(true);
                    },
            },
            budgets);
        init(*app_, InitOptions{.identifier = "com.example.recovery-quit",
                                .data_dir = data,
                                .data_dir_error = {},
                                .home = home,
                                .temp_dir = home,
                                .runtime_dir = std::nullopt,
                                .tasks = Tasks::none,
                                .capture = {},
                                .clock = nullptr});
    }
    ~AgentSide() {
        // The quit's threads are detached: the agent side's part ends first.
        if (quitting_) static_cast<void>(support::wait_until([&] { return said_goodbye_.load(); }, 20s));
        app_->state<rt::Runtime>().shutdown();
        app_.reset();
    }
    AgentSide(const AgentSide&) = delete;
    AgentSide& operator=(const AgentSide&) = delete;

    framework::App& app() { return *app_; }
    AgentsState& state() { return app_->state<AgentsState>(); }

    // The last heartbeat reply's requeue flag, then the quit with `plan`.
    [[nodiscard]] bool quit(shutdown::ExitPlan plan, bool requeue) {
        app_->state<machine::AgentsHandout>().app_update_requeue.store(requeue);
        quitting_ = true;
        shutdown::request(*app_, plan);
        return support::pump_until([&] { return exited_.load(); }) &&
               support::wait_until([&] { return said_goodbye_.load(); });
    }
    // One pass of the recovery tick, from this thread (not a runtime worker).
    void tick() { recovery::tick(*app_); }

private:
    std::unique_ptr<framework::App> app_;
    std::atomic<bool> exited_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> said_goodbye_{false};
    bool quitting_ = false;
};

class RecoveryQuitTest : public ::testing::Test {
protected:
    [[nodiscard]] session::AgentProvenance provenance(std::uint64_t owner = user) const {
        return {.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
    }
    [[nodiscard]] Input input(std::uint64_t request, std::string state) const {
        Input in;
        in.origin = request_origin(request);
        in.id = *refresh_store::input_id(in.origin);
        in.sid = "s1";
        in.custody_sid = "s1";
        in.source = provenance();
        in.blocks = {Json{{"type", "text"}, {"text", "hi"}}};
        in.state = refresh_store::input_state_of(state);
        in.digest = refresh_store::fingerprint(in.blocks, in.origin);
        return in;
    }
    // An open context refresh of another agent, from user 8.
    [[nodiscard]] Operation refresh_operation() const {
        Operation op;
        op.operation = "r-op";
        op.source_sid = "r1";
        op.target_sid = "r2";
        op.group = 4;
        op.agent = 6;
        op.source = provenance(8);
        op.binding = nullptr;
        op.phase = refresh_store::Phase::waiting;
        return op;
    }
    // What a run that ended without its quit leaves: session s1 of agent 5
    // still running in the index with `inputs` saved for it, and the
    // agent's account binding.
    void crashed_run(std::vector<Input> inputs, std::vector<Operation> operations = {}) {
        journal::IndexEntry row;
        row.sid = "s1";
        row.engine = "codex";
        row.cwd = home_.path().string();
        row.anchor =
            session::to_json(session::SessionAnchor{.kind = session::SessionAnchor::Agent{.group = 4, .agent = 5}});
        row.state = session::State::running;
        row.started = 100;
        row.agent_provenance = session::to_json(provenance());
        journal::Index index;
        index.sessions.push_back(std::move(row));
        std::filesystem::create_directories(data_ / "agents");
        ASSERT_TRUE(index.save(index_file()));

        auto bytes = refresh_store::encode({.operations = std::move(operations), .inputs = std::move(inputs)});
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(refresh_store::atomic_write(queue_file(), *bytes));

        auto registry = profiles::Profiles::load(data_ / "agents" / "profiles.json");
        registry.agent_bindings.push_back(profiles::AgentBinding{.ownership_epoch = 3, .origin = platform_.origin(),
                                                                 .owner = user, .group = 4, .agent = 5,
                                                                 .engine = "codex", .profile = "default"});
        ASSERT_TRUE(registry.save_live(data_ / "agents" / "profiles.json"));
    }

    [[nodiscard]] std::unique_ptr<AgentSide> start(Overrun overrun = Overrun::no) {
        return std::make_unique<AgentSide>(home_.path(), data_, platform_, overrun);
    }

    // The saved files, read as the next start-up reads them.
    [[nodiscard]] refresh_store::Data saved_queue() const { return refresh_store::read_file(queue_file()).data; }
    [[nodiscard]] journal::IndexEntry saved_row(std::string_view sid) const {
        const auto index = journal::Index::load_status(index_file()).index;
        const auto* row = index.get(sid);
        return row != nullptr ? *row : journal::IndexEntry{};
    }
    [[nodiscard]] std::vector<Operation> recoveries() const {
        std::vector<Operation> out;
        for (const auto& op : saved_queue().operations)
            if (op.recovery) out.push_back(op);
        return out;
    }
    [[nodiscard]] std::size_t reconciles() const {
        std::size_t n = 0;
        for (const auto& request : platform_.requests()) n += request.path() == reconcile_route ? 1 : 0;
        return n;
    }

    [[nodiscard]] std::filesystem::path queue_file() const { return data_ / "agents" / "context_refresh.json"; }
    [[nodiscard]] std::filesystem::path index_file() const { return data_ / "agents" / "index.json"; }

    support::TempDir home_{"corvane-recovery-quit"};
    std::filesystem::path data_ = home_ / "data";
    support::FakePlatform platform_;
};

// An ordinary quit stops the interrupted recovery for good; a quit to apply
// an update (a restart-type exit after a heartbeat asked for requeueing)
// cancels only the refreshes and leaves the recovery, which the next
// start-up's tick takes up again, asking the platform once about the input
// that was in flight. So does the emergency stop of an update quit that
// overran its deadline.
TEST_F(RecoveryQuitTest, OnlyAnUpdateQuitLeavesRecoveryToResumeAfterTheRestart) {
    struct Case {
        const char* name;
        shutdown::ExitPlan plan;
        bool requeue;
        bool resumes;
        Overrun overrun;
    };
    const auto restart = shutdown::ExitPlan::of(shutdown::ExitPlan::Kind::restart);
    const Case cases[] = {
        {"quit", shutdown::ExitPlan::exit_with(0), true, false, Overrun::no},
        {"update", restart, true, true, Overrun::no},
        {"update overrunning its deadline", restart, true, true, Overrun::yes},
    };
    // The platform refuses every reconcile: the resumed pass settles the input.
    platform_.set_default_reply({.status = 410});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        const std::size_t asked_before = reconciles();
        crashed_run({input(9, "dispatched")}, {refresh_operation()});
        {
            auto run = start(c.overrun);
            // The start-up found the input in flight and opened its recovery.
            ASSERT_EQ(recoveries().size(), 1U);
            EXPECT_EQ(recoveries().front().phase, refresh_store::Phase::blocked);
            ASSERT_TRUE(run->quit(c.plan, c.requeue));
        }
        // Refreshes are cancelled either way.
        EXPECT_EQ(saved_queue().operations.front().phase, refresh_store::Phase::cancelling);
        ASSERT_EQ(recoveries().size(), 1U);
        const auto left = recoveries().front();
        const auto row = saved_row("s1");
        if (c.resumes) {
            EXPECT_EQ(left.phase, refresh_store::Phase::blocked);
            EXPECT_EQ(row.stop, std::nullopt);
        } else {
            EXPECT_EQ(left.phase, refresh_store::Phase::cancelling);
            ASSERT_TRUE(row.stop);
            EXPECT_EQ(row.stop->at("reason"), "quit");
            EXPECT_EQ(row.detail, std::string{recovery::stopped_text});
        }

        auto run = start();
        run->tick();
        // Its pass over, so the run may end under no task of it.
        const auto phase_is = [&](std::string_view phase) {
            return support::wait_until([&] {
                const auto left = recoveries();
                return left.size() == 1 && left.front().phase.word(refresh_store::phase_words) == phase &&
                       !run->app().state<context_refresh::RefreshState>().task_running(left.front().operation);
            });
        };
        ASSERT_TRUE(phase_is("cancelled"));
        const auto ended = recoveries().front();
        EXPECT_EQ(ended.operation, left.operation);
        const auto in = saved_queue().inputs.front();
        if (c.resumes) {
            EXPECT_EQ(reconciles(), asked_before + 1);
            const std::string refused = "Corvane refused the interrupted input's recovery (410); it is never replayed.";
            EXPECT_EQ(ended.detail, refused);
            EXPECT_EQ(in.state, refresh_store::InputState::completed);
            EXPECT_EQ(in.refusal, refused);
        } else {
            EXPECT_EQ(reconciles(), asked_before);
            EXPECT_EQ(ended.detail, "Interrupted recovery was stopped by an ownership or setup change.");
            // Nothing will run the turn again: its request is owed the
            // stopped turn's notice.
            EXPECT_EQ(in.state, refresh_store::InputState::completed);
            EXPECT_FALSE(in.interrupted);
            EXPECT_EQ(in.refusal, "the turn was stopped by the owner or session policy");
            EXPECT_TRUE(in.notice_owed);
        }
    }
}

// A sign-out through the sign-in state: the signed-out user's recovery is
// suppressed (its session row says so, its queued input is cancelled, what
// was in flight keeps its state) and every refresh is cancelled, whoever
// owns it.
TEST_F(RecoveryQuitTest, ASignOutSuppressesRecoveryAndCancelsEveryRefresh) {
    crashed_run({input(9, "dispatched"), input(10, "queued")}, {refresh_operation()});
    auto run = start();
    ASSERT_EQ(recoveries().size(), 1U);

    auth::set_session(run->app().state<auth::AuthState>(), std::nullopt);

    const auto data = saved_queue();
    ASSERT_EQ(data.operations.size(), 2U);
    for (const auto& op : data.operations) {
        SCOPED_TRACE(op.operation);
        EXPECT_EQ(op.phase, refresh_store::Phase::cancelling);
        EXPECT_TRUE(run->app().state<context_refresh::RefreshState>().is_invalidated(op.operation));
    }
    ASSERT_EQ(data.inputs.size(), 2U);
    EXPECT_EQ(data.inputs[0].state, refresh_store::InputState::dispatched);
    EXPECT_EQ(data.inputs[1].state, refresh_store::InputState::cancelled);
    const auto row = saved_row("s1");
    ASSERT_TRUE(row.stop);
    EXPECT_EQ(row.stop->at("reason"), "auth");
    EXPECT_EQ(row.detail, std::string{recovery::stopped_text});
}

}  // namespace
}  // namespace corvane::agents
