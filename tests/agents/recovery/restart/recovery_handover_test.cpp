// A recovery run whose interrupted session has no live successor and no
// session to adopt its inputs: the replacement is started through the
// program's own start pipeline on the scripted adapter, each saved input is
// moved to it on the platform's side before it is acknowledged, and each
// runs there once.

#include <map>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/commands/sink/sink_waits.h"
#include "agents/launch/spawn/prepared_session_fixture.h"
#include "agents/launch/spawn/start_services.h"
#include "agents/queue/store/refresh_store.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/recording_start_notes.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::string_view reconcile_path = "/api/corvane/desktop/agent/reconcile";
constexpr std::string_view turn_path = "/api/corvane/desktop/agent/turn";

using Json = nlohmann::ordered_json;

// The platform's side of a request moved between sessions: it has each
// request open at turn 1 in the session asked from, and takes it over to
// the session it is moved to.
support::FakeReply reconcile_reply(const support::RecordedRequest& request) {
    const auto asked = Json::parse(request.body);
    Json receipt{{"turn", 1},
                 {"request", asked.at("request")},
                 {"attempt", asked.at("attempt")},
                 {"state", "queued"},
                 {"bound_sid", asked.at("source_sid")},
                 {"interruption", Json::object()}};
    if (asked.at("action") == "unsent") {
        receipt["turn"] = asked.at("turn");
        receipt["state"] = "running";
        receipt["bound_sid"] = asked.at("target_sid");
        receipt["interruption"] = {{"version", 1},
                                   {"request", asked.at("request")},
                                   {"attempt", asked.at("attempt")},
                                   {"agent", asked.at("agent")},
                                   {"ownership_epoch", asked.at("ownership_epoch")},
                                   {"source_sid", asked.at("source_sid")},
                                   {"machine", 2},
                                   {"turn", asked.at("turn")},
                                   {"phase", "rebound"},
                                   {"dispatch", "unsent"},
                                   {"target_sid", asked.at("target_sid")}};
    }
    return {.status = 200, .body = Json{{"status", true}, {"data", {{"recovery", std::move(receipt)}}}}.dump()};
}

support::FakeReply turn_reply(const support::RecordedRequest& request) {
    const auto asked = Json::parse(request.body);
    const Json ack{{"request", asked.at("request")}, {"turn", 1}, {"approve_requests", false}, {"state", "running"}};
    return {.status = 200, .body = Json{{"status", true}, {"data", ack}}.dump()};
}

class RecoveryHandover : public PreparedSessionTest {
protected:
    void SetUp() override {
        PreparedSessionTest::SetUp();
        if (HasFatalFailure()) return;
        auto& services = app->state<StartServices>();
        services.start_notes = &start_notes;
        services.store_check = &start_notes;
        start_notes.noted = true;
        // Restart recovery's check before a durable turn, as start-up gives
        // it to the sink; the other waits stay the sink's defaults.
        app->manage<SinkWaits>(SinkWaits{.before_ack = recovery::before_ack});
        app->state<AgentsState>().refresh =
            context_refresh::RefreshState::load(home / "data" / "agents" / "context_refresh.json");
        grok_adapter(scenario);
        platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
        platform.respond("POST", std::string{reconcile_path}, reconcile_reply);
        platform.respond("POST", std::string{turn_path}, turn_reply);
        app->state<AgentsState>().profiles.with(
            [&](profiles::Profiles& registry) { registry.agent_bindings.push_back(bound()); });
        // The interrupted session's start and its replacement's.
        const Json doc{{"id", 9},          {"is_owner", true},     {"owner", {{"id", 7}}},
                       {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}},
                       {"permission_preference", "full"}};
        for (int i = 0; i < 2; ++i) {
            platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
            platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        }
    }

    profiles::AgentBinding bound() const {
        profiles::AgentBinding binding;
        binding.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
        binding.engine = "grok";
        binding.profile = "default";
        return binding;
    }
    session::AgentProvenance provenance() const {
        return {.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
    }

    // What a restarted program finds of a session that was running agent 9
    // when it stopped: its index entry marked lost, and no live session.
    std::string interrupted_session() {
        auto from = source();
        if (!from) return {};
        const std::string sid = from->sid;
        close(from);
        auto& state = app->state<AgentsState>();
        state.sessions.with([&](auto& live) { live.erase(sid); });
        const bool saved = state.index.with([&](journal::Index& index) {
            for (auto& entry : index.sessions) {
                if (entry.sid != sid) continue;
                entry.state = "failed";
                entry.detail = "lost on restart";
                entry.stop.reset();
            }
            return index.save(state.index_path()).has_value();
        });
        EXPECT_TRUE(saved);
        return sid;
    }

    refresh_store::Input input(const std::string& sid, std::uint64_t request, std::string words) const {
        session::TurnOrigin::Request asked;
        asked.request = request;
        asked.attempt = "a" + std::to_string(request);
        refresh_store::Input in;
        in.origin = session::TurnOrigin{std::move(asked)};
        in.id = *refresh_store::input_id(in.origin);
        in.sid = sid;
        in.custody_sid = sid;
        in.source = provenance();
        in.blocks = {Json{{"type", "text"}, {"text", std::move(words)}}};
        in.state = "queued";
        in.interrupted = true;
        in.digest = refresh_store::fingerprint(in.blocks, in.origin);
        return in;
    }

    // The texts the adapters were prompted with, in arrival order.
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& message : scenario.transcript()) {
            if (message.value("received", "") != "session/prompt") continue;
            std::string text;
            for (const auto& block : message.at("params").at("prompt")) text += block.value("text", "");
            out.push_back(std::move(text));
        }
        return out;
    }
    std::vector<Json> bodies(std::string_view path) const {
        std::vector<Json> out;
        for (const auto& request : platform.requests())
            if (request.path() == path) out.push_back(Json::parse(request.body));
        return out;
    }
    refresh_store::Data queue() {
        return app->state<AgentsState>().refresh->with_store(
            [](const refresh_store::Store& store) { return store.data(); });
    }

    support::AdapterScenario scenario{
        Json{{"sessions", {"acp-1"}},
             {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})},
             {"prompts", Json::array({{{"stopReason", "end_turn"}}, {{"stopReason", "end_turn"}}})}}};
    support::RecordingStartNotes start_notes;
};

TEST_F(RecoveryHandover, ANewReplacementTakesTheQueuedInputsAndRunsEachOnce) {
    const std::string from = interrupted_session();
    ASSERT_FALSE(from.empty());
    auto& state = app->state<AgentsState>();
    refresh_store::Operation op;
    op.recovery = true;
    op.operation = rt::random_uuid();
    op.source_sid = from;
    op.target_sid = rt::random_uuid();
    op.group = 5;
    op.agent = 9;
    op.source = provenance();
    op.binding = Json::parse(profiles::compact_text(bound()));
    op.phase = "blocked";
    op.checkpoint = "Earlier in this conversation: the release notes were drafted.";
    const std::vector<refresh_store::Input> inputs{input(from, 41, "first"), input(from, 42, "second")};
    ASSERT_TRUE(state.refresh->with_store([&](refresh_store::Store& store) {
        return store.commit([&](refresh_store::Data& data) {
            data.operations = {op};
            data.inputs = inputs;
        });
    }));

    support::run_task(app->state<rt::Runtime>(), recovery::run(*app, op), std::chrono::seconds(120));

    const auto after = queue();
    ASSERT_EQ(after.operations.size(), 1U);
    EXPECT_EQ(after.operations[0].phase, "complete") << after.operations[0].detail.value_or("");
    EXPECT_EQ(after.operations[0].target_sid, op.target_sid);
    auto replacement = live_session(op.target_sid);
    ASSERT_TRUE(replacement);
    EXPECT_FALSE(state.refresh->held(op.target_sid));
    const auto continued =
        state.index.with([&](const journal::Index& index) { return index.get(from)->continued_in; });
    EXPECT_EQ(continued, op.target_sid);

    ASSERT_TRUE(support::wait_until([&] { return prompts().size() == 2; }, std::chrono::seconds(30)));
    const auto sent = prompts();
    EXPECT_EQ(sent[0], *op.checkpoint + "first");  // the hand-off context goes first
    EXPECT_EQ(sent[1], "second");
    // Each request was moved to the replacement once, and only then
    // acknowledged there; none was acknowledged for the lost session.
    std::map<std::uint64_t, std::vector<std::string>> asked;
    for (const auto& body : bodies(reconcile_path)) {
        asked[body.at("request").get<std::uint64_t>()].push_back(body.at("action").get<std::string>());
        EXPECT_EQ(body.at("source_sid"), from);
        if (body.at("action") == "unsent") {
            EXPECT_EQ(body.at("target_sid"), op.target_sid);
        }
    }
    const std::vector<std::string> moved{"status", "unsent"};
    EXPECT_EQ(asked, (std::map<std::uint64_t, std::vector<std::string>>{{41, moved}, {42, moved}}));
    std::vector<std::uint64_t> acknowledged;
    for (const auto& body : bodies(turn_path)) {
        EXPECT_EQ(body.at("sid"), op.target_sid);
        acknowledged.push_back(body.at("request").get<std::uint64_t>());
    }
    EXPECT_THAT(acknowledged, ::testing::ElementsAre(41, 42));
    for (const auto& in : queue().inputs) {
        SCOPED_TRACE(in.id);
        EXPECT_EQ(in.sid, op.target_sid);
        EXPECT_EQ(in.rebind, std::nullopt);
        EXPECT_EQ(in.acknowledged_turn, 1U);
    }
    close(replacement);
}

}  // namespace
}  // namespace corvane::agents::commands
