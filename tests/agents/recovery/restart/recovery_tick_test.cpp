// Restart recovery's tick: holding work while the disk is full and saving
// the queue again once there is room, an unreadable queue, the sessions
// this run is still stopping, and the notice a stop leaves owed.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/disk/disk.h"
#include "agents/inbox/inbox_state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/init/init.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "recovery_fixture.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::recovery {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using refresh_store::Input;
using refresh_store::Operation;
using session::AgentProvenance;
using session::SessionAnchor;
using session::TurnOrigin;
using testing::reconcile_route;
using testing::RecoveryTest;
using testing::request_origin;
using testing::user;

// The queue file's renames fail for want of space while `full` is set.
class FullDisk final : public durable::FileOps {
public:
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        ++renames;
        if (full.load()) {
            errno = ENOSPC;
            return -1;
        }
        return FileOps::rename(from, to);
    }
    std::atomic<bool> full{false};
    std::atomic<int> renames{0};
};

TEST_F(RecoveryTest, AFullDiskHoldsWorkOnceAndRetriesTheSaveWhenThereIsRoom) {
    auto& logs = support::LogCapture::install();
    FullDisk disk;
    auto in = input("s1", request_origin(1));
    boot({.operations = {}, .inputs = {in}}, {}, disk);
    app_->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app_->state<supervisor::SupervisorState>().actions = supervisor_actions();
    disk.full = true;
    refresh().with_store([&](refresh_store::Store& store) {
        ASSERT_FALSE(store.note_reconcile_attempt(in.source, in.origin));
        ASSERT_EQ(store.freeze(), refresh_store::FreezeCause::disk_full);
    });
    const auto size = refresh().with_store([](const refresh_store::Store& store) { return store.size(); });
    std::uint64_t free_bytes = 0;
    int banners = 0;
    const TickPlatform platform{
        .read_disk = [&](const std::filesystem::path&) { return std::optional{disk::Reading{free_bytes, 1ULL << 40}}; },
        .banner =
            [&](std::string_view title, std::string_view body) {
                EXPECT_EQ(title, disk_full_title);
                EXPECT_EQ(body, disk_full_body);
                ++banners;
                return true;
            },
    };
    const auto pass = [&](std::chrono::seconds later) {
        clock_.advance(later);
        logs.clear();
        const int before = disk.renames.load();
        tick(*app_, platform);
        return disk.renames.load() - before;
    };
    EXPECT_EQ(pass(0s), 0);
    EXPECT_EQ(banners, 1);
    EXPECT_EQ(supervisor::queue_hold(*app_), supervisor::Reason::disk_full);
    EXPECT_EQ(pass(29s), 0);
    // 30 s, but not yet the room the file needs plus 64 MiB.
    free_bytes = size + retry_headroom - 1;
    EXPECT_EQ(pass(1s), 0);
    free_bytes = size + retry_headroom;
    EXPECT_EQ(pass(0s), 1);
    EXPECT_EQ(pass(29s), 0);
    disk.full = false;
    EXPECT_EQ(pass(1s), 1);
    EXPECT_THAT(logs.take_messages(), ::testing::Contains("agents: input queue saved again"));
    EXPECT_EQ(supervisor::queue_hold(*app_), std::nullopt);
    EXPECT_EQ(pass(60s), 0);
    EXPECT_THAT(logs.take_messages(), ::testing::Not(::testing::Contains("agents: input queue saved again")));
    EXPECT_EQ(banners, 1);
    EXPECT_TRUE(refresh().with_store([&](refresh_store::Store& store) {
        return store.note_reconcile_attempt(in.source, in.origin).has_value();
    }));
}

TEST_F(RecoveryTest, AnUnreadableQueueNeitherHoldsWorkNorStartsSettlement) {
    {
        std::ofstream{queue_file()} << "[";
    }
    boot({});
    app_->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app_->state<supervisor::SupervisorState>().actions = supervisor_actions();
    int banners = 0;
    tick(*app_, TickPlatform{.read_disk = [](const std::filesystem::path&) { return std::optional<disk::Reading>{}; },
                             .banner = [&](std::string_view, std::string_view) { return ++banners > 0; }});
    EXPECT_EQ(banners, 0);
    EXPECT_EQ(supervisor::queue_hold(*app_), std::nullopt);
    EXPECT_FALSE(refresh().task_running(std::string{context_refresh::settlement_task}));
}

// The person's close marks the session's row ended before its teardown,
// and a turn's report or a result it could not save comes later still: the
// tick's classification leaves such a session's inputs to it, where it would
// settle its turn with the stopped turn's notice. Once the session has ended
// its own way, what is left is recovery's again.
TEST_F(RecoveryTest, TheTickLeavesTheInputsOfASessionStillStoppingToIt) {
    const auto running = input("s1", request_origin(1), "dispatched");
    boot({.operations = {}, .inputs = {running}}, {row("s1", "exited", "owner")});
    app_->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app_->state<supervisor::SupervisorState>().actions = supervisor_actions();
    session::SessionSetup setup;
    setup.sid = "s1";
    setup.runtime = &runtime();
    auto made = support::make_session(std::move(setup));
    const auto& session = made.session;
    session->inner.with([](session::Inner& in) { in.state = session::State::exited; });
    sessions().sessions.with([&](auto& table) { table.insert_or_assign("s1", session); });
    const auto pass = [&] {
        tick(*app_, TickPlatform{.read_disk = [](const std::filesystem::path&) { return std::optional<disk::Reading>{}; },
                                 .banner = [](std::string_view, std::string_view) { return true; }});
        return saved(running.origin)->state;
    };

    struct Case {
        std::string_view what;
        bool torn_down;
        bool reporting;
        bool unsaved;
        bool answering;
    };
    const Case cases[] = {
        {"ended, not yet torn down", false, false, false, true},
        {"torn down, its request's turn not yet reported", true, true, false, true},
        {"torn down, a result it could not save", true, false, true, true},
        {"torn down and done", true, false, false, false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        if (one.torn_down) static_cast<void>(support::run_task(runtime(), session->teardown()));
        session->inner.with([&](session::Inner& in) {
            in.turn_origin = one.reporting ? std::optional{request_origin(1)} : std::nullopt;
            in.unsaved_results.clear();
            if (one.unsaved) in.unsaved_results.push_back(session::PendingResult{
                    .origin = request_origin(1), .result = std::nullopt, .final = true, .completion = std::nullopt});
        });
        EXPECT_EQ(session->still_answering(), one.answering);
        if (one.answering) {
            EXPECT_EQ(pass(), refresh_store::InputState::dispatched);
        }
    }
    EXPECT_EQ(pass(), refresh_store::InputState::completed);
    EXPECT_EQ(saved(running.origin)->refusal, "the turn was stopped by the owner or session policy");
    EXPECT_TRUE(saved(running.origin)->notice_owed);
}

// The person stopped the session under a request's turn: the tick's
// classification settles the turn with the stopped turn's notice owed, and
// the notice joins the outbox then, not at the next start (the platform may
// have ended the request, and offer it no more). A second tick adds none.
TEST_F(RecoveryTest, TheTickPutsTheNoticeAStopLeftOwedInTheOutboxOnce) {
    const auto running = input("s1", request_origin(1), "dispatched");
    boot({.operations = {}, .inputs = {running}}, {row("s1", "exited", "owner")});
    app_->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app_->state<supervisor::SupervisorState>().actions = supervisor_actions();
    const auto pass = [&] {
        tick(*app_, TickPlatform{.read_disk = [](const std::filesystem::path&) { return std::optional<disk::Reading>{}; },
                                 .banner = [](std::string_view, std::string_view) { return true; }});
        return app_->state<inbox::InboxState>().outbox.with([](const outbox::Outbox& box) {
            std::vector<Json> items;
            for (const auto& entry : box.entries) items.push_back(entry.item);
            return items;
        });
    };
    const Json notice = {{"kind", "failed"},
                         {"source", session::to_json(provenance())},
                         {"request", 1},
                         {"reason", "the turn was stopped by the owner or session policy"},
                         {"attempt", "a1"}};
    EXPECT_THAT(pass(), ::testing::ElementsAre(notice));
    EXPECT_TRUE(saved(running.origin)->notice_owed);
    EXPECT_THAT(pass(), ::testing::ElementsAre(notice));
}

}  // namespace
}  // namespace corvane::agents::recovery
