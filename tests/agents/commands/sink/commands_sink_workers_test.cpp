// Waits for the commit fence and durable writes stay off the runtime's
// workers: with a single worker, a lane start re-checking its private
// choice under a held fence, or a durable session whose queue write hangs,
// must not stall the other sessions' turns.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/sink/commands_sink_fixture.h"
#include "agents/commands/launch/spawn/start_spawn.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/core.h"
#include "support/display_environment.h"

namespace corvane::agents::commands::testing {
namespace {

using session::AgentProvenance;
using session::SessionAnchor;

// As long as the fence waits before it gives up.
constexpr auto fence_hold = auth::fence_wait;

const SessionAnchor page_anchor{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
const SessionAnchor owned_anchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
const AgentProvenance owner{.ownership_epoch = 3, .origin = api, .owner = 7};

class WebViewSinkWorkersTest : public WebViewSinkTest {
protected:
    // The tests depend on there being one worker: with a second, a wait that blocks the first
    // could go unnoticed.
    rt::RuntimeOptions runtime_options() override { return rt::RuntimeOptions{.workers = 1, .name = "test"}; }
};

// Reads the whole transcript on each call, so it can be polled from the test thread without
// touching the session's own state.
bool turn_ended(const std::filesystem::path& data_dir, const std::string& sid) {
    const auto lines = journal::replay_file(journal::journal_path(data_dir, sid), 0);
    return std::ranges::any_of(lines, [](const journal::JournalLine& line) { return line.kind == "turn_end"; });
}

// The arguments are taken by value because the coroutine runs on after the spawning call has
// returned; only the app is a reference and must outlive it. The shared promise carries the answer
// to the test thread, which waits on a future.
boost::asio::awaitable<void> recheck_into(framework::App& app, personal_jobs::LaneProof proof, StartRequest request,
                                          std::shared_ptr<std::promise<std::optional<std::string>>> answer) {
    auto checking = recheck_personal_choice(app, std::move(proof), std::move(request));
    answer->set_value(co_await std::move(checking));
}

TEST_F(WebViewSinkWorkersTest, TurnsGoOnWhileALaneStartWaitsForTheHeldCommitFence) {
    sign_in(7);
    std::vector<std::shared_ptr<session::Session>> sessions;
    sessions.push_back(start(sink(), page_anchor, std::nullopt, "page-1"));
    sessions.push_back(start(sink(), page_anchor, std::nullopt, "page-2"));
    // Their inputs live in the durable queue, each receipt written before
    // the prompt goes.
    for (const char* sid : {"owned-1", "owned-2"})
        sessions.push_back(
            start(sink(SinkSetup{.agent_provenance = owner, .recovery_version = 1}), owned_anchor, owner, sid));

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;  // guarded by mutex
    bool done = false;  // guarded by mutex
    std::thread holder{[&] {
        auto context = auth().context();
        ASSERT_TRUE(context);
        // The same duration serves twice: as the limit for getting the fence and, inside, as the
        // longest time it is kept.
        static_cast<void>(auth().fenced(*context, fence_hold, [&]() -> std::expected<void, std::string> {
            std::unique_lock lock{mutex};
            held = true;
            changed.notify_all();
            // Waiting gives up `mutex` but not the commit fence, so the test can read `held` and
            // set `done` meanwhile. The time limit lets the holder finish by itself if `done` is
            // never set.
            changed.wait_for(lock, fence_hold, [&] { return done; });
            return {};
        }));
    }};
    {
        std::unique_lock lock{mutex};
        // Nothing goes on until the fence is taken; otherwise the re-check could get it first and
        // would not have to wait.
        ASSERT_TRUE(changed.wait_for(lock, fence_hold, [&] { return held; }));
    }

    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto rechecked = answer->get_future();
    const personal_jobs::LaneProof proof{
        .scope = {api, 7, "m-1"}, .host_epoch = 1, .lane = "quick", .config_revision = 1, .policy = "full"};
    StartRequest request;
    request.engine = "grok";
    // Spawned ahead of the prompts, so the single worker has the waiting re-check to deal with
    // before the turns.
    agents::task_group(runtime()).spawn("test: lane re-check", recheck_into(*app_, proof, request, answer));

    const auto content = Json::array({{{"type", "text"}, {"text", "hello"}}});
    for (const auto& session : sessions) ASSERT_TRUE(session::Session::prompt(session, content));
    // The result is kept and judged after the join, because the holder has to be released whether
    // or not the turns ended.
    const bool went_on = support::wait_until(
        [&] {
            return std::ranges::all_of(sessions, [&](const auto& session) { return turn_ended(data_dir(), session->sid); });
        },
        fence_hold);
    {
        std::lock_guard lock{mutex};
        done = true;
    }
    changed.notify_all();
    holder.join();

    // Asked again for each session, so a failure names the one whose turn did not end; `went_on`
    // tells whether all ended in time.
    for (const auto& session : sessions) EXPECT_TRUE(turn_ended(data_dir(), session->sid)) << session->sid;
    EXPECT_TRUE(went_on) << "the turns waited for the fence";
    // Released, the re-check got the fence rather than giving up on it.
    ASSERT_EQ(rechecked.wait_for(fence_hold), std::future_status::ready);
    // Only the busy refusal is ruled out. No answer text, or a refusal for another reason, passes,
    // since this test is about the wait alone.
    EXPECT_NE(rechecked.get(), std::optional<std::string>{auth::to_message(auth::FenceRefusal::busy)});
}

// The queue's file writes, held while `hold` matches the bytes of one made
// off the test's own thread (the test's intake writes go through).
class HeldWrites final : public durable::FileOps {
public:
    // `every` stops each write made off the test's thread, while `result` stops just those whose
    // bytes contain the completed state.
    enum class Hold { none, every, result };

    // No one is notified, because a parked write waits only for `none`, which `release` sets.
    void hold(Hold what) {
        std::lock_guard lock{mutex_};
        hold_ = what;
    }
    void release() {
        {
            std::lock_guard lock{mutex_};
            hold_ = Hold::none;
        }
        changed_.notify_all();
    }
    // The count never goes down, so this also succeeds for a write that has been let go again. It
    // serves one hold per test.
    bool wait_for_held(std::chrono::seconds limit) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
    }

    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        // The test thread must pass: it is the one that later calls `release`, so parking it here
        // would leave no one to wake it.
        if (std::this_thread::get_id() != test_thread_) {
            const std::string_view text{static_cast<const char*>(bytes), size};
            std::unique_lock lock{mutex_};
            if (matches(text)) {
                ++held_;
                changed_.notify_all();
                // The wait gives up `mutex_`, so `release` and `wait_for_held` can get in while a
                // write is parked.
                changed_.wait(lock, [&] { return hold_ == Hold::none; });
            }
        }
        // Reached with the lock already dropped. A held write is delayed, not lost: its bytes go
        // out unchanged after the release.
        return durable::system_ops().write(fd, bytes, size);
    }

private:
    // Call with `mutex_` held, as it reads `hold_`.
    bool matches(std::string_view text) const {
        if (hold_ == Hold::every) return true;
        // The quotes are part of the search, so only the exact JSON string matches and not a
        // longer word containing it.
        return hold_ == Hold::result && text.find(R"("completed")") != std::string_view::npos;
    }

    // Taken when the fixture is constructed, which GoogleTest does on the thread that also runs
    // the test body.
    const std::thread::id test_thread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    Hold hold_ = Hold::none;  // guarded by mutex_
    std::size_t held_ = 0;    // guarded by mutex_
};

struct QueueHold {
    const char* name;
    HeldWrites::Hold hold;
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const QueueHold& hold, std::ostream* out) { *out << hold.name; }

class QueueWriteHoldTest : public WebViewSinkWorkersTest, public ::testing::WithParamInterface<QueueHold> {
protected:
    durable::FileOps& queue_ops() override { return writes_; }
    // A failed assertion can leave the test with a write still parked, so it is let go before the
    // base class takes the rest down.
    void TearDown() override {
        writes_.release();
        WebViewSinkWorkersTest::TearDown();
    }

    HeldWrites writes_;
};

// The names become part of the test names, where GoogleTest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Writes, QueueWriteHoldTest,
                         ::testing::Values(QueueHold{"TheReceiptBeforeThePrompt", HeldWrites::Hold::every},
                                           QueueHold{"TheTurnsResult", HeldWrites::Hold::result}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_P(QueueWriteHoldTest, OtherSessionsTurnsGoOnWhileADurableSessionsQueueWriteHangs) {
    sign_in(7);
    auto owned = start(sink(SinkSetup{.agent_provenance = owner, .recovery_version = 1}), owned_anchor, owner, "owned");
    std::vector<std::shared_ptr<session::Session>> pages;
    for (const char* sid : {"page-1", "page-2", "page-3"}) pages.push_back(start(sink(), page_anchor, std::nullopt, sid));
    const auto content = Json::array({{{"type", "text"}, {"text", "hello"}}});

    // Set after all the starts, so their own queue writes are not caught, and before the prompt,
    // so its first matching write is.
    writes_.hold(GetParam().hold);
    ASSERT_TRUE(session::Session::prompt(owned, content));
    // The pages are prompted only once a write is really parked; earlier, their turns could end
    // before anything was blocked.
    ASSERT_TRUE(writes_.wait_for_held(30s));
    for (const auto& page : pages) ASSERT_TRUE(session::Session::prompt(page, content));
    const bool went_on = support::wait_until(
        [&] { return std::ranges::all_of(pages, [&](const auto& page) { return turn_ended(data_dir(), page->sid); }); },
        fence_hold);
    writes_.release();
    EXPECT_TRUE(went_on) << "the turns waited for the held write";

    // Released, the durable turn ends and its input is settled.
    const auto settled = [&] {
        // One prompt went to the owned session, so exactly one input may exist, and it has to have
        // reached its final state.
        return refresh().with_store([](const auto& store) {
            const auto& inputs = store.data().inputs;
            return inputs.size() == 1 && inputs[0].state == refresh_store::InputState::completed;
        });
    };
    EXPECT_TRUE(support::wait_until(settled, 30s));
}

}  // namespace
}  // namespace corvane::agents::commands::testing
