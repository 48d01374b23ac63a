// Headless mode's per-beat work.
//
// The setup report: building it from copied facts (40 engine accounts, 200
// bindings, 200 recorded folders, 64 repository copies) and fingerprinting
// it, against what the fingerprint alone costs (writing the built report
// and hashing its text). Every beat builds the report, whether it travels
// or not. The counter "ratio" is the first over the second, both timed in
// turn within each iteration.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "headless/setup.h"
#include "headless/setup_build.h"
#include "text/digest.h"

namespace {

namespace setup = corvane::headless::setup;
namespace engines = corvane::agents::engines;
namespace profiles = corvane::agents::profiles;
using Json = nlohmann::ordered_json;

constexpr std::string_view bench_origin = "https://corvane.example";
constexpr std::uint64_t bench_owner = 7;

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
        account.signed_in.state = "yes";
        account.sign_in_term = Json{{"kind", "token"}, {"expires_at", 1'800'000'000u + i}, {"estimated", false},
                                    {"warn", false}};
        row.profiles.push_back(std::move(account));
    }
    return engines::to_json(row);
}

setup::Facts bench_facts() {
    setup::Facts facts{.app_version = "1.2.3", .origin = std::string{bench_origin}, .owner = bench_owner};
    facts.engine_rows = {engine_row(engines::EngineId::claude, 0), engine_row(engines::EngineId::codex, 20)};
    for (std::uint64_t agent = 1; agent <= 200; ++agent) {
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

void BM_SetupBuildAndFingerprint(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto facts = bench_facts();
    const Json built = setup::build(facts);
    Clock::duration building{};
    Clock::duration hashing{};
    bool build_first = true;
    for (auto _ : state) {
        const auto build = [&] {
            const auto start = Clock::now();
            const auto print = setup::fingerprint(setup::build(facts));
            benchmark::DoNotOptimize(print.data());
            building += Clock::now() - start;
        };
        const auto hash = [&] {
            const auto start = Clock::now();
            const auto print = corvane::text::sha256_hex(built.dump());
            benchmark::DoNotOptimize(print.data());
            hashing += Clock::now() - start;
        };
        if (build_first) {
            build();
            hash();
        } else {
            hash();
            build();
        }
        build_first = !build_first;
    }
    const auto per_iteration = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
    };
    state.counters["build_and_fingerprint_us"] = per_iteration(building);
    state.counters["dump_and_sha256_us"] = per_iteration(hashing);
    if (hashing.count() > 0)
        state.counters["ratio"] = static_cast<double>(building.count()) / static_cast<double>(hashing.count());
    state.SetLabel(fmt::format("{} bytes", built.dump().size()));
}

BENCHMARK(BM_SetupBuildAndFingerprint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
