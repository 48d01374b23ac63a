/*
 * Prepares an app whose admission check, platform replies and backup accounts the test controls,
 * runs handoff_blocked on it and reads back what it left. SetUp installs the hooks and binds two
 * backups. A test then queues replies with settings, lists spent accounts in quota_refused and
 * calls hand_off. The results are read from the index, the platform's requests and the engine's
 * transcript.
 */
#include "agents/commands/launch/handoff/handoff_run_fixture.h"

#include <chrono>
#include <fstream>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/handoff/turn_waits.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::agents::commands {

using usage::AdmissionReason;
using usage::AvailabilityBlock;

// The content is empty; owner_input is the helper whose input carries text.
session::QueuedInput request_input(std::uint64_t number, std::string attempt) {
    return session::QueuedInput{.content = nlohmann::ordered_json::array(),
                                .origin = session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                                                  .request = number,
                                                                  .attempt = std::move(attempt),
                                                                  .action = std::nullopt,
                                                                  .recovery = std::nullopt}}};
}
session::QueuedInput owner_input(std::string id, std::string text) {
    return session::QueuedInput{.content = nlohmann::ordered_json::array({{{"type", "text"}, {"text", std::move(text)}}}),
                                .origin = session::TurnOrigin{.kind = session::TurnOrigin::OwnerInput{.input = std::move(id)}}};
}

void HandoffRun::SetUp() {
    PreparedSessionTest::SetUp();
    // A fatal failure in the base SetUp returns only from that method, so without this check the
    // code below would go on to use an app that may not exist.
    if (HasFatalFailure()) return;
    auto& services = app->state<StartServices>();
    services.start_notes = &start_notes;
    services.store_check = &start_notes;
    start_notes.noted = true;
    // Accounts named here are refused for quota at admission.
    services.neighbours.admission =
        [this](const PreparedNeighbours::AdmissionAsk& ask) -> std::optional<AvailabilityBlock> {
        // Guards quota_refused, which the test may change while a start on a runtime thread asks
        // for admission.
        std::lock_guard lock{mutex};
        // The null test must come first, as the lookup reads the account's id. An empty result
        // means admitted.
        if (ask.account == nullptr || !quota_refused.contains(ask.account->id)) return std::nullopt;
        return AvailabilityBlock{.reason = AdmissionReason::quota, .retry_at = 900, .detail = "backup spent",
                                 .blocking_windows = {"five_hour"}};
    };
    // The program's setup loads the saved input queue from the data folder.
    app->state<context_refresh::RefreshState>().with_store([&](refresh_store::Store& store) {
        store = refresh_store::Store::load(home / "data" / "agents" / "context_refresh.json");
    });
    grok_adapter(scenario);
    // Answers requests that have no queued reply with a success holding empty data.
    platform.set_default_reply({.status = 200, .body = R"({"status":true,"data":{}})"});
    bind(2);
}

// Adds count accounts and lists them as fallbacks in creation order, so bind(2) gives "Backup 1",
// then "Backup 2". A further call appends to backups and adds another binding under the same key.
void HandoffRun::bind(std::size_t count) {
    auto& state = app->state<AgentsState>();
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        profiles::AgentBinding binding;
        // These numbers must agree with the document in settings: epoch 2, owner 7, workspace 5,
        // agent 9.
        binding.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
        binding.engine = "grok";
        binding.profile = "default";
        for (std::size_t i = 1; i <= count; ++i) {
            auto added = registry.add(state.data_dir(), "grok", "Backup " + std::to_string(i));
            // ASSERT returns from this lambda alone: the binding is then not added, but the caller
            // carries on.
            ASSERT_TRUE(added) << added.error();
            std::ofstream{added->config_dir / "auth.json"} << "{}";
            backups.push_back(*added);
            binding.fallbacks.push_back({.follow = std::nullopt, .engine = "grok", .profile = added->id,
                                         .model = std::nullopt, .effort = std::nullopt});
        }
        registry.agent_bindings.push_back(std::move(binding));
    });
}
// The two counts are separate, so a test can queue agent documents for more attempts than there
// are grants.
void HandoffRun::settings(std::size_t attempts, std::size_t grants) {
    const Json doc{{"id", 9},         {"is_owner", true},          {"owner", {{"id", 7}}},
                   {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}},
                   {"permission_preference", "full"}};
    for (std::size_t i = 0; i < attempts; ++i)
        platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
    for (std::size_t i = 0; i < grants; ++i)
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
}

// Waits up to 120 seconds and returns nothing; the outcome is read through row, bodies_to and
// prompts.
void HandoffRun::hand_off(const std::shared_ptr<session::Session>& from, std::vector<session::QueuedInput> unsent,
                          AvailabilityBlock block) {
    support::run_task(app->state<rt::Runtime>(), handoff_blocked(*app, from, std::move(unsent), std::move(block)),
                      std::chrono::seconds(120));
}

// Returns a copy, because the pointer from get is good only while the index is held.
std::optional<journal::IndexEntry> HandoffRun::row(const std::string& sid) {
    return app->state<SessionsState>().index.with([&](const journal::Index& index) {
        const auto* found = index.get(sid);
        return found == nullptr ? std::nullopt : std::optional{*found};
    });
}
std::vector<PreparedSessionTest::Json> HandoffRun::bodies_to(std::string_view path) const {
    std::vector<Json> out;
    // Bodies come in sending order. Parsing throws on an empty body, so ask only for paths whose
    // requests carry JSON.
    for (const auto& request : platform.requests())
        if (request.path() == path) out.push_back(Json::parse(request.body));
    return out;
}
std::vector<std::string> HandoffRun::prompts() const {
    std::vector<std::string> texts;
    for (const auto& message : scenario.transcript()) {
        if (message.value("received", "") != "session/prompt") continue;
        std::string text;
        // Blocks are joined without a separator, so "a" and "b" give "ab", and a block without
        // text adds nothing.
        for (const auto& block : message.at("params").at("prompt")) text += block.value("text", "");
        texts.push_back(std::move(text));
    }
    return texts;
}

// The retry time 1200 differs from the 900 of a spent backup, so a test can tell which block was
// passed on.
AvailabilityBlock HandoffRun::source_block() {
    return AvailabilityBlock{.reason = AdmissionReason::quota, .retry_at = 1200, .detail = "out of quota",
                             .blocking_windows = {"five_hour"}};
}

}  // namespace corvane::agents::commands
