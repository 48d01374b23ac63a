/*
 * Stages a session lost on restart whose queued inputs pass to a replacement session, with a
 * scripted grok adapter on one side and a fake platform on the other. SetUp installs recovery's
 * check before a durable turn, the platform's replies and the agent's binding. A test then calls
 * interrupted_session for a dead session's sid and builds inputs for it with input(). Afterwards
 * prompts() shows what reached the adapter, bodies() what reached the platform, and queue() what
 * is still stored.
 */
#include "recovery_handover_fixture.h"

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/commands/sink/sink_waits.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "support/fake_platform.h"

namespace corvane::agents::commands {

using Json = nlohmann::ordered_json;

namespace {

// The platform's side of a request moved between sessions: it has each
// request open at turn 1 in the session asked from, and takes it over to
// the session it is moved to.
support::FakeReply reconcile_reply(const support::RecordedRequest& request) {
    const auto asked = Json::parse(request.body);
    // The answer to every action but "unsent": the request still waits in the session that asks,
    // and nothing has been interrupted.
    Json receipt{{"turn", 1},
                 {"request", asked.at("request")},
                 {"attempt", asked.at("attempt")},
                 {"state", "queued"},
                 {"bound_sid", asked.at("source_sid")},
                 {"interruption", Json::object()}};
    // The move itself. If s1 asks to move turn 1 to s2, the receipt comes back running, bound to
    // s2, with an interruption in phase "rebound" that names both sessions. The fields are read
    // with at(), so a body lacking one of them throws instead of getting a half-filled receipt.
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
    // Turn 1 matches the turn reconcile_reply reports, so both exchanges speak of the same turn of
    // a request.
    const Json ack{{"request", asked.at("request")}, {"turn", 1}, {"approve_requests", false}, {"state", "running"}};
    return {.status = 200, .body = Json{{"status", true}, {"data", ack}}.dump()};
}

}  // namespace

// The script has one new session, acp-1, and two prompts that each end normally. The lists of
// objects are spelled Json::array because nlohmann/json otherwise decides between array and object
// from what the braces hold.
RecoveryHandover::RecoveryHandover()
    : scenario{Json{{"sessions", {"acp-1"}},
                    {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array()}}}}})},
                    {"prompts", Json::array({{{"stopReason", "end_turn"}}, {{"stopReason", "end_turn"}}})}}} {}

void RecoveryHandover::SetUp() {
    PreparedSessionTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // lines below would use an app that may not be there.
    if (HasFatalFailure()) return;
    auto& services = app->state<StartServices>();
    // One object serves as both the notes and the store check, so the flag set below is seen
    // through either pointer.
    services.start_notes = &start_notes;
    services.store_check = &start_notes;
    start_notes.noted = true;
    // Restart recovery's check before a durable turn, as start-up gives
    // it to the sink; the other waits stay the sink's defaults.
    app->manage<SinkWaits>(SinkWaits{.before_ack = recovery::before_ack});
    // Replaces the whole store inside with_store, with what the queue's file path holds at this
    // moment.
    app->state<context_refresh::RefreshState>().with_store([&](refresh_store::Store& store) {
        store = refresh_store::Store::load(home / "data" / "agents" / "context_refresh.json");
    });
    grok_adapter(scenario);
    // Anything without a reply of its own gets a plain success with empty data; the two responders
    // below build theirs from the request body.
    platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
    platform.respond("POST", std::string{reconcile_path}, reconcile_reply);
    platform.respond("POST", std::string{turn_path}, turn_reply);
    // Registers the binding under the same epoch, owner, group and agent that the agent document
    // below reports; a change to one has to be made in both.
    app->state<profiles::ProfilesState>().profiles.with(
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

// The key has the same epoch, origin and owner as provenance(), so an input made here belongs to
// the agent bound here.
profiles::AgentBinding RecoveryHandover::bound() const {
    profiles::AgentBinding binding;
    binding.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
    binding.engine = "grok";
    binding.profile = "default";
    return binding;
}
session::AgentProvenance RecoveryHandover::provenance() const {
    return {.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
}

// Starts a real session, closes it, then rewrites its traces to look as they do after a restart.
// Returns an empty sid if the session could not be started, so callers should check it.
std::string RecoveryHandover::interrupted_session() {
    auto from = source();
    if (!from) return {};
    // Copied now, because the sid is still needed after the session is closed and dropped.
    const std::string sid = from->sid;
    close(from);
    auto& state = app->state<SessionsState>();
    // After a restart no live object exists, so the index row has to be the only record left of
    // the session.
    state.sessions.with([&](auto& live) { live.erase(sid); });
    const bool saved = state.index.with([&](journal::Index& index) {
        for (auto& entry : index.sessions) {
            if (entry.sid != sid) continue;
            // Overwrites whatever closing left in the row: an orderly close must not show, so the
            // state becomes failed and the stop record is cleared.
            entry.state = session::State::failed;
            entry.detail = "lost on restart";
            entry.stop.reset();
        }
        // Saved within the same callback, so the file and the index in memory change together.
        return index.save(state.index_path()).has_value();
    });
    EXPECT_TRUE(saved);
    return sid;
}

refresh_store::Input RecoveryHandover::input(const std::string& sid, std::uint64_t request, std::string words) const {
    session::TurnOrigin::Request asked;
    asked.request = request;
    // The attempt follows from the request, 11 giving "a11", so inputs with different requests
    // differ in both.
    asked.attempt = "a" + std::to_string(request);
    refresh_store::Input in;
    in.origin = session::TurnOrigin{std::move(asked)};
    in.id = *refresh_store::input_id(in.origin);
    in.sid = sid;
    in.custody_sid = sid;
    in.source = provenance();
    in.blocks = {Json{{"type", "text"}, {"text", std::move(words)}}};
    in.state = refresh_store::InputState::queued;
    // Marks the input as one the restart cut off, while its state stays queued.
    in.interrupted = true;
    // Must follow the blocks and the origin, which it is computed from.
    in.digest = refresh_store::fingerprint(in.blocks, in.origin);
    return in;
}

// One string for each prompt the adapter received, in transcript order; other messages are
// skipped.
std::vector<std::string> RecoveryHandover::prompts() const {
    std::vector<std::string> out;
    for (const auto& message : scenario.transcript()) {
        if (message.value("received", "") != "session/prompt") continue;
        std::string text;
        // Blocks are joined without a separator, "a" and "b" giving "ab", and a block without text
        // adds nothing.
        for (const auto& block : message.at("params").at("prompt")) text += block.value("text", "");
        out.push_back(std::move(text));
    }
    return out;
}
std::vector<Json> RecoveryHandover::bodies(std::string_view path) const {
    std::vector<Json> out;
    for (const auto& request : platform.requests())
        if (request.path() == path) out.push_back(Json::parse(request.body));
    return out;
}
refresh_store::Data RecoveryHandover::queue() {
    // Returned by value, so the test compares a copy and not the live store.
    return app->state<context_refresh::RefreshState>().with_store(
        [](const refresh_store::Store& store) { return store.data(); });
}

}  // namespace corvane::agents::commands
