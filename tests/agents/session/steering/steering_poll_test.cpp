// Steering against the fake platform and the scripted adapter: the steers
// poll, the claim, the request into a running Claude turn and its receipts;
// the desktop-API stand-ins it posts through; the receipt queue into the
// durable outbox.

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/inbox/call/desktop_api.h"
#include "agents/runtime/state/state.h"
#include "agents/session/steering/poll.h"
#include "agents/session/steering/queue.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "agents/session/turns/session_turn_control_fixture.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::steering {
namespace {

using namespace std::chrono_literals;
using acp::SteeringOutcome;
using session::testing::Json;
using session::testing::request;
using session::testing::text;

[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::uint64_t owner = 7;
constexpr std::uint64_t epoch = 3;
constexpr const char* steers_path = "/api/corvane/desktop/agent/steers";
constexpr const char* claim_path = "/api/corvane/desktop/agent/steer/claim";

std::string envelope(Json data) { return Json{{"status", true}, {"data", std::move(data)}}.dump(); }

class Steering : public session::testing::TurnControlTest {
protected:
    Steering() : TurnControlTest("corvane-steering") { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }

    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "app"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app_->manage<auth::AuthState>(platform_.origin(),
                                      auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                     .store = [] { return auth::CredsStore::file; }});
        app_->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime).value()});
        app_->manage<AgentsState>(
            Stores{.data_dir = data_.path(),
                   .outbox = outbox::Outbox::load(data_.path() / "agents" / "pending_replies.json")},
            StateDeps{.runtime = &runtime});
        sign_in(owner, "t1");
    }
    void TearDown() override {
        TurnControlTest::TearDown();
        app_->state<rt::Runtime>().shutdown();
    }

    auth::AuthState& auth() { return app_->state<auth::AuthState>(); }
    void sign_in(std::uint64_t user, std::string token) {
        auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", user}}});
    }

    // A Claude agent session that advertises steering, running request 50's
    // turn (acknowledged as the platform's turn 1) on the given engine steps.
    void running_turn(Json scenario, engines::EngineId engine = engines::EngineId::claude) {
        start(std::move(scenario), [&](session::SessionSetup& setup) {
            setup.sid = "s-1";
            setup.engine = engine;
            setup.anchor = session::SessionAnchor{.kind = session::SessionAnchor::Agent{.group = 1, .agent = 9}};
            setup.provenance = session::AgentProvenance{.ownership_epoch = epoch, .origin = platform_.origin(), .owner = owner};
        });
        session->inner.with([](session::Inner& in) { in.capabilities = Json{{"meta", {{"steering", {{"supported", true}}}}}}; });
        app_->state<AgentsState>().sessions.with([&](auto& map) { map.insert_or_assign(session->sid, session); });
        ASSERT_TRUE(session::Session::prompt_from(session, text("work"), request(50)));
        ASSERT_TRUE(turn_started());
    }
    static Json scenario(Json steering_answer, Json turn_steps = Json::array({{{"wait", "cancel"}}})) {
        auto out = session::testing::prompt_steps(std::move(turn_steps));
        out["requests"] = {{"_session/steering", std::move(steering_answer)}};
        return out;
    }
    static Json delivery(std::uint64_t id, std::uint64_t steer) {
        return Json{{"id", id},           {"steer", steer},       {"sid", "s-1"},        {"ownership_epoch", epoch},
                    {"target_request", 50}, {"target_turn", 1}, {"prompt", "hurry up"}};
    }
    void offer(Json deliveries, std::vector<Json> claims) {
        platform_.reply("GET", steers_path, 200, envelope(Json{{"deliverables", std::move(deliveries)}}));
        for (auto& claim : claims) platform_.reply("POST", claim_path, 200, envelope(std::move(claim)));
    }
    void poll(Budgets budgets = {}) {
        auto context = auth().context();
        ASSERT_TRUE(context);
        support::run_task(app_->state<rt::Runtime>(), steering::poll(*app_, *context, "m-1", budgets), 20s);
    }
    std::vector<Receipt> receipts() const { return sink->steering_receipts(); }
    std::vector<support::RecordedRequest> claims() const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == claim_path) out.push_back(std::move(request));
        return out;
    }
    // The steering answer wait, asleep on the session's clock.
    bool answer_wait_sleeps() {
        return support::wait_until([&] { return clock->next_wake() == clock->monotonic_now() + 15s; });
    }

    support::TempDir config_{"corvane-steering-config"};
    support::TempDir data_{"corvane-steering-data"};
    support::FakePlatform platform_;
    std::unique_ptr<framework::App> app_;
};

Receipt receipt(std::uint64_t request, std::uint64_t steer, SteeringOutcome outcome, std::string reason) {
    return Receipt{.request = request, .steer = steer, .claim = "c-" + std::to_string(steer), .outcome = outcome,
                   .reason = std::move(reason)};
}
Json claimed(std::uint64_t steer) { return Json{{"claimed", true}, {"claim", "c-" + std::to_string(steer)}}; }

TEST_F(Steering, TwoDeliveriesOfASessionAreCarriedOutInFetchOrder) {
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}));
    offer(Json::array({delivery(60, 9), delivery(61, 10)}), {claimed(9), claimed(10)});
    poll();
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 2; }));

    EXPECT_EQ(receipts(), (std::vector<Receipt>{receipt(60, 9, SteeringOutcome::injected, "injected"),
                                                receipt(61, 10, SteeringOutcome::injected, "injected")}));
    const auto claimed_bodies = claims();
    ASSERT_EQ(claimed_bodies.size(), 2u);
    EXPECT_EQ(claimed_bodies[0].body, R"({"machine_uid":"m-1","sid":"s-1","steer":9,"ownership_epoch":3})");
    EXPECT_EQ(claimed_bodies[1].header("Authorization"), "Bearer t1");
    // Each request with its result before the next one starts.
    std::vector<std::string> order;
    for (const auto& line : sink->lines())
        if (line.kind.starts_with("steering_")) order.push_back(line.kind + " " + line.payload.at("request").dump());
    EXPECT_EQ(order, (std::vector<std::string>{"steering_requested 60", "steering_result 60", "steering_requested 61",
                                               "steering_result 61"}));
    EXPECT_EQ(payloads("steering_requested")[0].dump(),
              R"({"request":60,"steer":9,"target_request":50,"target_turn":1})");
    EXPECT_EQ(payloads("steering_result")[0].dump(), R"({"request":60,"steer":9,"outcome":"injected"})");
    std::vector<Json> sent;
    for (const auto& line : adapter->transcript())
        if (line.value("received", "") == "_session/steering") sent.push_back(line.at("params"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dump(), Json({{"sessionId", connection->second},
                                    {"prompt", text("hurry up")},
                                    {"_meta", {{"steering", {{"idleBehavior", "promptRequired"}}}}}})
                                  .dump());
}

TEST_F(Steering, ALateAnswerGivesAnUncertainReceiptFirstThenTheRealOne) {
    running_turn(scenario({{"until", "_test/answer"}, {"result", {{"outcome", "injected"}}}}));
    offer(Json::array({delivery(60, 9)}), {claimed(9)});
    poll();
    ASSERT_TRUE(answer_wait_sleeps());
    clock->advance(15s);
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 1; }));
    EXPECT_EQ(receipts()[0], receipt(60, 9, SteeringOutcome::uncertain, "delivery_unconfirmed"));
    clock->advance(5s);
    ASSERT_TRUE(session->cx()->notify("_test/answer", Json::object()));
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 2; }));
    EXPECT_EQ(receipts()[1], receipt(60, 9, SteeringOutcome::injected, "injected"));
    EXPECT_EQ(lines("steering_requested").size(), 1u);
    EXPECT_EQ(lines("steering_result").size(), 1u);
}

TEST_F(Steering, AnEngineThatNeverAnswersStillLetsTheTurnEndAndTheSessionClose) {
    running_turn(scenario({{"hang", true}}, Json::array({{{"wait", {{"until", "_test/end"}}}}})));
    // The session owns its connection, so its close ends the adapter.
    support::run_task(runtime, [](std::shared_ptr<session::Session> live, acp::Connection taken) -> boost::asio::awaitable<void> {
        auto slot = co_await live->conn.lock();
        slot->emplace(std::move(taken));
    }(session, std::move(connection->first)));
    connection.reset();
    offer(Json::array({delivery(60, 9)}), {claimed(9)});
    poll();
    ASSERT_TRUE(answer_wait_sleeps());
    clock->advance(15s);
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 1; }));

    ASSERT_TRUE(session->cx()->notify("_test/end", Json::object()));
    ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
    EXPECT_EQ(payloads("turn_end").back().dump(), R"({"stop_reason":"end_turn"})");
    support::run_task(runtime, session->close(), 20s);
    EXPECT_EQ(session->state(), session::State::exited);
    // The connection's end is the answer.
    ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 2; }));
    EXPECT_EQ(receipts()[1], receipt(60, 9, SteeringOutcome::uncertain, "delivery_unconfirmed"));
}

TEST_F(Steering, OnlyClaudeSessionsAreSteered) {
    for (const auto engine : {engines::EngineId::codex, engines::EngineId::gemini, engines::EngineId::grok}) {
        SCOPED_TRACE(engines::wire_name(engine));
        running_turn(scenario({{"result", {{"outcome", "injected"}}}}), engine);
        offer(Json::array({delivery(60, 9)}), {claimed(9)});
        poll();
        ASSERT_TRUE(support::wait_until([&] { return receipts().size() == 1; }));
        EXPECT_EQ(receipts()[0], receipt(60, 9, SteeringOutcome::not_injected, "target_unavailable"));
        EXPECT_EQ(received("_session/steering"), 0u);
        TurnControlTest::TearDown();
    }
}

TEST_F(Steering, AClaimTheComputerDoesNotHoldMakesNoReceipt) {
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}));
    // Without a claim text the hold stays; a queued steer gives its request back.
    offer(Json::array({delivery(60, 9), delivery(61, 10)}),
          {Json{{"claimed", true}}, Json{{"claimed", false}, {"state", "queued"}}});
    poll();
    // The second is handled after the first.
    ASSERT_TRUE(support::wait_until(
        [&] { return session->inner.with([](const session::Inner& in) { return in.settled_steers.contains(10); }); }));
    session->inner.with([](const session::Inner& in) {
        EXPECT_TRUE(in.steering_holds.contains(60));
        EXPECT_FALSE(in.steering_holds.contains(61));
    });
    EXPECT_TRUE(receipts().empty());
    EXPECT_EQ(received("_session/steering"), 0u);
}

TEST_F(Steering, DeliveriesOfAnotherOwnerOrEpochAreDroppedUnseen) {
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}));
    auto stale = delivery(60, 9);
    stale["ownership_epoch"] = epoch + 1;
    auto elsewhere = delivery(61, 10);
    elsewhere["sid"] = "s-2";
    offer(Json::array({stale, elsewhere}), {});
    poll();
    EXPECT_TRUE(claims().empty());
    EXPECT_TRUE(session->inner.with([](const session::Inner& in) { return in.steering_holds.empty(); }));

    // Signed in as someone else since the poll's sign-in was taken.
    offer(Json::array({delivery(62, 11)}), {claimed(11)});
    auto context = auth().context();
    sign_in(owner + 1, "t2");
    support::run_task(app_->state<rt::Runtime>(), steering::poll(*app_, *context, "m-1"), 20s);
    EXPECT_TRUE(claims().empty());
}

TEST_F(Steering, AFenceHeldElsewhereLeavesTheTargetUnavailableWhileThePumpGoesOn) {
    const Json steps = Json::array({
        {{"wait", {{"until", "_test/update"}}}},
        {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "meanwhile"}}}}}},
        {{"wait", "cancel"}},
    });
    running_turn(scenario({{"result", {{"outcome", "injected"}}}}, steps));
    const auto context = *auth().context();
    // Another change holds the commit lock until the steer is decided.
    std::promise<void> holding;
    auto holder = std::async(std::launch::async, [&] {
        return auth().fenced(context, 10s, [&]() -> std::expected<void, std::string> {
            holding.set_value();
            static_cast<void>(support::wait_until([&] { return !receipts().empty(); }, 30s));
            return {};
        });
    });
    holding.get_future().wait();
    std::atomic<bool> fencing{false};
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
    const auto noted = session->inner.with([](const session::Inner& in) { return session::permission_turn(in); });
    session::SteerRequest steer{.delivery = *read_delivery(delivery(60, 9)), .claim = "c-9", .noted = noted,
                                .answer_wait = 15s};
    auto steered = support::start(runtime, session::Session::steer_with(session, std::move(*held), fence, steer));
    ASSERT_TRUE(support::wait_until([&] { return fencing.load(); }));
    ASSERT_TRUE(session->cx()->notify("_test/update", Json::object()));
    ASSERT_EQ(steered.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(holder.get());

    EXPECT_EQ(receipts(), (std::vector<Receipt>{receipt(60, 9, SteeringOutcome::not_injected, "target_unavailable")}));
    EXPECT_EQ(received("_session/steering"), 0u);
    // The engine's update was journalled while the fence was waited for: its
    // line (the n-th journal line) went to the sink before the receipt.
    const auto all = sink->lines();
    const auto chunk = std::find_if(all.begin(), all.end(), [](const auto& line) { return line.kind == "update"; });
    ASSERT_NE(chunk, all.end());
    auto nth = chunk - all.begin();
    const auto ops = sink->ops();
    auto at = ops.begin();
    for (; at != ops.end(); ++at)
        if (*at == "update" && nth-- == 0) break;
    EXPECT_LT(at, std::find(ops.begin(), ops.end(), "steering_receipt"));
}

// ---- the desktop-API stand-ins and the receipt queue

TEST_F(Steering, ADesktopCallIsRetriedOnceAfterARefreshOfTheSameSignIn) {
    ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r1",
                                                                       .api_base = platform_.origin(),
                                                                       .email = "ada@example.com"}));
    const auto refreshed = Json{{"status", true}, {"data", {{"access_token", "t-new"}}}}.dump();
    platform_.reply("GET", steers_path, 401, "");
    platform_.reply("GET", steers_path, 200, envelope(Json{{"ok", 1}}));
    platform_.reply("POST", "/api/refresh_token", 200, refreshed);
    auto& runtime = app_->state<rt::Runtime>();
    auto got = support::run_task(runtime, inbox::get_desktop(*app_, *auth().context(), "desktop/agent/steers"), 20s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), R"({"ok":1})");
    std::vector<std::optional<std::string>> bearers;
    for (const auto& request : platform_.requests())
        if (request.path() == steers_path) bearers.push_back(request.header("Authorization"));
    EXPECT_EQ(bearers, (std::vector<std::optional<std::string>>{"Bearer t1", "Bearer t-new"}));

    // A sign-in that is no longer the call's is never retried.
    const auto before = *auth().context();
    sign_in(owner + 1, "t-other");
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 401, "");
    platform_.reply("POST", "/api/refresh_token", 200, refreshed);
    auto posted = support::run_task(runtime, inbox::post_desktop(*app_, before, "my-agent/jobs", Json::object()), 20s);
    EXPECT_EQ(posted, std::unexpected(std::string{"sign-in changed during request"}));
    platform_.reply("POST", "/api/corvane/my-agent/jobs", 500, R"({"status":false,"error":"down"})");
    posted = support::run_task(runtime, inbox::post_desktop(*app_, *auth().context(), "my-agent/jobs", Json::object()), 20s);
    EXPECT_EQ(posted, std::unexpected(std::string{"down (HTTP 500 Internal Server Error)"}));
}

TEST_F(Steering, AReceiptIsSavedInTheOutboxOrLoggedWhenItCannotBe) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    std::vector<std::string> seen;
    queue_receipt(*app_, "s-1", session::AgentProvenance{.ownership_epoch = epoch, .origin = "https://o", .owner = owner},
                  receipt(5, 9, SteeringOutcome::uncertain, "delivery_unconfirmed"));
    const auto file = data_.path() / "agents" / "pending_replies.json";
    // Its post ends as a retry, which saves the file once more: look at the
    // file, and replace it, only after that.
    ASSERT_TRUE(support::wait_until([&] {
        return app_->state<AgentsState>().outbox.with([](const outbox::Outbox& box) {
            return box.entries.size() == 1 && box.entries[0].attempts == 1 && !box.entries[0].in_flight;
        });
    }));
    const auto saved = Json::parse(support::read_file(file));
    EXPECT_EQ(saved.at("entries").at(0).at("item").dump(),
              R"({"kind":"steering","sid":"s-1","source":{"ownership_epoch":3,"origin":"https://o","owner":7},)"
              R"("fact":{"request":5,"steer":9,"claim":"c-9","outcome":"uncertain","reason":"delivery_unconfirmed"}})");
    EXPECT_NE(support::read_file(file).find("\"item\": {\n"), std::string::npos) << "pretty-printed";

    // A folder in place of the file: the save fails, the receipt is not posted.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "x");
    queue_context(*app_, "s-1", std::nullopt, ContextFact{.request = 5, .turn = 2, .attempt = std::nullopt});
    ASSERT_TRUE(support::wait_until([&] {
        for (auto& message : logs.take_messages()) seen.push_back(std::move(message));
        return std::count(seen.begin(), seen.end(), "agents: steering receipt persistence failed") == 1;
    }));
    const auto entries = app_->state<AgentsState>().outbox.with([](const outbox::Outbox& box) { return box.entries.size(); });
    EXPECT_EQ(entries, 2u) << "kept in memory for the next flush";
    EXPECT_TRUE(platform_.requests().empty()) << "the stand-in posts nothing";
}

}  // namespace
}  // namespace corvane::agents::steering
