// Session lists reaching a real page under Xvfb: the full list, coalesced
// changes, removals, the owner filter and the quit and update counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/runtime/live/hooks.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "json/reader.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/recording_sink.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents {
namespace {

using session::SessionAnchor;
using session::SessionSummary;
using session::State;

// Serves both as the address the sign-in state is built with and as the origin in the provenances
// below, so ownership in these tests turns on the owner id alone.
constexpr std::string_view api = "https://api.corvane.example";

struct Report {
    std::string name;
    json::Value value;
};

// Sets no provenance, which makes the session visible to everyone until a test adds one. The start
// value matters because the full list is expected newest first.
SessionSummary live_summary(std::string sid, SessionAnchor anchor, std::uint64_t started) {
    SessionSummary s;
    s.sid = std::move(sid);
    s.engine = "codex";
    s.profile = "default";
    s.cwd = "/w";
    s.anchor = std::move(anchor);
    s.state = State::running;
    s.started = started;
    return s;
}

// Keeps the order of the rows, so the ElementsAre checks on the result also pin the sorting. A row
// without a sid throws and fails the test.
std::vector<std::string> sids(const json::Value& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at("sid").get<std::string>());
    return out;
}

class SessionListTest : public ::testing::Test {
protected:
    // Runs before SetUp creates the application, and home_ already exists here because members are
    // built before the constructor body.
    SessionListTest() { support::use_private_homes(home_.path()); }

    void SetUp() override {
        framework::AccessList access;
        // The page needs all three: listen and unlisten for the events, and report to hand back
        // what it received.
        for (const char* command : {"report", "plugin:event|listen", "plugin:event|unlisten"})
            access.allow(command, local());
        auto created = framework::App::create(framework::AppConfig{
            .access = std::move(access), .content_security_policy = "default-src 'self'",
            .asset_root = "/corvane/agents-test"});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        // The page's way back into the test: every report call is appended in arrival order, then
        // resolved with null so the page's call completes. Other commands are declined.
        app_->set_command_handler([this](framework::Invocation& call) {
            if (call.command != "report") return framework::Handled::no;
            reports_.push_back(Report{call.arguments.at("name").get<std::string>(), call.arguments.at("value")});
            call.reply.resolve(nullptr);
            return framework::Handled::yes;
        });
        // The runtime has to be managed first, since the agents states below take a pointer to it.
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        app_->manage<auth::AuthState>(std::string{api});
        manage_states(*app_, Stores{.data_dir = home_ / "data"}, StateDeps{.runtime = &app_->state<rt::Runtime>()});
    }

    // Stops the runtime's threads while the application and its states still exist; the members
    // are destroyed only afterwards.
    void TearDown() override { app_->state<rt::Runtime>().shutdown(); }

    static framework::Grant local() {
        return framework::Grant{.windows = {"main"}, .webviews = {}, .context = framework::LocalContext{}};
    }

    // Returns once the page has reported ready, so a test that emits after this call has a running
    // page to receive the event.
    void open_page() {
        auto window = app_->create_window(framework::WindowBuilder{
            .label = "main", .document = framework::Document::asset("page.html")});
        ASSERT_TRUE(window);
        ASSERT_TRUE(support::pump_until([&] { return count("ready") == 1; }));
    }

    // Only changes the map, replacing an entry with the same sid; the tests publish through
    // emit_sessions themselves.
    std::shared_ptr<session::Session> add(SessionSummary summary) {
        auto object = support::live_session(summary);
        sessions().sessions.with([&](auto& map) { map[summary.sid] = object; });
        return object;
    }
    void drop(const std::string& sid) {
        sessions().sessions.with([&](auto& map) { map.erase(sid); });
    }

    SessionsState& sessions() { return app_->state<SessionsState>(); }
    std::size_t count(std::string_view name) const {
        return std::ranges::count(reports_, name, &Report::name);
    }
    // The nth report of that name, once it arrived.
    const json::Value& await(std::string_view name, std::size_t nth = 0) {
        // Waits for nth + 1 reports, as nth counts from zero. It is EXPECT because a fatal
        // assertion cannot be used in a function that returns a value; a timeout ends in the throw
        // below.
        EXPECT_TRUE(support::pump_until([&] { return count(name) > nth; })) << "no " << name << " #" << nth;
        // The name is compared first, so nth goes down only on matching reports: with nth = 1 the
        // first match lowers it to 0 and the second is returned. The reference points into
        // reports_ and holds only until another report is appended.
        for (const auto& report : reports_)
            if (report.name == name && nth-- == 0) return report.value;
        throw std::runtime_error("no report");
    }
    // Lets every queued publication finish.
    void settle() {
        ASSERT_TRUE(support::pump_until([&] { return !sessions().session_events.is_running(); }));
    }

    support::TempDir home_{"corvane-agents"};
    std::unique_ptr<framework::App> app_;
    std::vector<Report> reports_;
};

TEST_F(SessionListTest, ChangesAreCoalescedAndEndedSessionsRemoved) {
    open_page();
    auto running = add(live_summary("s1", {SessionAnchor::Item{1, 2}}, 10));
    // Three changes follow each other with no wait between them, so they must arrive as one batch
    // with one row, carrying the last title.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        auto changed = running->summary();
        changed.seq = seq;
        changed.title = fmt::format("title {}", seq);
        support::show(*running, changed);
        emit_sessions(*app_, changed);
    }
    const auto& first = await("agent:session-changes");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].at("sid"), "s1");
    EXPECT_EQ(first[0].at("title"), "title 3");

    // A session no longer known that ended goes out as a removal.
    auto ended = running->summary();
    ended.state = State::exited;
    ended.seq = 4;
    // The session must leave the map before the change is emitted, or it would still count as
    // known and not go out as a removal.
    drop("s1");
    emit_sessions(*app_, ended);
    // Index 1 is the second batch. Comparing the dumped text also fixes the key order and the
    // explicit null provenance.
    EXPECT_EQ(await("agent:session-changes", 1).dump(),
              R"([{"sid":"s1","removed":true,"anchor":{"kind":"item","group":1,"id":2},"agent_provenance":null}])");

    // The full list: sorted, ended pending changes dropped.
    add(live_summary("s2", {SessionAnchor::Item{1, 3}}, 20));
    add(live_summary("s3", {SessionAnchor::Discuss{1, std::nullopt}}, 30));
    // Never added to the map, so s4 exists only as a pending change when the full list is
    // requested right after it.
    auto gone = live_summary("s4", {SessionAnchor::Item{1, 4}}, 40);
    gone.state = State::failed;
    emit_sessions(*app_, gone);
    emit_sessions(*app_);
    EXPECT_THAT(sids(await("agent:sessions")), ::testing::ElementsAre("s3", "s2"));
    settle();
    // Still the two batches from above: had the change for s4 survived the full list, there would
    // be a third.
    EXPECT_EQ(count("agent:session-changes"), 2u);
}

TEST_F(SessionListTest, PrivateSessionsReachOnlyTheirOwner) {
    open_page();
    // Owner 7 is the user id signed in further down; Bob's session carries 8 and the same origin.
    const session::AgentProvenance ada{.ownership_epoch = 1, .origin = std::string{api}, .owner = 7};
    auto mine = live_summary("agent-ada", {SessionAnchor::Agent{1, 9}}, 30);
    mine.agent_provenance = ada;
    add(mine);
    auto persona = live_summary("my-agent", {SessionAnchor::Persona{1, "my-agent"}}, 20);
    persona.agent_provenance = ada;
    add(persona);
    auto bobs = live_summary("agent-bob", {SessionAnchor::Agent{1, 8}}, 15);
    bobs.agent_provenance = session::AgentProvenance{.ownership_epoch = 1, .origin = std::string{api}, .owner = 8};
    add(bobs);
    add(live_summary("item", {SessionAnchor::Item{1, 2}}, 10));
    // Anchored to a persona like my-agent but without provenance, so it shows that the provenance,
    // not the kind of anchor, makes a session private.
    add(live_summary("other-persona", {SessionAnchor::Persona{1, "reviewer"}}, 5));

    // Signed out: none of the private ones.
    emit_sessions(*app_);
    EXPECT_THAT(sids(await("agent:sessions")), ::testing::ElementsAre("item", "other-persona"));
    settle();

    // Signing in as 7 adds both of Ada's sessions to the next full list, while Bob's stays out.
    auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = {{"id", 7}}});
    emit_sessions(*app_);
    EXPECT_THAT(sids(await("agent:sessions", 1)), ::testing::ElementsAre("agent-ada", "my-agent", "item", "other-persona"));
    settle();
    // Bob's change is emitted first, so it would appear in the first batch if the filter let it
    // through; only Ada's may be there.
    emit_sessions(*app_, bobs);
    emit_sessions(*app_, mine);
    const auto& changes = await("agent:session-changes");
    EXPECT_THAT(sids(changes), ::testing::ElementsAre("agent-ada"));
}

TEST_F(SessionListTest, WithoutAWindowNothingIsSentAndTheQueueEndsIdle) {
    // No page is opened here. Both kinds of publication, the full list and a single change, must
    // still run to their end.
    add(live_summary("s1", {SessionAnchor::Item{1, 2}}, 10));
    emit_sessions(*app_);
    emit_sessions(*app_, live_summary("s1", {SessionAnchor::Item{1, 2}}, 10));
    settle();
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(sessions().session_events.finish());
}

TEST_F(SessionListTest, QuitAndUpdateCountThroughTheHooks) {
    EXPECT_EQ(quit_live_tally(*app_).total(), 0u);
    // The summary's state is running, yet the session is not busy: it counts as live for the quit
    // but not as working until set_busy is called.
    auto busy = add(live_summary("s1", {SessionAnchor::Item{1, 2}}, 10));
    EXPECT_EQ(quit_live_tally(*app_), (shutdown::Tally{0, 1}));
    EXPECT_EQ(quit_busy_tally(*app_), (shutdown::Tally{0, 0}));
    // With nothing busy and one live session, the dialog speaks of a running session; once it is
    // busy, the title below says it is still working.
    EXPECT_EQ(shutdown::quit_dialog(quit_busy_tally(*app_), false, quit_live_tally(*app_), false).text,
              "1 session is running on this computer. Quitting stops it until you open My Corvane again.");
    support::set_busy(*busy, true);
    EXPECT_EQ(update_busy_tally(*app_).other, 1u);
    EXPECT_EQ(shutdown::quit_dialog(quit_busy_tally(*app_), false, quit_live_tally(*app_), false).title,
              "1 session is still working");

    // The update side reaches the agents only through these callbacks, so the note checked below
    // proves that the live count passes through them, in its singular form.
    update::UpdateState update{update::UpdateDeps{
        .busy_tally = [this] { return update_busy_tally(*app_); },
        .live_sessions = [this] { return update_live_sessions(*app_); },
        .window_labels = [] { return std::vector<std::string>{}; },
    }};
    EXPECT_EQ(update::closing_note(update), "1 agent session will be stopped");
}

}  // namespace
}  // namespace corvane::agents
