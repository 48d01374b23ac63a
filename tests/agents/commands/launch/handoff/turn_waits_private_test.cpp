// The turn waits on a private lane's input, whose prompt the platform
// confirms, and a replacement's refusals in step order.

#include "agents/commands/launch/handoff/turn_waits.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/state.h"
#include "agents/personal_jobs/records/store.h"
#include "agents/commands/sink/sink.h"
#include "agents/commands/launch/handoff/refresh_start.h"
#include "agents/commands/launch/handoff/turn_waits_fixture.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include "framework/app.h"
#include "support/core.h"
#include "support/tasks.h"
#include "agents/runtime/state/state.h"

namespace corvane::agents::commands {
namespace {

using session::SessionAnchor;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Walks a private input from its receipt on disk to the platform's ACK. Receipts are saved first,
// the sink accepts the inputs, one receipt is changed behind its back, and then each ask is
// checked against the file and the scripted reply. The steps share one sink and one receipt file,
// so their order matters.
TEST_F(TurnWaitsTest, APrivateInputIsSentOnlyWithTheConfirmedAuthoritativePrompt) {
    namespace lanes = personal_jobs;
    // The scope repeats what the fixture set up: the platform's origin, user 7 and machine `m-1`.
    // The epoch, lane, revision and policy come back in the receipts and in the ACK reply, and
    // have to be changed together.
    const lanes::LaneProof lane{.scope = {platform.origin(), 7, "m-1"},
                                .host_epoch = 1,
                                .lane = "quick",
                                .config_revision = 3,
                                .policy = "auto"};
    const std::string job_1 = "00000000-0000-4000-8000-000000000001";
    const std::string job_2 = "00000000-0000-4000-8000-000000000002";
    const std::string job_3 = "00000000-0000-4000-8000-000000000003";
    const std::string attempt = "00000000-0000-4000-8000-0000000000a1";
    // The binding's values are positional: job, revision 4, attempt, host epoch 1, lane, config
    // revision 3 and sid. `dispatched` sets both the acknowledgement and the dispatch intent, so a
    // fresh receipt has neither.
    const auto receipt = [&](std::string job, bool dispatched) {
        return lanes::Receipt{.binding = {std::move(job), 4, attempt, 1, "quick", 3, "s1"},
                              .policy = "auto",
                              .prompt = "",
                              .acknowledged = dispatched,
                              .dispatch_intent = dispatched,
                              .final_result = std::nullopt,
                              .delivery_refused = false};
    };
    lanes::Data data{.version = 1, .scope = lane.scope, .config = lanes::Config::defaults(), .receipts = {}};
    // Jobs 1 and 2 get receipts and job 3 gets none, which is why its input is refused on
    // acceptance below.
    data.receipts.emplace(job_1, receipt(job_1, false));
    data.receipts.emplace(job_2, receipt(job_2, false));
    const auto file = lanes::Store::path_of(state().data_dir(), lane.scope);
    // Captures `data` by reference, so a later call writes whatever the test has changed since.
    // The directory has to exist before the file is written.
    const auto save = [&] {
        std::filesystem::create_directories(file.parent_path());
        support::write_file(file, lanes::compact(lanes::to_json(data)).value());
    };
    save();
    const auto owner_input = [](std::string key) {
        return session::TurnOrigin{.kind = session::TurnOrigin::OwnerInput{.input = std::move(key)}};
    };
    auto with = sink({.personal_lane = lane});
    const auto content = Json::array({{{"type", "text"}, {"text", "queued text"}}});
    // Both jobs are still undispatched here, so both inputs are accepted, and job 2's later
    // refusal can come only from the changed file.
    for (const auto& key : {job_1, job_2}) ASSERT_TRUE(*with->accept_input("s1", content, owner_input(key)));
    EXPECT_EQ(with->accept_input("s1", content, owner_input(job_3)),
              std::unexpected(std::string{"This input has no matching private job receipt."}));
    // Job 2 was dispatched since.
    data.receipts.at(job_2) = receipt(job_2, true);
    save();

    const std::string ack_path = "/api/corvane/desktop/my-agent/ack";
    // Every field apart from the status, prompt and state repeats job 1's binding. A case that
    // fails therefore fails for the one thing it varies, not for a mismatched job or attempt.
    const auto reply = [&](int status, std::string prompt, std::string state = "running") {
        platform.reply("POST", ack_path, status,
                       Json{{"status", status == 200},
                            {"data",
                             {{"job", job_1}, {"revision", 4}, {"attempt", attempt}, {"host_epoch", 1},
                              {"lane", "quick"}, {"config_revision", 3}, {"sid", "s1"}, {"state", state},
                              {"policy", "auto"}, {"prompt", std::move(prompt)}}}}
                           .dump());
    };
    // Returns the sink's own result with the box removed: a prompt to send, an empty optional when
    // there is nothing to confirm, or a failure.
    const auto ask = [&](WebViewSink& on, std::string sid, std::string key) {
        return *support::run_task(runtime(), boxed(on.owner_pre_dispatch(std::move(sid), owner_input(std::move(key)))),
                                  30s);
    };
    const auto transient = [](std::string_view text) { return session::TurnAckFailure{.message = std::string{text}}; };

    // Refused before anything is posted.
    EXPECT_EQ(*ask(*sink(), "s1", job_1), std::nullopt);
    // The sink without a lane above had nothing to confirm. From here on the lane's sink refuses,
    // each time for another cause: job 3 was not accepted, `s9` is not the session of the receipt,
    // and job 2 was dispatched after its input had been accepted.
    EXPECT_EQ(ask(*with, "s1", job_3).error(), transient("This input has no captured private attempt."));
    EXPECT_EQ(ask(*with, "s9", job_1).error(), transient("The private session changed."));
    EXPECT_EQ(ask(*with, "s1", job_2).error(), transient("This private attempt already ended or was dispatched."));
    EXPECT_TRUE(requests_to(ack_path).empty());

    struct Case {
        const char* name;
        int status;
        std::string prompt;
        std::string state;
        std::expected<std::optional<std::string>, session::TurnAckFailure> want;
    };
    // The longest prompt that passes has 32,768 bytes; the third case adds one byte, making
    // 32,769, and is refused.
    const std::string longest(32'768, 'p');
    // The messages also show the order of the checks. The reply in state `queued` carries a prompt
    // that differs from the recorded one, yet the state is what gets named; the overlong and blank
    // prompts are called invalid, not changed. `waiting_owner` passes the state check, as its
    // refusal is about the prompt. Status 410 gives a refusal, while 503 gives a failure that will
    // be retried.
    const Case cases[] = {
        {"the longest prompt", 200, longest, "running", longest},
        // The attempt's ACK is recorded once: another prompt is refused.
        {"waiting for its owner", 200, " go ", "waiting_owner",
         std::unexpected(transient("The private ACK prompt or captured policy changed."))},
        {"a byte too long", 200, longest + "p", "running",
         std::unexpected(transient("The authoritative private prompt is invalid."))},
        {"a blank prompt", 200, " \n\t", "running",
         std::unexpected(transient("The authoritative private prompt is invalid."))},
        {"not running", 200, "go", "queued",
         std::unexpected(transient("The private ACK did not confirm the original attempt and policy."))},
        {"the claim is gone", 410, "go", "running",
         std::unexpected(session::TurnAckFailure::refusal("The private claim is no longer live."))},
        {"the platform is down", 503, "go", "running",
         std::unexpected(transient("The private ACK could not be confirmed; it will be retried."))},
    };
    // The first case has to stay first: it records the long prompt, against which the second
    // case's ` go ` is then refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.status, c.prompt, c.state);
        EXPECT_EQ(ask(*with, "s1", job_1), c.want);
    }
    const auto sent = requests_to(ack_path);
    // All seven cases posted, so an attempt that is acknowledged but not dispatched can still be
    // asked for again.
    ASSERT_EQ(sent.size(), std::size(cases));
    // `Json` keeps insertion order and compares it as well, so this fixes the order of the keys
    // too. The body names the machine and the binding but sends no prompt, since the prompt is the
    // platform's to give.
    EXPECT_EQ(Json::parse(sent[0].body),
              (Json{{"machine_uid", "m-1"},
                    {"binding",
                     {{"job", job_1}, {"revision", 4}, {"attempt", attempt}, {"host_epoch", 1}, {"lane", "quick"},
                      {"config_revision", 3}, {"sid", "s1"}}}}));
    // Only the confirmed prompt was recorded.
    const auto recorded = lanes::read_data(support::read_file(file));
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->receipts.at(job_1).acknowledged);
    EXPECT_EQ(recorded->receipts.at(job_1).prompt, longest);
}

// Each case gets past the checks of the cases before it and stops at the next one, so the expected
// errors spell out the order in which `prepare_refresh` looks at its source.
TEST_F(TurnWaitsTest, AReplacementIsRefusedInStepOrderBeforeAnythingStarts) {
    const auto binding = [&](std::string profile, std::vector<profiles::FallbackAccount> fallbacks) {
        const auto p = provenance();
        app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
            // Replaces the whole list with one binding whose owner, origin and epoch match the
            // source's provenance. What is left to differ is the accounts.
            registry.agent_bindings = {profiles::AgentBinding{.ownership_epoch = p.ownership_epoch,
                                                              .origin = p.origin,
                                                              .owner = p.owner,
                                                              .group = group_id,
                                                              .agent = agent_id,
                                                              .engine = "claude-agent",
                                                              .profile = std::move(profile),
                                                              .fallbacks = std::move(fallbacks),
                                                              .capacity_models = std::nullopt}};
        });
    };
    auto persona = agent_summary();
    persona.anchor.kind = SessionAnchor::Persona{};
    // Copied from the persona, so it breaks two rules at once: it has no provenance and is not an
    // agent. The owner error it expects shows which check runs first.
    auto ownerless = persona;
    ownerless.agent_provenance.reset();
    struct Case {
        const char* name;
        std::string main_profile;
        std::vector<profiles::FallbackAccount> fallbacks;
        session::SessionSummary source;
        std::string_view want;
    };
    // In the last case a binding is found, but the source runs on profile `default`, which is
    // neither the main account `main` nor the fallback `other`.
    const Case cases[] = {
        {"no owner evidence comes first", "", {}, ownerless, refresh_no_owner},
        {"a persona", "", {}, persona, refresh_not_agent},
        {"no binding", "", {}, agent_summary(), refresh_no_binding},
        {"the source's backup was dropped", "main",
         {profiles::FallbackAccount{.engine = "claude-agent", .profile = "other"}}, agent_summary(),
         refresh_account_gone},
    };
    // One permit, taken for the agent's anchor, serves all the cases, so none of the refusals
    // below comes from a reservation that could not be had.
    auto permit = sessions().reservations->acquire(agent_summary().anchor, std::nullopt, sessions().sessions);
    ASSERT_TRUE(permit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty main profile stands for no binding at all. Clearing the list keeps such a case
        // independent of any binding set earlier.
        if (c.main_profile.empty())
            app->state<profiles::ProfilesState>().profiles.with([](profiles::Profiles& registry) { registry.agent_bindings.clear(); });
        else
            binding(c.main_profile, c.fallbacks);
        auto refused = *support::run_task(
            runtime(), boxed(prepare_refresh(context_refresh::Launch{}, *app, c.source, *permit)), 30s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.want);
    }
    // The refusals came before any settings were read or anything was reported, as the platform
    // received no request at all.
    EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
