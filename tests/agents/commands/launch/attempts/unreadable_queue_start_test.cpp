// A saved input queue that the start-up could not read: the agent side is
// brought up by its own start-up over a data folder whose queue file is
// broken, and an agent's session start goes through the admitted start with
// the program's own start services.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/init/init.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;

// The text ends inside the inputs array, so it is not complete JSON and cannot be parsed.
constexpr std::string_view broken_queue = R"({"version":1,"operations":[],"inputs":[)";
constexpr std::string_view unreadable_text =
    "The saved agent input queue cannot be read. No new input or automatic recovery is allowed until the saved "
    "queue is repaired.";

// A row as a running program leaves it in the index. Since no such session is live after the
// start-up, the row describes one that was cut off.
journal::IndexEntry row(std::string sid, session::SessionAnchor anchor) {
    journal::IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = "grok";
    entry.cwd = "/tmp";
    entry.anchor = session::to_json(anchor);
    entry.state = session::State::running;
    entry.started = 100;
    return entry;
}

// Puts the saved files in place first and then lets the real start-up find them, so the queue's
// unreadable state comes from reading the file and is not set by the test.
class UnreadableQueueStart : public ::testing::Test {
protected:
    void SetUp() override {
        journal::Index index;
        // One row belongs to an agent and one does not, so the test can tell whether the queue's
        // message stays limited to agents.
        index.sessions.push_back(row("agent-row", {.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9}}));
        index.sessions.push_back(row("item-row", {.kind = session::SessionAnchor::Item{.group = 3, .id = 2}}));
        std::filesystem::create_directories(data_ / "agents");
        ASSERT_TRUE(index.save(data_ / "agents" / "index.json"));
        // Written as raw text, and before init() below, which reads the data folder once while
        // bringing up the agent side.
        support::write_file(queue_file(), broken_queue);

        auto made = framework::App::create({});
        ASSERT_TRUE(made);
        app_ = std::move(*made);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app_->manage<auth::AuthState>(platform_.origin(),
                                      auth::AuthDeps{.runtime = &runtime, .client = std::move(*client)});
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = {{"id", 7}}});
        app_->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime).value()});
        // Comes after the runtime, the sign-in and the machine state are managed, since the agent
        // side is built on an application that already has them.
        init(*app_, InitOptions{.identifier = "com.example.unreadable-queue",
                                .data_dir = data_,
                                .data_dir_error = {},
                                .home = home_.path(),
                                .temp_dir = home_.path(),
                                .runtime_dir = std::nullopt,
                                .tasks = Tasks::none,
                                .capture = {},
                                .clock = nullptr});
    }
    void TearDown() override {
        if (app_) app_->state<rt::Runtime>().shutdown();
    }

    // Sends an automatic start through the same entry the program uses. A missing permit gets its
    // own text, so it cannot be mistaken for the refusal the test expects.
    std::expected<session::SessionSummary, std::string> start_agent() {
        auto& state = app_->state<SessionsState>();
        StartRequest request;
        request.engine = "grok";
        request.profile = "default";
        request.ownership_epoch = 2;
        request.automatic = true;
        request.anchor.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9};
        // The permit is granted even though the queue is broken. The refusal comes afterwards,
        // from the admitted start, which then has a reservation to give back.
        auto permit = state.reservations->acquire(request.anchor, std::nullopt, state.sessions);
        if (!permit) return std::unexpected(std::string{"no launch permit"});
        // The permit moves into the start, so its release is up to that call. The time limit keeps
        // a start that never finishes from hanging the test run.
        return support::run_task(app_->state<rt::Runtime>(),
                                 start_session_admitted(*app_, std::move(request), StartSeed{}, std::nullopt,
                                                        std::move(*permit)),
                                 30s);
    }

    [[nodiscard]] std::filesystem::path queue_file() const { return data_ / "agents" / "context_refresh.json"; }

    support::TempDir home_{"corvane-unreadable-queue"};
    // Built from home_, so it must stay declared after it.
    std::filesystem::path data_ = home_ / "data";
    support::FakePlatform platform_;
    // Declared last and so destroyed first, while the platform and the data folder it was set up
    // with still exist.
    std::unique_ptr<framework::App> app_;
};

// The agent's row names the queue instead of its own detail, the others keep
// theirs; an agent's start is refused with the same sentence before any
// attempt reaches the platform, and the broken file keeps its bytes.
TEST_F(UnreadableQueueStart, AgentRowsSayItAndAgentStartsAreRefused) {
    auto& sessions = app_->state<SessionsState>();
    std::map<std::string, std::optional<std::string>> details;
    for (const auto& summary : session_list(sessions, app_->state<context_refresh::RefreshState>()))
        details[summary.sid] = summary.detail;
    // The start-up leaves both rows without a live session, but the agent's row has to say what
    // blocks it. The other row shows the ordinary detail for a session that did not survive.
    EXPECT_EQ(details.at("agent-row"), std::string{unreadable_text});
    EXPECT_EQ(details.at("item-row"), "lost on restart");

    EXPECT_EQ(start_agent(), std::unexpected(std::string{unreadable_text}));
    // No request of any kind was sent, so the refusal was made from local state alone.
    EXPECT_TRUE(platform_.requests().empty());
    EXPECT_TRUE(sessions.sessions.copy().empty());
    // A refused start must not keep the agent reserved, or later starts for it would be blocked
    // after the queue is repaired.
    EXPECT_TRUE(sessions.reservations->pending_agents().empty());
    // Neither the start-up nor the refused start may write an empty queue over the file, because
    // its bytes are all that is left to repair from.
    EXPECT_EQ(support::read_file(queue_file()), broken_queue);
}

}  // namespace
}  // namespace corvane::agents::commands
