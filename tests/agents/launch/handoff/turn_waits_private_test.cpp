// The turn waits on a private lane's input, whose prompt the platform
// confirms, and a replacement's refusals in step order.

#include "agents/launch/handoff/turn_waits.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/commands/session/lane_cancel.h"
#include "agents/commands/sink/sink.h"
#include "agents/launch/handoff/refresh_start.h"
#include "agents/launch/handoff/turn_waits_fixture.h"
#include "agents/launch/reservations/reservations.h"
#include "agents/launch/spawn/start_services.h"
#include "agents/runtime/state/state.h"
#include "framework/app.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using session::SessionAnchor;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The private-job receipts the lanes recorded, and the ACKs recorded into them.
class LaneReceipts final : public personal_jobs::ReceiptStore {
public:
    explicit LaneReceipts(std::vector<personal_jobs::Receipt> receipts) : receipts_{std::move(receipts)} {}
    std::expected<std::vector<personal_jobs::Receipt>, std::string> receipts(const personal_jobs::Scope&) override {
        std::lock_guard lock{mutex_};
        return receipts_;
    }
    std::expected<void, std::string> acknowledge(const personal_jobs::Scope&, const Json& binding,
                                                 const std::string& prompt) override {
        std::lock_guard lock{mutex_};
        acks_.emplace_back(binding.value("job", ""), prompt.size());
        return {};
    }
    std::vector<std::pair<std::string, std::size_t>> acks() {
        std::lock_guard lock{mutex_};
        return acks_;
    }

private:
    std::mutex mutex_;
    std::vector<personal_jobs::Receipt> receipts_;                // guarded by mutex_
    std::vector<std::pair<std::string, std::size_t>> acks_;  // guarded by mutex_
};

TEST_F(TurnWaitsTest, APrivateInputIsSentOnlyWithTheConfirmedAuthoritativePrompt) {
    const personal_jobs::LaneProof lane{Json{{"scope", {{"origin", platform.origin()}, {"owner", 7}, {"machine_uid", "m-1"}}},
                                             {"host_epoch", 1},
                                             {"lane", "quick"},
                                             {"config_revision", 3},
                                             {"policy", "pol-1"}}};
    const auto receipt = [](std::string job, std::string input, bool dispatched) {
        return personal_jobs::Receipt{.job = std::move(job), .revision = 4, .sid = "s1", .input = std::move(input),
                                      .finished = false, .attempt = "att-1", .host_epoch = 1, .lane = "quick",
                                      .config_revision = 3, .dispatched = dispatched};
    };
    LaneReceipts store{{receipt("job-1", "in-1", false), receipt("job-2", "in-2", true)}};
    start_services(*app).receipts = &store;
    const auto owner_input = [](std::string key) {
        return session::TurnOrigin{.kind = session::TurnOrigin::OwnerInput{.input = std::move(key)}};
    };
    auto with = sink({.personal_lane = lane});
    const auto content = Json::array({{{"type", "text"}, {"text", "queued text"}}});
    for (const auto* key : {"in-1", "in-2", "in-3"}) ASSERT_TRUE(*with->accept_input("s1", content, owner_input(key)));
    auto elsewhere = sink({.personal_lane = lane});
    ASSERT_TRUE(*elsewhere->accept_input("s9", content, owner_input("in-1")));

    const std::string ack_path = "/api/corvane/desktop/my-agent/ack";
    const auto reply = [&](int status, std::string prompt, std::string state = "running") {
        platform.reply("POST", ack_path, status,
                       Json{{"status", status == 200},
                            {"data",
                             {{"job", "job-1"}, {"revision", 4}, {"attempt", "att-1"}, {"state", state},
                              {"policy", "pol-1"}, {"prompt", std::move(prompt)}}}}
                           .dump());
    };
    const auto ask = [&](WebViewSink& on, std::string sid, std::string key) {
        return *support::run_task(runtime(), boxed(on.owner_pre_dispatch(std::move(sid), owner_input(std::move(key)))),
                                  30s);
    };
    const auto transient = [](std::string_view text) { return session::TurnAckFailure{.message = std::string{text}}; };

    // Refused before anything is posted.
    EXPECT_EQ(*ask(*sink(), "s1", "in-1"), std::nullopt);
    EXPECT_EQ(ask(*with, "s1", "in-3").error(), transient("This input has no captured private attempt."));
    EXPECT_EQ(ask(*elsewhere, "s9", "in-1").error(), transient("The private session changed."));
    EXPECT_EQ(ask(*with, "s1", "in-2").error(), transient("This private attempt already ended or was dispatched."));
    EXPECT_TRUE(requests_to(ack_path).empty());

    struct Case {
        const char* name;
        int status;
        std::string prompt;
        std::string state;
        std::expected<std::optional<std::string>, session::TurnAckFailure> want;
    };
    const std::string longest(32'768, 'p');
    const Case cases[] = {
        {"the longest prompt", 200, longest, "running", longest},
        {"waiting for its owner", 200, " go ", "waiting_owner", std::string{" go "}},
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.status, c.prompt, c.state);
        EXPECT_EQ(ask(*with, "s1", "in-1"), c.want);
    }
    const auto sent = requests_to(ack_path);
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(Json::parse(sent[0].body),
              (Json{{"machine_uid", "m-1"},
                    {"binding",
                     {{"job", "job-1"}, {"revision", 4}, {"attempt", "att-1"}, {"host_epoch", 1}, {"lane", "quick"},
                      {"config_revision", 3}, {"sid", "s1"}}}}));
    // Only the confirmed prompts were recorded.
    EXPECT_EQ(store.acks(), (std::vector<std::pair<std::string, std::size_t>>{{"job-1", 32'768}, {"job-1", 4}}));
    start_services(*app).receipts = nullptr;
}

TEST_F(TurnWaitsTest, AReplacementIsRefusedInStepOrderBeforeAnythingStarts) {
    const auto binding = [&](std::string profile, std::vector<profiles::FallbackAccount> fallbacks) {
        const auto p = provenance();
        state().profiles.with([&](profiles::Profiles& registry) {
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
    auto ownerless = persona;
    ownerless.agent_provenance.reset();
    struct Case {
        const char* name;
        std::string main_profile;
        std::vector<profiles::FallbackAccount> fallbacks;
        session::SessionSummary source;
        std::string_view want;
    };
    const Case cases[] = {
        {"no owner evidence comes first", "", {}, ownerless, refresh_no_owner},
        {"a persona", "", {}, persona, refresh_not_agent},
        {"no binding", "", {}, agent_summary(), refresh_no_binding},
        {"the source's backup was dropped", "main",
         {profiles::FallbackAccount{.engine = "claude-agent", .profile = "other"}}, agent_summary(),
         refresh_account_gone},
    };
    auto permit = state().reservations->acquire(agent_summary().anchor, std::nullopt, state().sessions);
    ASSERT_TRUE(permit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.main_profile.empty())
            state().profiles.with([](profiles::Profiles& registry) { registry.agent_bindings.clear(); });
        else
            binding(c.main_profile, c.fallbacks);
        auto refused = *support::run_task(
            runtime(), boxed(prepare_refresh(context_refresh::Launch{}, *app, c.source, *permit)), 30s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.want);
    }
    EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace corvane::agents::commands
