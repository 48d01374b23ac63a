#include "agents/commands/launch/owned/continuation_start.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/owned/start_accounts.h"
#include "agents/engines/option_readers.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/records/session.h"
#include "agents/session/object/object.h"
#include "agents/session/echo/match/echo.h"
#include "agents/session/echo/checks.h"
#include "framework/app.h"
#include "log/log.h"
#include "text/trim.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view continuation_start_log = "corvane::agents::commands";

std::optional<std::string> source_of(const std::optional<Json>& selection) {
    if (!selection || !selection->is_object()) return std::nullopt;
    auto source = selection->find("source");
    if (source == selection->end() || !source->is_string()) return std::nullopt;
    return source->get<std::string>();
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The engine's echoed options still show the model (and the effort, when
// one was recorded).
bool echo_confirms(const session::SessionSummary& summary) {
    if (!non_empty(session::current_value_of(summary.config_options, "model"))) return false;
    if (!summary.effort) return true;
    const auto effort_option = engines::effort_option_of(summary.config_options);
    return effort_option && non_empty(session::current_value_of(summary.config_options, *effort_option));
}

}  // namespace

std::expected<std::pair<StartRequest, StartSeed>, std::string> continuation_start(
    const session::SessionSummary& summary, const journal::IndexEntry& entry, const profiles::Profiles& registry,
    const std::optional<std::string>& account) {
    const bool agent_kind = summary.anchor.is_agent();
    if ((agent_kind || summary.anchor.is_my_agent()) && !summary.agent_provenance)
        return std::unexpected(
            "this agent conversation belongs to a different sign-in or has unknown origin — start afresh in Agents");

    // The row's proof wins over the summary's; a value that does not read is
    // no proof.
    std::optional<personal_jobs::LaneProof> lane_proof;
    const auto* kept = entry.extra_field("personal_lane");
    if (const auto* value = kept != nullptr ? kept : summary.personal_lane ? &*summary.personal_lane : nullptr) {
        if (auto read = json::read<personal_jobs::LaneProof>(*value)) {
            lane_proof = std::move(*read);
        } else if (kept != nullptr) {
            return std::unexpected("The saved private lane proof is incomplete; start it from ReDezidid settings.");
        }
    }
    if (lane_proof)
        if (auto valid = lane_proof->validate(summary.anchor, summary.agent_provenance); !valid)
            return std::unexpected(std::move(valid.error()));

    std::string chosen = summary.profile;
    if (account) {
        const auto trimmed_choice = text::trim(*account, text::unicode_space);
        if (!trimmed_choice.empty()) chosen = std::string{trimmed_choice};
    }
    if (chosen == profiles::default_id)
        if (auto resolved = registry.resolve_account(summary.engine, chosen); !resolved)
            return std::unexpected(resolved.error());
    const bool keeps_account = agent_kind || lane_proof.has_value();
    if (keeps_account && chosen != summary.profile)
        return std::unexpected("this agent’s account choice changed — reconcile it in Agents and start afresh");
    if (!registry.known(summary.engine, chosen)) {
        if (chosen != summary.profile)
            return std::unexpected(
                fmt::format("that account ({}) is not set up on this computer for {}", chosen, summary.engine));
        return std::unexpected(fmt::format(
            "the account this session ran on ({}) is no longer set up on this computer — start a new session on "
            "another account",
            chosen));
    }

    const auto source = source_of(summary.runtime_selection);
    const bool strict_source = source && model_selection::Selection::strict(*source);
    std::optional<model_selection::Selection> carried;
    if (keeps_account && strict_source) {
        bool confirmed = false;
        if (summary.config_options.is_null()) {
            const auto* kept = entry.extra_field("continuation_selection_confirmed");
            confirmed = kept != nullptr && kept->is_boolean() && kept->get<bool>();
        } else {
            confirmed = session::continuation_selection_confirmed(summary);
        }
        if (confirmed)
            if (auto read = model_selection::read_selection(*summary.runtime_selection)) carried = std::move(*read);
    }

    StartRequest request;
    request.ownership_epoch = summary.agent_provenance ? summary.agent_provenance->ownership_epoch : 0;
    request.anchor = summary.anchor;
    request.engine = summary.engine;
    request.profile = chosen;
    request.cwd = summary.cwd;
    for (const auto& dir : summary.additional_dirs) request.additional_dirs.emplace_back(dir);
    request.workflow = summary.workflow;
    request.model = carried ? carried->requested_model : summary.model;
    request.effort = carried ? carried->requested_effort : summary.effort;
    request.label = entry.label;

    StartSeed seed;
    seed.lane_proof = std::move(lane_proof);
    session::ContinueFrom from{.sid = summary.sid, .acp_session_id = std::nullopt, .detail = std::nullopt};
    if (chosen == summary.profile)
        from.acp_session_id = summary.acp_session_id;
    else
        from.detail = fmt::format("the account changed: {} → {}", account_name(registry, summary.engine, summary.profile),
                                  account_name(registry, summary.engine, chosen));
    seed.continue_from = std::move(from);
    seed.custom_label = entry.custom_label;
    seed.agent_provenance = summary.agent_provenance;
    seed.selection_confirmed = strict_source || echo_confirms(summary);
    return std::pair{std::move(request), std::move(seed)};
}

bool recovery_prompt(framework::App& app, std::string_view sid, std::string_view text) {
    return recovery_prompt(app.state<SessionsState>(), sid, text);
}

bool recovery_prompt(SessionsState& agents, std::string_view sid, std::string_view text) {
    auto live = agents.sessions.with([&](auto& sessions) -> std::shared_ptr<session::Session> {
        auto found = sessions.find(std::string{sid});
        return found == sessions.end() ? nullptr : found->second;
    });
    if (!live) return false;
    auto blocks = live->prompt_blocks(text, {});
    if (auto taken = session::Session::prompt(live, std::move(blocks)); !taken) {
        log::warn(continuation_start_log, "resources: session {} did not take its recovery prompt ({})", sid,
                  taken.error().message);
        return false;
    }
    return live->busy();
}

void restore_workload_continuation(StartSeed& seed, const std::optional<model_selection::Selection>& selection) {
    auto held = std::exchange(seed.held_continuation, std::nullopt);
    if (!held || !selection || !selection->workload) return;
    if (selection->requested_model != held->model || selection->requested_effort != held->effort) return;
    seed.continue_from = std::move(held->from);
}

void remember_handshake(engines::EnginesState& engine_state, engines::EngineId engine,
                        const engines::EngineReadiness& template_row, const session::SessionSummary& summary) {
    if (!summary.capabilities.is_object() || summary.capabilities.empty()) return;
    engine_state.engines.with([&](std::vector<engines::EngineReadiness>& rows) {
        auto row = std::ranges::find(rows, engine, &engines::EngineReadiness::id);
        if (row == rows.end()) {
            rows.push_back(template_row);
            row = rows.end() - 1;
        }
        row->capabilities = summary.capabilities;
    });
}

}  // namespace corvane::agents::commands
