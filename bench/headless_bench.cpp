// What headless mode's periodic work costs over its bare floor, printed as
// ratios at the end of one run.
//
// The status pass: building the top bar's rows from 100 roster rows, 128
// sessions (half live, half recorded) and 2,000 recorded names, and writing
// both status files crash-safely, against the bare write of the same two
// files.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/declaration.h"
#include "bare_write.h"
#include "headless/indicator.h"
#include "ratios.h"
#include "support/core.h"

namespace {

namespace indicator = corvane::headless::indicator;
using namespace corvane::agents;

namespace status_pass {

constexpr std::size_t rows = 100;
constexpr std::size_t sessions = 128;
constexpr std::uint64_t group = 12;
constexpr std::string_view origin = "https://corvane.example";

profiles::BindingKey key_of(std::uint64_t agent) {
    return profiles::BindingKey{.ownership_epoch = 3, .origin = std::string{origin}, .owner = 7, .group = group,
                                .agent = agent};
}

struct Inputs {
    std::vector<supervisor::RosterRow> roster;
    std::vector<profiles::BindingKey> owned;
    journal::Index index;
    std::vector<session::SessionSummary> live;
    indicator::Names names;
};

void fill(Inputs& in) {
    for (std::uint64_t agent = 1; agent <= rows; ++agent) {
        in.roster.push_back({.key = key_of(agent), .state = "stopped", .reason = supervisor::Reason::quota});
        in.owned.push_back(key_of(agent));
    }
    for (std::size_t i = 0; i < sessions; ++i) {
        const std::uint64_t agent = 1 + i % rows;
        journal::IndexEntry entry;
        entry.sid = "0f8e6a1c-5b1d-4c9e-9a7f-" + std::to_string(100'000'000'000 + i);
        entry.engine = "codex";
        entry.anchor = {{"kind", "agent"}, {"group", group}, {"agent", agent}};
        entry.agent_provenance =
            session::to_json(session::AgentProvenance{.ownership_epoch = 3, .origin = std::string{origin}, .owner = 7});
        entry.state = "exited";
        entry.label = "A conversation about agent " + std::to_string(agent);
        entry.started = 1'700'000'000 + i;
        in.index.sessions.push_back(entry);
        if (i % 2 == 1) continue;
        session::SessionSummary live;
        live.sid = entry.sid;
        live.anchor.kind = session::SessionAnchor::Agent{.group = group, .agent = agent};
        live.agent_provenance =
            session::AgentProvenance{.ownership_epoch = 3, .origin = std::string{origin}, .owner = 7};
        live.state = i % 4 == 0 ? session::State::running : session::State::waiting;
        live.started = entry.started;
        live.label = entry.label;
        in.live.push_back(std::move(live));
    }
    // The roster's names last, so each look-up walks the whole list.
    for (std::uint64_t agent = rows + 1; agent <= indicator::most_names; ++agent)
        in.names.note(key_of(agent), "Someone else's agent");
    for (std::uint64_t agent = 1; agent <= rows; ++agent)
        in.names.note(key_of(agent), "Agent with a name of some length " + std::to_string(agent));
}

nlohmann::ordered_json built(const Inputs& in) {
    const auto summaries = indicator::menu_history(in.index, in.live, in.owned);
    auto rows = indicator::rows_of(in.roster, summaries, in.names);
    return indicator::report(1'700'000'000, std::string{"connected"}, 4, std::move(rows));
}

void BM_StatusPass(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    Inputs in;
    fill(in);
    for (auto _ : state)
        if (!indicator::write_report(folder.path(), built(in))) state.SkipWithError("write failed");
}

void BM_StatusPassBare(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    Inputs in;
    fill(in);
    const auto status = built(in);
    const std::string current = status.dump();
    const std::string legacy = indicator::legacy_report(status).dump();
    for (auto _ : state) {
        corvane::bench::bare_write(folder.path(), folder / indicator::status_file, folder / "v2.tmp", current);
        corvane::bench::bare_write(folder.path(), folder / indicator::legacy_status_file, folder / "v1.tmp", legacy);
    }
}

BENCHMARK(BM_StatusPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusPassBare)->Unit(benchmark::kMicrosecond);

constexpr corvane::bench::RatioPair pairs[] = {{"BM_StatusPass", "BM_StatusPassBare"}};

}  // namespace status_pass

}  // namespace

int main(int argc, char** argv) { return corvane::bench::run_with_ratios(argc, argv, status_pass::pairs); }
