// An ask whose input the queue could not save (its disk full) went back to
// the platform as a failure notice: that notice is the platform's answer.
// Offered again once the queue saves, and again after a restart, the ask is
// a repeat: no turn, no reply, no second notice.

#include <cerrno>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/connection/group_probe.h"
#include "agents/inbox/poll/deliver.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "inbox_fixture.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/git_repo.h"

namespace corvane::agents::inbox {
namespace {

using testing::envelope;
using testing::Json;
using namespace std::chrono_literals;

constexpr const char* failed_path = "/api/corvane/desktop/agent/failed";
constexpr const char* turn_path = "/api/corvane/desktop/agent/turn";
constexpr const char* reply_path = "/api/corvane/desktop/agent/reply";
constexpr std::uint64_t request = 5;

// Renames fail while `full` is set, as on a full disk.
class FullDisk final : public durable::FileOps {
public:
    std::atomic<bool> full{false};
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (!full) return durable::FileOps::rename(from, to);
        errno = ENOSPC;
        return -1;
    }
};

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

class RefusedAsk : public testing::InboxTest {
protected:
    RefusedAsk() { agents::testing::become_subreaper(); }

    durable::FileOps& queue_ops() override { return disk_; }

    void SetUp() override {
        InboxTest::SetUp();
        platform_.reply("POST", failed_path, 200, envelope(nullptr))
            .reply("POST", turn_path, 200,
                   envelope(Json{{"request", request}, {"turn", 1}, {"approve_requests", false}, {"state", "running"}}))
            .reply("POST", reply_path, 200, envelope(nullptr));
        sign_in();
        start_session();
    }
    void TearDown() override {
        if (session_) run(session_->close());
        InboxTest::TearDown();
    }

    // The program again on the same data folder, its session started anew.
    void restart() {
        TearDown();
        session_.reset();
        app_.reset();
        SetUp();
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

    void offer() {
        const Deliverable ask{.sid = "s1", .id = request, .ownership_epoch = 3, .attempt = "a1", .prompt = "ship it"};
        run(deliver(*app_, ask, auth().context().value()));
    }
    [[nodiscard]] std::size_t prompts() const {
        std::size_t count = 0;
        for (const auto& line : scenario_.transcript())
            if (line.value("method", "") == "session/prompt") ++count;
        return count;
    }

    FullDisk disk_;
    support::GitRepo repo_;
    support::AdapterScenario scenario_{{{"commands", nullptr},
                                        {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})}}};
    std::shared_ptr<session::Session> session_;
};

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
    const auto inputs = app_->state<context_refresh::RefreshState>().with_store(
        [](const refresh_store::Store& store) { return store.data().inputs; });
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].state, refresh_store::InputState::completed);
    EXPECT_EQ(inputs[0].refusal, "disk_full");
    EXPECT_EQ(sent(failed_path).size(), 1u);
    EXPECT_TRUE(sent(turn_path).empty());
    EXPECT_TRUE(sent(reply_path).empty());
    EXPECT_EQ(prompts(), 0u);
}

}  // namespace
}  // namespace corvane::agents::inbox
