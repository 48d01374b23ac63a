/*
 * Builds a signed-in application around a fake platform and runs one steerable session in it, so
 * that tests can drive a steer from the platform's answer to its receipt. Setup creates the
 * application, its runtime and the states that use that runtime, then signs in. A test starts a
 * turn, queues the platform's answers and runs a poll, in that order. The deliveries, claims and
 * receipts share fixed values (session s-1, request 50, epoch 3, claims derived from the steer's
 * number), so these must be changed together.
 */
#include "agents/session/steering/steering_poll_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <utility>

#include "agents/runtime/state/sessions.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/init/states.h"
#include "framework/app.h"
#include "machine/state.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::steering::testing {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::string envelope(Json data) { return Json{{"status", true}, {"data", std::move(data)}}.dump(); }

// The claim is derived from the steer, so steer 9 gives "c-9". It has to stay the same text that
// claimed() puts into the platform's answer, or no expected receipt would match.
Receipt receipt(std::uint64_t request, std::uint64_t steer, acp::SteeringOutcome outcome, std::string reason) {
    return Receipt{.request = request, .steer = steer, .claim = "c-" + std::to_string(steer), .outcome = outcome,
                   .reason = std::move(reason)};
}
Json claimed(std::uint64_t steer) { return Json{{"claimed", true}, {"claim", "c-" + std::to_string(steer)}}; }

// Runs before SetUp creates the application, so configuration looked up through this variable
// lands in the temporary folder. The variable holds for the whole process.
Steering::Steering() : TurnControlTest("corvane-steering") {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
}
Steering::~Steering() = default;

void Steering::SetUp() {
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    // The runtime comes first because the states below keep a pointer to it.
    app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "app"});
    auto& runtime = app_->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app_->manage<auth::AuthState>(platform_.origin(),
                                  auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                 .store = [] { return auth::CredsStore::file; }});
    app_->manage<machine::MachineState>(
        machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime).value()});
    // The outbox is loaded from the path it is later saved to, which is the file the desktop test
    // reads back.
    manage_states(*app_,
        Stores{.data_dir = data_.path(),
               .outbox = outbox::Outbox::load(data_.path() / "agents" / "pending_replies.json")},
        StateDeps{.runtime = &runtime});
    sign_in(owner, "t1");
}

// The base ends first, while the application's runtime still runs. A test may already have called
// the base's teardown itself, so that one has to bear a second call.
void Steering::TearDown() {
    TurnControlTest::TearDown();
    app_->state<rt::Runtime>().shutdown();
}

auth::AuthState& Steering::auth() { return app_->state<auth::AuthState>(); }

void Steering::sign_in(std::uint64_t user, std::string token) {
    auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", user}}});
}

void Steering::running_turn(Json scenario, engines::EngineId engine) {
    start(std::move(scenario), [&](session::SessionSetup& setup) {
        setup.sid = "s-1";
        setup.engine = engine;
        setup.anchor = session::SessionAnchor{.kind = session::SessionAnchor::Agent{.group = 1, .agent = 9}};
        setup.provenance = session::AgentProvenance{.ownership_epoch = epoch, .origin = platform_.origin(), .owner = owner};
    });
    // Steering support is written straight into the session, whatever the engine, so a test can
    // tell a missing capability from an engine that is not steered.
    session->inner.with([](session::Inner& in) { in.capabilities = Json{{"meta", {{"steering", {{"supported", true}}}}}}; });
    // Polls find the session by its sid in this map. Replacing an existing entry lets one test
    // start several sessions as s-1 in turn.
    app_->state<SessionsState>().sessions.with([&](auto& map) { map.insert_or_assign(session->sid, session); });
    ASSERT_TRUE(session::Session::prompt_from(session, session::testing::text("work"), session::testing::request(50)));
    ASSERT_TRUE(turn_started());
}

Json Steering::scenario(Json steering_answer, Json turn_steps) {
    auto out = session::testing::prompt_steps(std::move(turn_steps));
    out["requests"] = {{"_session/steering", std::move(steering_answer)}};
    return out;
}

Json Steering::delivery(std::uint64_t id, std::uint64_t steer) {
    return Json{{"id", id},           {"steer", steer},       {"sid", "s-1"},        {"ownership_epoch", epoch},
                {"target_request", 50}, {"target_turn", 1}, {"prompt", "hurry up"}};
}

// Claim answers are used in the order given, so they must follow the order of the deliveries.
void Steering::offer(Json deliveries, std::vector<Json> claims) {
    platform_.reply("GET", steers_path, 200, envelope(Json{{"deliverables", std::move(deliveries)}}));
    for (auto& claim : claims) platform_.reply("POST", claim_path, 200, envelope(std::move(claim)));
}

void Steering::poll(Budgets budgets) {
    auto context = auth().context();
    ASSERT_TRUE(context);
    support::run_task(app_->state<rt::Runtime>(), steering::poll(*app_, *context, "m-1", budgets), 20s);
}

std::vector<Receipt> Steering::receipts() const { return sink->steering_receipts(); }

std::vector<support::RecordedRequest> Steering::claims() const {
    std::vector<support::RecordedRequest> out;
    for (auto& request : platform_.requests())
        if (request.path() == claim_path) out.push_back(std::move(request));
    return out;
}

// Wait for this before moving the clock. If the clock moved first, the 15s would be counted from
// the later time and the advance would not end the wait.
bool Steering::answer_wait_sleeps() {
    return support::wait_until([&] { return clock->next_wake() == clock->monotonic_now() + 15s; });
}

}  // namespace corvane::agents::steering::testing
