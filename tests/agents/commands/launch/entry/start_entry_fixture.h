/*
 * Builds an app for each test and runs starts through start_session() up to the point where the
 * launch would begin. SetUp registers the runtime, sign-in and machine before the agents' states,
 * then places the doubles and the probe in StartServices. An admitted start ends in probe_body(),
 * which records its arguments and answers as the Probe's fields say. No user is signed in by
 * SetUp, so a test that needs one calls sign_in() first.
 */
#pragma once

// The start entry's test fixture, shared by the start entry's test files: the
// real agents state, sign-in state and launch reservations, with the
// neighbours that have not landed as recording doubles and the launch task's
// body replaced by a probe that records what it was handed and holds its
// permits as long as a test says.

#include "agents/commands/launch/entry/start_entry.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/personal_jobs/lanes.h"
#include "agents/commands/launch/entry/start_commands.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include <boost/asio/awaitable.hpp>
#include "agents/init/states.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_entry.h"
#include "support/tasks.h"

namespace corvane::agents::commands::entry_testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using session::SessionAnchor;

// Used for the app's sign-in state as well as for the lane scope and proofs, which have to name
// the same server to match.
inline constexpr std::string_view api = "https://c.example";
inline constexpr std::uint64_t owner = 42;

inline const SessionAnchor item{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
inline const SessionAnchor agent{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
inline const SessionAnchor my_agent{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};

inline personal_jobs::Config lane_config(bool allow_paid_usage = false) {
    personal_jobs::Config config{.revision = 4, .policy = "ask", .allow_paid_usage = allow_paid_usage, .lanes = {}};
    config.lanes["quick"] = {true, "codex", "default", "gpt-fast", std::nullopt};
    config.lanes["intelligent"] = {true, "codex", "a1", "gpt-deep", "high"};
    config.lanes["deep"] = {true, "codex", "default", "gpt-deep", "high"};
    return config;
}

// The machine id "m1" repeats the one SetUp gives the machine state. The lane store's path depends
// on this scope.
inline const personal_jobs::Scope lane_scope{std::string{api}, owner, "m1"};

// Revision 4 and policy "ask" repeat lane_config() and have to change with it. Another machine id
// gives a proof made for a different computer.
inline personal_jobs::LaneProof lane_proof(std::string lane, std::string machine = "m1") {
    return {.scope = {std::string{api}, owner, std::move(machine)},
            .host_epoch = 1,
            .lane = std::move(lane),
            .config_revision = 4,
            .policy = "ask"};
}

inline StartRequest request_for(const SessionAnchor& anchor, bool automatic = false) {
    StartRequest request;
    request.engine = "codex";
    request.anchor = anchor;
    request.automatic = automatic;
    return request;
}

// Fits the "quick" lane exactly: default account, model gpt-fast and no effort.
inline StartRequest quick_lane_request() {
    StartRequest request = request_for(my_agent, true);
    request.profile = "default";
    request.model = "gpt-fast";
    return request;
}

// The launch task's stand-in: records what it was handed, holds its
// permits until released when asked to, and answers a session or throws.
struct Probe {
    std::mutex mutex;
    std::vector<StartRequest> requests;  // guarded by mutex
    std::vector<StartSeed> seeds;        // guarded by mutex
    std::vector<bool> had_lane;          // guarded by mutex
    std::optional<rt::OneshotReceiver<int>> hold;
    // A promise can be fulfilled once. That holds because the first start takes the hold away, so
    // later starts do not reach it.
    std::promise<void> entered;
    bool held = false;
    bool fail = false;
    session::State state = session::State::running;
    std::optional<std::string> detail;

    [[nodiscard]] std::size_t calls() {
        std::lock_guard lock{mutex};
        return requests.size();
    }
};

// The arguments are taken by value so that the coroutine owns them while suspended. That is what
// keeps the lane and the permit reserved during a hold. The probe is a plain pointer and has to
// outlive the launch.
inline boost::asio::awaitable<StartResult> probe_body(Probe* probe, StartRequest request, StartSeed seed,
                                                      std::optional<personal_jobs::LaunchPermit> lane,
                                                      launch::Permit permit) {
    {
        // The block ends the lock before the wait below. A mutex held across co_await could be
        // unlocked on a different thread.
        std::lock_guard lock{probe->mutex};
        probe->requests.push_back(request);
        probe->seeds.push_back(seed);
        probe->had_lane.push_back(lane.has_value());
    }
    if (probe->hold) {
        // Only the first start waits; later ones run through.
        auto hold = std::move(*probe->hold);
        // Moving out of an optional leaves it engaged, so without the reset a second start would
        // wait here too.
        probe->hold.reset();
        // By now the arguments are recorded and the permits held, so a test woken by this can
        // inspect both.
        probe->entered.set_value();
        static_cast<void>(co_await hold.receive());
    }
    // Thrown after the hold, so a test can let a launch break at a moment it chooses.
    if (probe->fail) throw std::runtime_error("the launch broke");
    static_cast<void>(permit);
    session::SessionSummary summary;
    summary.sid = "new";
    summary.engine = request.engine;
    summary.anchor = request.anchor;
    summary.state = probe->state;
    summary.detail = probe->detail;
    co_return summary;
}

class StartEntryTest : public ::testing::Test {
public:
    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
        app_->manage<auth::AuthState>(std::string{api});
        app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m1"});
        Stores stores{.data_dir = data_.path()};
        stores.refresh = context_refresh::RefreshState::load(data_.path() / "agents" / "context_refresh.json");
        // The states are given the runtime, so it has to be registered before this call.
        manage_states(*app_, std::move(stores), StateDeps{.runtime = &runtime()});

        StartServices& services = start_services(*app_);
        // The services get bare pointers; the fixture's own members keep the doubles alive.
        services.park = park_.get();
        services.refreshes = refreshes_.get();
        services.supervisor = gate_.get();
        save_config(lane_config());
        // A plain lambda that calls the coroutine. Were it a coroutine itself, its captured probe
        // would be read through a closure that may be gone after a suspension.
        services.admitted = [probe = probe_.get()](framework::App&, StartRequest request, StartSeed seed,
                                                   std::optional<personal_jobs::LaunchPermit> lane,
                                                   launch::Permit permit) {
            return probe_body(probe, std::move(request), std::move(seed), std::move(lane), std::move(permit));
        };
    }
    // Runs even when SetUp failed early, hence the test for app_. The runtime stops here because
    // probe_ is destroyed before app_, and a launch still running would use it.
    void TearDown() override {
        if (app_) runtime().shutdown();
    }

    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }
    AgentsState& state() { return app_->state<AgentsState>(); }
    SessionsState& sessions() { return app_->state<SessionsState>(); }
    StartServices& services() { return start_services(*app_); }
    void save_config(personal_jobs::Config config) { support::save_lane_config(data_.path(), lane_scope, std::move(config)); }
    void break_store() { support::write_file(personal_jobs::Store::path_of(data_.path(), lane_scope), "{"); }
    // No permit holds the lane: one can be taken (and is dropped at once).
    bool lane_free(const std::string& lane) {
        return personal_jobs::reserve(app_->state<personal_jobs::State>(), sessions(), lane_proof(lane)).has_value();
    }
    // Passing no user signs in with a token and an empty user object, which is a session without
    // an id.
    void sign_in(std::optional<std::uint64_t> user = owner) {
        Json who = Json::object();
        if (user) who["id"] = *user;
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = who});
    }

    // Waits for the whole start, so a launch held by the probe must be released from elsewhere.
    StartResult start(StartRequest request, StartSeed seed = {}) {
        return support::run_task(runtime(), start_session(*app_, std::move(request), std::move(seed)));
    }
    // A probe launch has the session id "new", so success reads "started new".
    static std::string text_of(const StartResult& result) { return result ? "started " + result->sid : result.error(); }

    // An ended session as the index keeps it.
    void index(const std::string& sid, const SessionAnchor& anchor, std::string word = "exited",
               std::optional<session::AgentProvenance> from = std::nullopt) {
        journal::IndexEntry entry;
        entry.sid = sid;
        entry.engine = "codex";
        entry.cwd = data_.path().string();
        entry.anchor = session::to_json(anchor);
        entry.state = session::state_of(word);
        entry.started = 100;
        if (from) entry.agent_provenance = session::to_json(*from);
        sessions().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(entry)); });
    }
    // Gives nothing both for an unknown session and for one that was not continued. The value is
    // copied out, so no pointer into the index leaves with().
    std::optional<std::string> continued_in(const std::string& sid) {
        return sessions().index.with([&](journal::Index& loaded) -> std::optional<std::string> {
            const auto* entry = loaded.get(sid);
            return entry != nullptr ? entry->continued_in : std::nullopt;
        });
    }
    // Reads what is on disk, where continued_in() reads memory. A missing file gives an empty
    // string.
    std::string index_file() {
        std::ifstream in{sessions().index_path()};
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    support::TempDir data_;
    std::unique_ptr<framework::App> app_;
    // Shared by the three doubles, so calls to different neighbours land in one sequence. It is
    // declared before them because their initialisers use it.
    std::shared_ptr<support::CallLog> log_ = std::make_shared<support::CallLog>();
    std::shared_ptr<support::RecordingPark> park_ = std::make_shared<support::RecordingPark>(log_);
    std::shared_ptr<support::RecordingRefreshes> refreshes_ = std::make_shared<support::RecordingRefreshes>(log_);
    std::shared_ptr<support::LoggedGate> gate_ = std::make_shared<support::LoggedGate>(log_);
    std::unique_ptr<Probe> probe_ = std::make_unique<Probe>();
};

}  // namespace corvane::agents::commands::entry_testing
