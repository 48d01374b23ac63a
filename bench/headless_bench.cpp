// Headless mode's per-beat and per-pass work, each against its floor. Each
// pair is timed in turn within every iteration (the order alternating), and
// the counter "ratio" is the first over the second.
//
// The setup report: building it from copied facts (40 engine accounts, 200
// bindings, 200 recorded folders, 64 repository copies) and fingerprinting
// it, against what the fingerprint alone costs (writing the built report
// and hashing its text). Every beat builds the report, whether it travels
// or not.
//
// The status pass: the top bar's rows built from 100 roster rows, 128
// sessions (half live, half recorded) and 2,000 recorded names, and both
// status files written crash-safely, against the bare write of the same two
// files.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/declaration.h"
#include "bare_write.h"
#include "headless/indicator.h"
#include "headless/setup.h"
#include "headless/setup_build.h"
#include "support/core.h"
#include "text/digest.h"

namespace {

namespace setup = corvane::headless::setup;
namespace engines = corvane::agents::engines;
namespace profiles = corvane::agents::profiles;
using Json = nlohmann::ordered_json;

// The facts and every binding, folder key and workspace row in them carry this origin and owner,
// so they all belong to the same person.
constexpr std::string_view bench_origin = "https://corvane.example";
constexpr std::uint64_t bench_owner = 7;

// Makes one ready engine with 20 signed-in accounts numbered from first_account. Starting at 0 and
// at 20, the two rows hold account-0 to account-19 and account-20 to account-39, 40 in all without
// a shared id.
Json engine_row(engines::EngineId id, int first_account) {
    engines::EngineReadiness row;
    row.id = id;
    row.label = std::string{engines::wire_name(id)};
    row.cli = engines::CliInfo{.path = "/usr/local/bin/engine", .version = "2.1.0"};
    row.node = engines::NodeInfo{.path = "/usr/bin/node", .version = "v22.3.0", .major = 22};
    row.adapter = engines::AdapterState{engines::AdapterState::Installed{"0.99.1", "/a/index.js"}};
    for (int i = first_account; i < first_account + 20; ++i) {
        engines::ProfileReadiness account;
        account.id = fmt::format("account-{}", i);
        account.label = fmt::format("Account {}", i);
        account.signed_in.state = engines::SignedIn::State::yes;
        account.sign_in_term = Json{{"kind", "token"}, {"expires_at", 1'800'000'000u + i}, {"estimated", false},
                                    {"warn", false}};
        row.profiles.push_back(std::move(account));
    }
    return engines::to_json(row);
}

// Makes up everything the report is built from in memory, so no disk or tool is touched while
// building is timed. The names refer to each other: bindings point at accounts in the engine rows,
// and folders at the keys of the bindings.
setup::Facts bench_facts() {
    setup::Facts facts{.app_version = "1.2.3", .origin = std::string{bench_origin}, .owner = bench_owner};
    facts.engine_rows = {engine_row(engines::EngineId::claude, 0), engine_row(engines::EngineId::codex, 20)};
    for (std::uint64_t agent = 1; agent <= 200; ++agent) {
        // Spreads the 200 agents evenly over groups 1 to 10, 20 to each. Agent 9 falls in group 10
        // and agent 10 in group 1. The workspace rows below cover the same ten groups.
        const std::uint64_t group = 1 + agent % 10;
        facts.accounts.agent_bindings.push_back(profiles::AgentBinding{
            .origin = std::string{bench_origin},
            .owner = bench_owner,
            .group = group,
            .agent = agent,
            .engine = "claude-agent",
            .profile = fmt::format("account-{}", agent % 20),
            .fallbacks = {{.follow = "\"type\"", .engine = "codex", .profile = "account-20"},
                          {.engine = "claude-agent", .profile = "account-1"}}});
        facts.preferences[{group, agent}] = "ask";
        // Has the same origin, owner, group and agent as the binding above. The folder is recorded
        // under the text of this key, so a change to one must be made to the other.
        const profiles::BindingKey key{.ownership_epoch = 1, .origin = std::string{bench_origin}, .owner = bench_owner,
                                       .group = group, .agent = agent};
        facts.folders.push_back(setup::Folder{.key = "owned-agent:" + profiles::compact_text(key),
                                              .path = fmt::format("/home/person/work/project-{}", agent),
                                              .exists = true});
    }
    for (std::uint64_t group = 1; group <= 10; ++group)
        facts.accounts.workspace_accounts.push_back(profiles::WorkspaceAccounts{
            .origin = std::string{bench_origin},
            .owner = bench_owner,
            .group = group,
            .accounts = {{.engine = "claude-agent", .profile = "account-0"},
                         {.follow = "\"type\"", .engine = "codex", .profile = "account-20"}}});
    for (int copy = 0; copy < 64; ++copy)
        facts.repositories.push_back(Json{{"repository", fmt::format("org/repo-{}", copy)},
                                          {"path", fmt::format("/home/person/src/repo-{}", copy)},
                                          {"state", "ready"},
                                          {"percent", nullptr}});
    facts.github = Json{{"capability", 1}, {"installed", true}, {"version", "2.40.0"}, {"state", "signed_in"}};
    facts.managed_groups = {1, 2, 3};
    facts.headless = true;
    return facts;
}

// Runs `measured` and `floor` once each per iteration, alternating which
// goes first, and reports each one's time per iteration and their ratio.
template <typename Measured, typename Floor>
void in_turn(benchmark::State& state, const std::string& measured_name, const std::string& floor_name,
             Measured measured, Floor floor) {
    using Clock = std::chrono::steady_clock;
    // The braces start both sums at zero; without them a duration's count would be indeterminate.
    Clock::duration measured_time{};
    Clock::duration floor_time{};
    const auto timed = [](auto& run, Clock::duration& total) {
        const auto start = Clock::now();
        run();
        total += Clock::now() - start;
    };
    // Taking turns at going first keeps one side from always running on caches the other has just
    // filled. With an odd count the measured side leads once more, as in 3 of 5 iterations.
    bool measured_first = true;
    for (auto _ : state) {
        if (measured_first) {
            timed(measured, measured_time);
            timed(floor, floor_time);
        } else {
            timed(floor, floor_time);
            timed(measured, measured_time);
        }
        measured_first = !measured_first;
    }
    // Divides by the iteration count here, so the counters are set as plain values with no
    // averaging flag. The benchmark's own time per iteration covers both sides together; these
    // counters are what tells them apart.
    const auto per_iteration = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    state.counters[measured_name] = per_iteration(measured_time);
    state.counters[floor_name] = per_iteration(floor_time);
    // Both sums cover the same iterations in the same unit, so their counts divide directly: 300
    // against 200 gives 1.5. A floor too short for the clock to register leaves the ratio out.
    if (floor_time.count() > 0)
        state.counters["ratio"] = static_cast<double>(measured_time.count()) / static_cast<double>(floor_time.count());
}

void BM_SetupBuildAndFingerprint(benchmark::State& state) {
    const auto facts = bench_facts();
    // Built once outside the loop, so the floor pays for writing and hashing the report but not
    // for building it.
    const Json built = setup::build(facts);
    in_turn(
        state, "build_and_fingerprint_us", "dump_and_sha256_us",
        [&] {
            const auto print = setup::fingerprint(setup::build(facts));
            // Keeps the compiler from dropping the work as unused, since nothing else reads the
            // fingerprint.
            benchmark::DoNotOptimize(print.data());
        },
        [&] {
            const auto print = corvane::text::sha256_hex(built.dump());
            benchmark::DoNotOptimize(print.data());
        });
    // Shows the size of the written report beside the times, as the cost of the floor depends on
    // it.
    state.SetLabel(fmt::format("{} bytes", built.dump().size()));
}

BENCHMARK(BM_SetupBuildAndFingerprint)->Unit(benchmark::kMicrosecond);

namespace status_pass {

namespace indicator = corvane::headless::indicator;
namespace journal = corvane::agents::journal;
namespace session = corvane::agents::session;
namespace supervisor = corvane::agents::supervisor;

constexpr std::size_t roster_rows = 100;
constexpr std::size_t sessions = 128;
constexpr std::uint64_t group = 12;
constexpr std::string_view origin = "https://corvane.example";

// Roster rows, owned keys and names all get their keys from here. The sessions in `fill` spell out
// the same epoch, origin and owner in their provenance, so those numbers must change together.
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

// Fills every input from the same 100 agents, so that roster rows, sessions and names refer to one
// another instead of being unrelated bulk.
void fill(Inputs& in) {
    for (std::uint64_t agent = 1; agent <= roster_rows; ++agent) {
        in.roster.push_back({.key = key_of(agent), .state = supervisor::RosterState::stopped, .reason = supervisor::Reason::quota});
        in.owned.push_back(key_of(agent));
    }
    for (std::size_t i = 0; i < sessions; ++i) {
        // Wraps around after 100 agents: session 0 and session 100 both go to agent 1, and session
        // 127 to agent 28. Agents 1 to 28 thus have two sessions and the others one.
        const std::uint64_t agent = 1 + i % roster_rows;
        journal::IndexEntry entry;
        // The number has 12 digits for every i, so each sid is different and has the shape of a
        // UUID.
        entry.sid = "0f8e6a1c-5b1d-4c9e-9a7f-" + std::to_string(100'000'000'000 + i);
        entry.engine = "codex";
        entry.anchor = {{"kind", "agent"}, {"group", group}, {"agent", agent}};
        entry.agent_provenance =
            session::to_json(session::AgentProvenance{.ownership_epoch = 3, .origin = std::string{origin}, .owner = 7});
        entry.state = session::State::exited;
        entry.label = "A conversation about agent " + std::to_string(agent);
        entry.started = 1'700'000'000 + i;
        // Copied, not moved, because the live summary below still reads the entry's sid, start and
        // label.
        in.index.sessions.push_back(entry);
        // Every session is in the index by now; those with an even number go on to be live as
        // well, 64 of 128. As an even i gives an odd agent, agents with even numbers have recorded
        // sessions only.
        if (i % 2 == 1) continue;
        session::SessionSummary live;
        live.sid = entry.sid;
        live.anchor.kind = session::SessionAnchor::Agent{.group = group, .agent = agent};
        live.agent_provenance =
            session::AgentProvenance{.ownership_epoch = 3, .origin = std::string{origin}, .owner = 7};
        // Of the even numbers, multiples of four are running and the rest waiting, 32 of each.
        live.state = i % 4 == 0 ? session::State::running : session::State::waiting;
        live.started = entry.started;
        live.label = entry.label;
        in.live.push_back(std::move(live));
    }
    // Other agents' names fill the list up to its bound.
    for (std::uint64_t agent = roster_rows + 1; agent <= indicator::most_names; ++agent)
        in.names.note(key_of(agent), "Someone else's agent");
    // Together with the names above this makes exactly most_names, so the list is full without
    // going over its bound.
    for (std::uint64_t agent = 1; agent <= roster_rows; ++agent)
        in.names.note(key_of(agent), "Agent with a name of some length " + std::to_string(agent));
}

// Joins recorded and live sessions for the owned keys into summaries, makes rows from them with
// the roster and names, and wraps the rows in the report. The time passed in is fixed, so each
// pass builds from identical input.
nlohmann::ordered_json built(const Inputs& in) {
    const auto summaries = indicator::menu_history(in.index, in.live, in.owned);
    auto agents = indicator::rows_of(in.roster, summaries, in.names);
    return indicator::report(1'700'000'000, std::string{"connected"}, 4, std::move(agents));
}

void BM_StatusPass(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    Inputs in;
    fill(in);
    // The floor's two texts are made once before the loop, so its writes carry the report's
    // content without the work of building it.
    const auto status = built(in);
    const std::string current = status.dump();
    const std::string legacy = indicator::legacy_report(status).dump();
    in_turn(
        state, "pass_us", "bare_writes_us",
        [&] {
            // Builds the report again on every call, since that work is part of the pass being
            // measured.
            if (!indicator::write_report(folder.path(), built(in))) state.SkipWithError("write failed");
        },
        [&] {
            // Writes to the same two names in the same folder as the measured side, each through a
            // temporary file of its own.
            corvane::bench::bare_write(folder.path(), folder / indicator::status_file, folder / "v2.tmp", current);
            corvane::bench::bare_write(folder.path(), folder / indicator::legacy_status_file, folder / "v1.tmp", legacy);
        });
}

BENCHMARK(BM_StatusPass)->Unit(benchmark::kMicrosecond);

}  // namespace status_pass

}  // namespace

BENCHMARK_MAIN();
