// The cancel command against the real agents and sign-in states: an agent
// session with the program's own sink over the durable input queue (whose
// file writes a seam can fail) on the scripted adapter, the recovery tick
// that saves a latched cancel later, and a private lane's cancel through
// the fake platform.

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/session/lane_cancel.h"
#include "agents/commands/session/session_commands.h"
#include "agents/commands/sink/sink.h"
#include "agents/connection/group_probe.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "agents/recovery/journal/transcript.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "lane_receipts_seam.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using session::SessionAnchor;
using session::TurnOrigin;

[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::uint64_t owner = 7;

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Counts the queue file's renames and fails them from a chosen one on.
class QueueOps final : public durable::FileOps {
public:
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        const auto n = renames_.fetch_add(1) + 1;
        if (n > allowed_.load()) {
            errno = EIO;
            return -1;
        }
        return FileOps::rename(from, to);
    }
    // The next `more` renames succeed, the ones after fail.
    void fail_after(std::uint64_t more) { allowed_ = renames_.load() + more; }
    void heal() { allowed_ = std::numeric_limits<std::uint64_t>::max(); }
    [[nodiscard]] std::uint64_t renames() const { return renames_.load(); }

private:
    std::atomic<std::uint64_t> renames_{0};
    std::atomic<std::uint64_t> allowed_{std::numeric_limits<std::uint64_t>::max()};
};

class Receipts final : public personal_jobs::ReceiptStore {
public:
    explicit Receipts(std::vector<personal_jobs::Receipt> receipts) : receipts_{std::move(receipts)} {}
    std::expected<std::vector<personal_jobs::Receipt>, std::string> receipts(const personal_jobs::Scope&) override {
        return receipts_;
    }

private:
    std::vector<personal_jobs::Receipt> receipts_;
};

TurnOrigin owner_input(std::string id) { return TurnOrigin{TurnOrigin::OwnerInput{std::move(id)}}; }
Json text(std::string_view words) { return Json::array({Json{{"type", "text"}, {"text", words}}}); }

class CancelCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        agents::testing::become_subreaper();
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
        auto client = auth::sign_in_client(runtime());
        ASSERT_TRUE(client);
        app_->manage<auth::AuthState>(platform_.origin(), auth::AuthDeps{.runtime = &runtime(), .client = std::move(*client)});
        app_->manage<report::ReportState>();
        app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime()).value()});
        Stores stores{.data_dir = data_dir()};
        stores.refresh = context_refresh::RefreshState::load(queue_file(), ops_);
        app_->manage<AgentsState>(std::move(stores), StateDeps{.runtime = &runtime()});
        auth::set_session(auth(), auth::Session{.token = "t", .user = {{"id", owner}}});
    }
    void TearDown() override {
        if (!app_) return;
        for (auto& live : started_) support::run_task(runtime(), live->close(), 20s);
        testing::use_receipts(*app_, nullptr);
        runtime().shutdown();
    }

    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }
    auth::AuthState& auth() { return app_->state<auth::AuthState>(); }
    AgentsState& state() { return app_->state<AgentsState>(); }
    std::filesystem::path data_dir() const { return home_.path() / "data"; }
    std::filesystem::path queue_file() const { return data_dir() / "agents" / "context_refresh.json"; }

    // A live, registered agent session with the program's sink.
    std::shared_ptr<session::Session> start() {
        SinkSetup setup{.data_dir = data_dir()};
        session::StartSpec spec;
        setup.recovery_version = 1;
        spec.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
        setup.agent_provenance = session::AgentProvenance{.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
        setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
        auto sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
        spec.sid = "s-" + std::to_string(started_.size() + 1);
        spec.engine = engines::EngineId::codex;
        spec.profile = "p";
        spec.cwd = folder_.path();
        spec.agent_provenance = session::AgentProvenance{.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
        auto argv = scenario_.argv();
        spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
                      .cwd = folder_.path()};
        spec.runtime = &runtime();
        spec.budgets.commands = 100ms;
        spec.budgets.connection.close = 500ms;
        auto result = *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), sink)), 30s);
        if (!result) throw std::runtime_error("start failed: " + result.error().text());
        auto live = *result;
        started_.push_back(live);
        state().sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
        return live;
    }
    // Two owner inputs queued behind a held queue.
    void queue_two(const std::shared_ptr<session::Session>& live) {
        live->request_refresh();
        for (const char* id : {"in-1", "in-2"})
            ASSERT_TRUE(session::Session::prompt_from(live, text(id), owner_input(id)));
    }

    std::expected<session::SessionSummary, std::string> cancel(const std::string& sid) {
        return *support::run_task(runtime(), boxed(agent_session_cancel(*app_, sid)), 30s);
    }
    // Each saved input's state, by input id.
    std::map<std::string, std::string> saved_states() const {
        std::map<std::string, std::string> out;
        const auto file = Json::parse(support::read_file(queue_file()));
        for (const auto& input : file.at("inputs")) out[input.at("origin").value("input", "")] = input.at("state");
        return out;
    }
    std::size_t engine_cancels() const {
        std::size_t count = 0;
        for (const auto& line : scenario_.transcript())
            if (line.value("received", "") == "session/cancel") ++count;
        return count;
    }
    // What the session sent before this notification has reached the engine.
    void mark(const session::Session& live) {
        ASSERT_TRUE(live.cx()->notify("_test/mark", Json::object()));
        ASSERT_TRUE(support::wait_until([&] {
            for (const auto& line : scenario_.transcript())
                if (line.value("received", "") == "_test/mark") return true;
            return false;
        }));
    }
    std::vector<std::string> kinds(const std::string& sid) const {
        std::vector<std::string> out;
        for (const auto& line : journal::replay_file(journal::journal_path(data_dir(), sid), 0)) out.push_back(line.kind);
        return out;
    }
    std::optional<std::string> detail(const session::Session& live) const {
        return live.inner.with([](const session::Inner& in) { return in.detail; });
    }

    support::TempDir home_{"corvane-cancel-command"};
    support::TempDir folder_{"corvane-cancel-command-cwd"};
    support::FakePlatform platform_;
    support::AdapterScenario scenario_{Json{{"sessions", Json::array({"acp-1"})}}};
    QueueOps ops_;
    std::unique_ptr<framework::App> app_;
    std::vector<std::shared_ptr<session::Session>> started_;
};

TEST_F(CancelCommandTest, AnIdleSessionsQueuedInputsAreCancelledInTheQueueFile) {
    auto live = start();
    queue_two(live);
    EXPECT_EQ(saved_states(), (std::map<std::string, std::string>{{"in-1", "queued"}, {"in-2", "queued"}}));

    const auto answered = cancel(live->sid);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->sid, live->sid);
    EXPECT_EQ(saved_states(), (std::map<std::string, std::string>{{"in-1", "cancelled"}, {"in-2", "cancelled"}}));
    EXPECT_TRUE(live->inner.with([](const session::Inner& in) { return in.queue.empty(); }));
    mark(*live);
    EXPECT_EQ(engine_cancels(), 1u);
    const auto lines = journal::replay_file(journal::journal_path(data_dir(), live->sid), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().kind, "cancel");
    EXPECT_EQ(lines.back().payload.dump(), "{}");
}

TEST_F(CancelCommandTest, AQueueThatCannotBeSavedIsTheAnswerAndTheEngineIsNotTold) {
    auto live = start();
    queue_two(live);
    ops_.fail_after(1);  // the first receipt is saved, the second is not
    const auto answered = cancel(live->sid);
    ASSERT_FALSE(answered);
    EXPECT_FALSE(answered.error().empty());
    EXPECT_EQ(detail(*live), answered.error());
    EXPECT_EQ(saved_states(), (std::map<std::string, std::string>{{"in-1", "cancelled"}, {"in-2", "queued"}}));
    EXPECT_TRUE(live->inner.with([](const session::Inner& in) { return in.queue.empty(); }));
    mark(*live);
    EXPECT_EQ(engine_cancels(), 0u);
    EXPECT_THAT(kinds(live->sid), ::testing::Not(::testing::Contains("cancel")));

    // The session keeps the cancellation it could not save; the recovery
    // tick saves it once the queue heals.
    EXPECT_EQ(live->store_latch(), session::LatchState::unsaved_cancels);
    ops_.heal();
    state().refresh->with_health([](context_refresh::QueueHealth& record) { record.held_since = 0; });
    recovery::tick(*app_);
    EXPECT_EQ(saved_states().at("in-2"), "cancelled");
    EXPECT_EQ(live->store_latch(), session::LatchState::none);
}

TEST_F(CancelCommandTest, ALatchedCancelIsSavedOnceByTheRecoveryTickAfterTheQueueHeals) {
    for (const bool held_before : {false, true}) {
        SCOPED_TRACE(held_before ? "a refresh held the queue" : "the latch held the queue");
        auto live = start();
        live->request_refresh();
        ASSERT_TRUE(session::Session::prompt_from(live, text("x"), owner_input("taken")));
        // Taken for dispatch when the person cancelled.
        live->inner.with([&](session::Inner& in) {
            in.queue.clear();
            in.queue_hold = held_before;
            in.busy = true;
            in.dispatching = owner_input("taken");
            in.cancelling = true;
            in.cancel_requested = true;
        });
        ops_.fail_after(0);
        ASSERT_TRUE(session::Session::stop_cancelled_unstarted_turn(live, owner_input("taken"), std::nullopt));
        EXPECT_EQ(live->store_latch(), session::LatchState::cancel_latch);
        EXPECT_TRUE(detail(*live));

        ops_.heal();
        const auto before = ops_.renames();
        // The write fault was first seen long ago, so the paced save is due.
        state().refresh->with_health([](context_refresh::QueueHealth& record) { record.held_since = 0; });
        recovery::tick(*app_);
        // The queue written again, then the receipt.
        EXPECT_EQ(ops_.renames(), before + 2);
        EXPECT_EQ(saved_states().at("taken"), "cancelled");
        EXPECT_EQ(live->store_latch(), session::LatchState::none);
        live->inner.with([&](const session::Inner& in) {
            EXPECT_EQ(in.queue_hold, held_before);
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.detail);
        });
        recovery::tick(*app_);
        EXPECT_EQ(ops_.renames(), before + 2) << "saved once";
    }
}

// ---- a private lane's cancel

Json lane_proof(std::string machine = "m-1") {
    return Json{{"scope", {{"origin", "placeholder"}, {"owner", owner}, {"machine_uid", std::move(machine)}}},
                {"host_epoch", 1},
                {"lane", "quick"},
                {"config_revision", 1},
                {"policy", "ask"}};
}

class LaneCancelTest : public CancelCommandTest {
protected:
    // A lane's session as its start leaves it, with the program's sink; its
    // engine plays no part in a lane cancel.
    std::shared_ptr<session::Session> start_lane(std::string machine = "m-1") {
        auto proof = lane_proof(std::move(machine));
        proof["scope"]["origin"] = platform_.origin();
        const session::AgentProvenance provenance{.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
        SinkSetup setup{.data_dir = data_dir()};
        setup.personal_lane = personal_jobs::LaneProof{proof};
        setup.agent_provenance = provenance;
        setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
        session::SessionSetup made;
        made.sid = "lane-" + std::to_string(++lanes_);
        made.cwd = folder_.path();
        made.anchor = SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};
        made.provenance = provenance;
        made.sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
        made.runtime = &runtime();
        auto live = session::Session::create(std::move(made));
        live->inner.with([](session::Inner& in) { in.state = session::State::waiting; });
        state().sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
        queue_two(live);
        return live;
    }
    void receipts_for(const std::string& sid) {
        receipts_.emplace(std::vector<personal_jobs::Receipt>{
            {.job = "j-1", .revision = 4, .sid = sid, .input = "in-1", .finished = false},
            {.job = "j-2", .revision = 1, .sid = "elsewhere", .input = "in-2", .finished = false},
            {.job = "j-3", .revision = 2, .sid = sid, .input = "in-2", .finished = true},
            {.job = "j-4", .revision = 9, .sid = sid, .input = "in-9", .finished = false},
        });
        testing::use_receipts(*app_, &*receipts_);
    }
    std::vector<std::string> posts() const {
        std::vector<std::string> out;
        for (const auto& request : platform_.requests())
            if (request.path() == "/api/corvane/my-agent/jobs") out.push_back(request.body);
        return out;
    }
    std::vector<std::string> queued(const session::Session& live) const {
        return live.inner.with([](const session::Inner& in) {
            std::vector<std::string> ids;
            for (const auto& entry : in.queue) ids.push_back(entry.origin.owner_input()->input);
            return ids;
        });
    }

    std::optional<Receipts> receipts_;
    int lanes_ = 0;
};

TEST_F(LaneCancelTest, EachOpenJobIsCancelledOnThePlatformThenItsInputInterrupted) {
    auto live = start_lane();
    receipts_for(live->sid);
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 200, R"({"status":true})");
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 200, R"({"status":true})");
    // A pass runs already, so the poll asked for is one owed pass.
    ASSERT_TRUE(state().poll_gate.request());
    const auto answered = cancel(live->sid);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"action":"cancel","job":"j-1","revision":4})",
                                                 R"({"action":"cancel","job":"j-4","revision":9})"}));
    EXPECT_EQ(queued(*live), std::vector<std::string>{"in-2"});
    EXPECT_TRUE(state().poll_gate.finish());
    EXPECT_FALSE(state().poll_gate.finish());
}

TEST_F(LaneCancelTest, AFailedPostStopsBeforeTheInputIsInterrupted) {
    auto live = start_lane();
    receipts_for(live->sid);
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 502, "");
    ASSERT_TRUE(state().poll_gate.request());
    EXPECT_EQ(cancel(live->sid), std::unexpected(std::string{"The cancellation could not be confirmed. Retry when online."}));
    EXPECT_EQ(queued(*live), (std::vector<std::string>{"in-1", "in-2"}));
    EXPECT_FALSE(state().poll_gate.finish());  // no poll was asked for
}

TEST_F(LaneCancelTest, ALaneOfAnotherComputerOrWithoutAStoreIsRefusedBeforeAnythingIsPosted) {
    auto live = start_lane("m-2");
    receipts_for(live->sid);
    EXPECT_EQ(cancel(live->sid), std::unexpected(std::string{"The private sign-in changed."}));
    testing::use_receipts(*app_, nullptr);
    auto other = start_lane();
    EXPECT_EQ(cancel(other->sid), std::unexpected(std::string{"The private job store is unavailable."}));
    EXPECT_TRUE(posts().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
