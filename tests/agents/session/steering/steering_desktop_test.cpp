// Steering under a sign-in fence held elsewhere; the desktop-API
// stand-ins it posts through; the receipt queue into the durable outbox.

#include <algorithm>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/inbox/call/desktop_api.h"
#include "agents/inbox/inbox_state.h"
#include "agents/session/steering/receipts/queue.h"
#include "agents/session/steering/steering_poll_fixture.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::steering::testing {
namespace {

using namespace std::chrono_literals;
using acp::SteeringOutcome;

// One thread keeps the commit lock while a steer tries to pass the same sign-in fence. The steer
// must give up after its own 3s limit and write a receipt, and meanwhile the session must go on
// journalling what the engine sends.
TEST_F(Steering, AFenceHeldElsewhereLeavesTheTargetUnavailableWhileThePumpGoesOn) {
    // The turn sends its chunk only when told to by _test/update, then runs until cancelled, so
    // the target turn is still live when the steer is decided.
    const Json steps = Json::array({
        {{"wait", {{"until", "_test/update"}}}},
        {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "meanwhile"}}}}}},
        {{"wait", "cancel"}},
    });
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}, steps));
    const auto context = *auth().context();
    // Another change holds the commit lock until the steer is decided.
    std::promise<void> holding;
    // The promise is fulfilled inside the fenced step, so the wait below ends only once the lock
    // is really held. Signalling before the call would let the steer reach the lock first.
    auto holder = std::async(std::launch::async, [&] {
        return auth().fenced(context, 10s, [&]() -> std::expected<void, std::string> {
            holding.set_value();
            // The lock is let go as soon as a receipt exists. The 30s limit only keeps a failing
            // run from hanging, and its result is dropped because the receipt is checked below.
            static_cast<void>(support::wait_until([&] { return !receipts().empty(); }, 30s));
            return {};
        });
    });
    holding.get_future().wait();
    std::atomic<bool> fencing{false};
    // The flag is set before the call that blocks, so a waiter that sees it knows the steer has
    // reached its fence. It is atomic because the steer runs on the runtime while the test thread
    // reads it.
    session::Fence fence = [&](const std::function<void()>& step) {
        fencing = true;
        return auth().fenced(context, 3s, [&]() -> std::expected<void, std::string> {
            step();
            return {};
        });
    };
    // The dispatch may still hold the connection a moment after the prompt.
    std::optional<session::ConnectionSlot::Guard> held;
    ASSERT_TRUE(support::wait_until([&] {
        held = session->conn.try_lock();
        return held.has_value();
    }));
    // The turn is read under the session's own lock after it has started, so the steer names the
    // turn that is running now.
    const auto noted = session->inner.with([](const session::Inner& in) { return session::permission_turn(in); });
    session::SteerRequest steer{.delivery = *read_delivery(delivery(60, 9)), .claim = "c-9", .noted = noted,
                                .answer_wait = 15s};
    auto steered = support::start(runtime, session::Session::steer_with(session, std::move(*held), fence, steer));
    // The update is triggered only after the steer has reached its fence. Sent earlier, the chunk
    // could be journalled before the wait and would prove nothing.
    ASSERT_TRUE(support::wait_until([&] { return fencing.load(); }));
    ASSERT_TRUE(session->cx()->notify("_test/update", Json::object()));
    // The 20s limit lies between the steer's 3s and the holder's 30s. A steer that waited for the
    // holder instead of timing out would produce no receipt, the holder would stay for its 30s,
    // and this check would fail.
    ASSERT_EQ(steered.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(holder.get());

    EXPECT_EQ(receipts(), (std::vector<Receipt>{receipt(60, 9, SteeringOutcome::not_injected, "target_unavailable")}));
    EXPECT_EQ(received("_session/steering"), 0u);
    // The engine's update was journalled while the fence was waited for: its
    // line (the n-th journal line) went to the sink before the receipt.
    const auto all = sink->lines();
    const auto chunk = std::find_if(all.begin(), all.end(), [](const auto& line) { return line.kind == "update"; });
    ASSERT_NE(chunk, all.end());
    // The chunk's index among the lines becomes a countdown over the "update" operations. With
    // index 2, two such operations are passed and the loop stops at the third; other operations
    // leave the count alone.
    auto nth = chunk - all.begin();
    const auto ops = sink->ops();
    auto at = ops.begin();
    for (; at != ops.end(); ++at)
        if (*at == "update" && nth-- == 0) break;
    // If the loop ran to the end without a match, this fails as well, since the end is never
    // before another position.
    EXPECT_LT(at, std::find(ops.begin(), ops.end(), "steering_receipt"));
}

// ---- the desktop-API stand-ins and the receipt queue

TEST_F(Steering, ADesktopCallIsRetriedOnceAfterARefreshOfTheSameSignIn) {
    ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r1",
                                                                       .api_base = platform_.origin(),
                                                                       .email = "ada@example.com"}));
    const auto refreshed = Json{{"status", true}, {"data", {{"access_token", "t-new"}}}}.dump();
    // The two answers for the same path are used in order: 401 for the first try, 200 for the
    // retry.
    platform_.reply("GET", steers_path, 401, "");
    platform_.reply("GET", steers_path, 200, envelope(Json{{"ok", 1}}));
    platform_.reply("POST", "/api/refresh_token", 200, refreshed);
    auto& runtime = app_->state<rt::Runtime>();
    auto got = support::run_task(runtime, inbox::get_desktop(*app_, *auth().context(), "desktop/agent/steers"), 20s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), R"({"ok":1})");
    // Only calls to the steers path are collected, which leaves the refresh out. The header stays
    // optional, so a call without one would show as a mismatch.
    std::vector<std::optional<std::string>> bearers;
    for (const auto& request : platform_.requests())
        if (request.path() == steers_path) bearers.push_back(request.header("Authorization"));
    EXPECT_EQ(bearers, (std::vector<std::optional<std::string>>{"Bearer t1", "Bearer t-new"}));

    // A sign-in that is no longer the call's is never retried.
    const auto before = *auth().context();
    // The call below still carries the context of user 7 while user 8 is now signed in. A refresh
    // answer is ready too, so the refusal comes from the changed sign-in and not from a failed
    // refresh.
    sign_in(owner + 1, "t-other");
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 401, "");
    platform_.reply("POST", "/api/refresh_token", 200, refreshed);
    auto posted = support::run_task(runtime, inbox::post_desktop(*app_, before, "my-agent/jobs", Json::object()), 20s);
    EXPECT_EQ(posted, std::unexpected(std::string{"sign-in changed during request"}));
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 500, R"({"status":false,"error":"down"})");
    // With the current context the call reaches the 500 answer, and its error joins the body's
    // text with the HTTP status.
    posted = support::run_task(runtime, inbox::post_desktop(*app_, *auth().context(), "my-agent/jobs", Json::object()), 20s);
    EXPECT_EQ(posted, std::unexpected(std::string{"down (HTTP 500 Internal Server Error)"}));
}

TEST_F(Steering, AReceiptIsSavedInTheOutboxOrLoggedWhenItCannotBe) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    // Taking the log messages removes them from the capture, so they are gathered here across the
    // polls below and counted as a whole.
    std::vector<std::string> seen;
    queue_receipt(*app_, "s-1", session::AgentProvenance{.ownership_epoch = epoch, .origin = "https://o", .owner = owner},
                  receipt(5, 9, SteeringOutcome::uncertain, "delivery_unconfirmed"));
    const auto file = data_.path() / "agents" / "pending_replies.json";
    // Its post ends as a retry, which saves the file once more: look at the
    // file, and replace it, only after that.
    ASSERT_TRUE(support::wait_until([&] {
        return app_->state<inbox::InboxState>().outbox.with([](const outbox::Outbox& box) {
            return box.entries.size() == 1 && box.entries[0].attempts == 1 && !box.entries[0].in_flight;
        });
    }));
    // The item is compared as text, which pins the order of its keys as well as their values.
    const auto saved = Json::parse(support::read_file(file));
    EXPECT_EQ(saved.at("entries").at(0).at("item").dump(),
              R"({"kind":"steering","sid":"s-1","source":{"ownership_epoch":3,"origin":"https://o","owner":7},)"
              R"("fact":{"request":5,"steer":9,"claim":"c-9","outcome":"uncertain","reason":"delivery_unconfirmed"}})");
    EXPECT_NE(support::read_file(file).find("\"item\": {\n"), std::string::npos) << "pretty-printed";

    // A folder in place of the file: the save fails, the receipt is not posted.
    std::filesystem::remove(file);
    // The file has to go first, because a folder cannot be created over it. The inner folder keeps
    // the new one from being empty, so it cannot simply be removed or replaced.
    std::filesystem::create_directories(file / "x");
    queue_context(*app_, "s-1", std::nullopt, ContextFact{.request = 5, .turn = 2, .attempt = std::nullopt});
    ASSERT_TRUE(support::wait_until([&] {
        for (auto& message : logs.take_messages()) seen.push_back(std::move(message));
        return std::count(seen.begin(), seen.end(), "agents: steering receipt persistence failed") == 1;
    }));
    // The two entries are the receipt still waiting for its retry and the context fact whose save
    // failed.
    const auto entries = app_->state<inbox::InboxState>().outbox.with([](const outbox::Outbox& box) { return box.entries.size(); });
    EXPECT_EQ(entries, 2u) << "kept in memory for the next flush";
    EXPECT_TRUE(platform_.requests().empty()) << "the stand-in posts nothing";
}

}  // namespace
}  // namespace corvane::agents::steering::testing
