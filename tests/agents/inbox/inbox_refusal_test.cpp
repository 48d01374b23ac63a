// An ask whose input the queue could not save (its disk full) went back to
// the platform as a failure notice: that notice is the platform's answer.
// Offered again once the queue saves, and again after a restart, the ask is
// a repeat: no turn, no reply, no second notice. An ask the session answers
// reaches the platform once, as the queue keeps it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/connection/group_probe.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/inbox/poll/deliver.h"
#include "agents/disk/disk.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "agents/signin/local_secrets/released/released.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "inbox_fixture.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/failing_ops.h"
#include "support/git_repo.h"

namespace corvane::agents::inbox {
namespace {

using testing::envelope;
using testing::Json;
using namespace std::chrono_literals;

constexpr const char* failed_path = "/api/corvane/desktop/agent/failed";
constexpr const char* turn_path = "/api/corvane/desktop/agent/turn";
constexpr const char* reply_path = "/api/corvane/desktop/agent/reply";
constexpr const char* context_path = "/api/corvane/desktop/agent/context";
constexpr std::uint64_t request = 5;

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// A durable session "s1" of this person over the scripted adapter, whose
// turns play `prompts`, with the platform's answers to its posts.
class DurableAsk : public testing::InboxTest {
protected:
    explicit DurableAsk(Json prompts = Json::array())
        : scenario_{{{"commands", nullptr},
                     {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})},
                     {"prompts", std::move(prompts)}}} {
        agents::testing::become_subreaper();
    }

    durable::FileOps& queue_ops() override { return disk_; }
    durable::FileOps& outbox_ops() override { return disk_; }

    void SetUp() override {
        InboxTest::SetUp();
        platform_.reply("POST", failed_path, 200, envelope(nullptr))
            .reply("POST", turn_path, 200,
                   envelope(Json{{"request", request}, {"turn", 1}, {"approve_requests", false}, {"state", "running"}}))
            .reply("POST", reply_path, 200, envelope(nullptr));
        sign_in();
        start_session();
    }
    // Its session closed; SetUp starts it anew, as after a restart().
    void TearDown() override {
        if (session_) run(session_->close());
        session_.reset();
        InboxTest::TearDown();
    }

    // A durable session of this person, over the scripted adapter.
    void start_session() {
        auto sink = std::make_shared<commands::WebViewSink>(
            *app_, commands::SinkSetup{
                       .data_dir = data_.path(),
                       .agent_provenance = source(),
                       .recovery_version = 1,
                       .emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; },
                       .neighbours = {.before_ack = [](const auto&, const auto&) {
                           return std::optional<session::TurnAckFailure>{};
                       }}});
        session::StartSpec spec;
        spec.sid = "s1";
        spec.engine = engines::EngineId::codex;
        spec.profile = "p";
        spec.cwd = repo_.path();
        spec.agent_provenance = source();
        auto argv = scenario_.argv();
        spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                      .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = repo_.path()};
        spec.budgets.commands = 100ms;
        spec.budgets.connection.initialize = 30s;
        spec.budgets.connection.close = 500ms;
        spec.runtime = &app_->state<rt::Runtime>();
        auto started = *run(boxed(session::Session::try_start_typed(std::move(spec), sink)));
        ASSERT_TRUE(started) << started.error().text();
        session_ = *started;
        sessions().sessions.with([&](auto& map) { map["s1"] = session_; });
    }

    [[nodiscard]] static Deliverable ask(std::uint64_t id = request) {
        return Deliverable{.sid = "s1", .id = id, .ownership_epoch = 3, .attempt = "a1", .prompt = "ship it"};
    }
    void offer(std::uint64_t id = request) { run(deliver(*app_, ask(id), auth().context().value())); }
    template <typename Edit>
    auto queue(Edit&& edit) {
        return app_->state<context_refresh::RefreshState>().with_store(std::forward<Edit>(edit));
    }
    [[nodiscard]] std::vector<refresh_store::Input> inputs() {
        return queue([](const refresh_store::Store& store) { return store.data().inputs; });
    }
    // Nothing reached the session or was answered.
    void expect_never_run() {
        EXPECT_TRUE(sent(turn_path).empty());
        EXPECT_TRUE(sent(reply_path).empty());
        EXPECT_EQ(prompts(), 0u);
    }
    [[nodiscard]] std::size_t prompts() const {
        std::size_t count = 0;
        for (const auto& line : scenario_.transcript())
            if (line.value("method", "") == "session/prompt") ++count;
        return count;
    }

    // The queue's file and the outbox's are on it.
    support::FullDisk disk_;
    support::GitRepo repo_;
    support::AdapterScenario scenario_;
    std::shared_ptr<session::Session> session_;
};

class RefusedAsk : public DurableAsk {};

TEST_F(RefusedAsk, AnAskAnsweredWithAFailureNoticeIsNotRunWhenOfferedAgain) {
    disk_.full = true;
    offer();
    const auto notices = sent(failed_path);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(Json::parse(notices[0].body).value("reason", ""), "disk_full");

    // Room again: the queue saves what it holds, as restart recovery's tick
    // has it do, and the platform offers the same ask.
    disk_.full = false;
    ASSERT_TRUE(app_->state<context_refresh::RefreshState>().with_store(
        [](refresh_store::Store& store) { return store.recover().value_or(false); }));
    offer();
    restart();
    offer();

    // The notice settled the request in the queue, across the restart.
    const auto kept = inputs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, refresh_store::InputState::completed);
    EXPECT_EQ(kept[0].refusal, "disk_full");
    EXPECT_EQ(sent(failed_path).size(), 1u);
    expect_never_run();
}

// On a full disk neither the queue nor the outbox can save anything: the
// refusal of an ask nothing saved would answer again goes to the platform at
// once, before a restart and after one, and the ask is never run.
TEST_F(RefusedAsk, OnAFullDiskAnAskIsRefusedAtOnceBeforeAndAfterARestart) {
    disk_.full = true;
    offer();
    ASSERT_EQ(sent(failed_path).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(outbox_path()));
    restart();
    offer(request + 1);

    const auto notices = sent(failed_path);
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& notice : notices) EXPECT_EQ(Json::parse(notice.body).value("reason", ""), "disk_full");
    EXPECT_EQ(Json::parse(notices[1].body).value("request", 0), request + 1);
    EXPECT_FALSE(std::filesystem::exists(outbox_path()));
    EXPECT_TRUE(inputs().empty());
    expect_never_run();
}

// The refusal's record was saved, and the program died before its notice
// was queued. The next start queues the notice again; offered again, to its
// live session, the request is not run, and the platform is told once.
TEST_F(RefusedAsk, ARefusalWhoseNoticeWasLostIsToldOnceAndNeverRun) {
    const auto origin = ask().origin();
    ASSERT_TRUE(origin);
    queue([&](refresh_store::Store& store) {
        store.note_refused("s1", source(), *origin, "no live session for this ask", refresh_store::Ending::stays);
    });
    restart();
    offer();
    run(flush(*app_));
    offer();

    const auto notices = sent(failed_path);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(Json::parse(notices[0].body).value("reason", ""), "no live session for this ask");
    const auto kept = inputs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].notice_owed);
    expect_never_run();
}

// Held by the queue and offered while its session is not live (after a
// restart, before the session is back), a request is its own turn's to
// answer, whatever its state: no failure notice, nothing refused.
TEST_F(RefusedAsk, AHeldRequestOfferedWhileItsSessionIsNotLiveGetsNoNotice) {
    sessions().sessions.with([](auto& map) { map.erase("s1"); });
    known_session("s1", source());
    const auto origin = *ask().origin();
    session::ReplyFact reply;
    reply.request = request;
    reply.turn = 1;
    reply.attempt = "a1";
    reply.text = "done";
    reply.stop_reason = "end_turn";
    using refresh_store::Store;
    ASSERT_EQ(queue([&](Store& store) { return store.accept("s1", source(), {}, origin); }), true);
    offer();
    ASSERT_TRUE(queue([&](Store& store) { return store.receipt(source(), origin, "dispatched", "s1"); }));
    offer();
    ASSERT_TRUE(queue([&](Store& store) { return store.result(source(), "s1", origin, reply, true); }));
    offer();
    ASSERT_TRUE(queue([&](Store& store) { return store.settle_reply(source(), "s1", reply); }));
    offer();

    EXPECT_TRUE(sent(failed_path).empty());
    const auto kept = inputs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, refresh_store::InputState::completed);
    EXPECT_FALSE(kept[0].refusal);
}

// Refused on a full volume, the refusal lives in memory; some room comes
// back, far below what the queue's own retry waits for, and the program is
// stopped without another save. Offered after the restart, the request is
// still a repeat.
TEST_F(RefusedAsk, ARefusalOnAFullVolumeOutlivesARestartOnceItsRecordFits) {
    disk_.full = true;
    offer();
    ASSERT_EQ(sent(failed_path).size(), 1u);
    disk_.full = false;
    recovery::tick(*app_, recovery::TickPlatform{
                              .read_disk = [](const std::filesystem::path&) {
                                  return std::optional{disk::Reading{.free_bytes = 20'000'000}};
                              },
                              .banner = [](std::string_view, std::string_view) { return true; }});
    restart();
    offer();

    EXPECT_EQ(sent(failed_path).size(), 1u);
    const auto kept = inputs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].refusal, "disk_full");
    expect_never_run();
}

constexpr std::string_view secret = "sk-live-42";

// The session's turn writes a value the session was given.
class AnsweredAsk : public DurableAsk {
protected:
    AnsweredAsk()
        : DurableAsk(Json::array({{{"steps", Json::array({{{"update",
                                                            {{"sessionUpdate", "agent_message_chunk"},
                                                             {"content", {{"type", "text"},
                                                                          {"text", "the key is " + std::string{secret}}}}}}}})},
                                   {"stopReason", "end_turn"}}})) {}
    void SetUp() override {
        DurableAsk::SetUp();
        platform_.reply("POST", context_path, 200, envelope(nullptr));
    }
    void TearDown() override {
        local_secrets::released::end_all();
        DurableAsk::TearDown();
    }
    [[nodiscard]] std::size_t outbox_entries() {
        return inbox_state().outbox.with([](const outbox::Outbox& box) { return box.entries.size(); });
    }
    [[nodiscard]] std::string files() const {
        return support::read_file(data_.path() / "agents" / "context_refresh.json") +
               support::read_file(outbox_path());
    }
};

// The reply holds the secret hidden wherever it goes: the platform, the
// queue and the outbox have the same reply, the post settles its input,
// and a restart owes nothing more.
TEST_F(AnsweredAsk, AReplyHidingASecretIsPostedOnceAndSettlesItsInput) {
    local_secrets::released::add("s1", secret);
    offer();
    ASSERT_TRUE(support::wait_until([&] { return sent(reply_path).size() == 1 && outbox_entries() == 0; },
                                    std::chrono::seconds(60)));
    const auto posted = Json::parse(sent(reply_path)[0].body);
    EXPECT_EQ(posted.at("text"), "the key is [secret hidden]");
    const auto kept = inputs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, refresh_store::InputState::completed);
    EXPECT_TRUE(queue([](const refresh_store::Store& store) { return store.pending_replies(); }).empty());
    EXPECT_EQ(files().find(secret), std::string::npos);

    // The next run knows no secret values, and owes the platform nothing.
    local_secrets::released::end_all();
    restart();
    run(flush(*app_));
    EXPECT_EQ(sent(reply_path).size(), 1u);
    EXPECT_EQ(outbox_entries(), 0u);
    EXPECT_EQ(files().find(secret), std::string::npos);
}

}  // namespace
}  // namespace corvane::agents::inbox
