// The status file's rows and bytes, from what a pass reads: the supervisor's
// roster, the session summaries and the platform's names; and the check of
// an action against the roster.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include "headless/indicator.h"
#include "support/core.h"

namespace corvane::headless::indicator {
namespace {

using agents::profiles::BindingKey;
using agents::session::SessionSummary;
using agents::session::State;
using Json = nlohmann::ordered_json;

constexpr std::string_view origin = "https://corvane.test";

BindingKey key_of(std::uint64_t group, std::uint64_t agent, std::uint64_t epoch = 2, std::uint64_t owner = 7) {
    return BindingKey{.ownership_epoch = epoch, .origin = std::string{origin}, .owner = owner, .group = group,
                      .agent = agent};
}

agents::session::AgentProvenance provenance_of(const BindingKey& key) {
    return {.ownership_epoch = key.ownership_epoch, .origin = key.origin, .owner = key.owner};
}

SessionSummary session_of(const BindingKey& key, State state, std::uint64_t started = 1,
                          std::optional<std::string> label = std::nullopt, std::uint64_t permissions = 0) {
    SessionSummary summary;
    summary.sid = "s-" + std::to_string(started) + "-" + std::string{agents::session::wire_word(state)};
    summary.anchor.kind = agents::session::SessionAnchor::Agent{.group = key.group, .agent = key.agent};
    summary.agent_provenance = provenance_of(key);
    summary.state = state;
    summary.started = started;
    summary.label = std::move(label);
    summary.pending_permissions = permissions;
    return summary;
}

Agent row_of(std::uint64_t group, std::uint64_t id, std::uint64_t epoch = 0) {
    return Agent{.id = id, .group = group, .epoch = epoch, .name = "Agent", .state = Agent::State::stopped};
}

TEST(IndicatorReport, ListsTheHundredSmallestAgentsOnceEach) {
    // The smallest agent three times, under three ownership epochs: the
    // first listed stays.
    std::vector<Agent> rows{row_of(0, 3, 9)};
    for (std::uint64_t i = 150; i > 0; --i) rows.push_back(row_of(i % 3, i));
    rows.push_back(row_of(0, 3, 4));
    const auto status = report(1'700'000'000, "connected", 3, rows);
    const auto& agents = status["agents"];
    ASSERT_EQ(agents.size(), 100u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
    for (const auto& row : agents)
        listed.emplace_back(row["group"].get<std::uint64_t>(), row["id"].get<std::uint64_t>());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> all;
    for (std::uint64_t i = 1; i <= 150; ++i) all.emplace_back(i % 3, i);
    std::ranges::sort(all);
    all.resize(100);
    EXPECT_EQ(listed, all);
    EXPECT_EQ(agents[0].dump(), R"({"id":3,"group":0,"epoch":9,"name":"Agent","state":"stopped","reason":null})");
}

TEST(IndicatorReport, ConnectionAndRowsFollowPresenceAndSignIn) {
    struct Case {
        std::optional<std::string> presence;
        std::optional<std::uint64_t> generation;
        std::string bytes;
    };
    const std::vector<Agent> rows{
        Agent{.id = 5, .group = 3, .epoch = 2, .name = "Ada", .state = Agent::State::blocked, .reason = "quota"}};
    const Case cases[] = {
        {std::nullopt, std::nullopt,
         R"({"version":2,"at":1700000000,"generation":null,"connection":"needs-sign-in","agents":[]})"},
        {std::nullopt, 4, R"({"version":2,"at":1700000000,"generation":4,"connection":"needs-sign-in","agents":[]})"},
        {"connected", std::nullopt,
         R"({"version":2,"at":1700000000,"generation":null,"connection":"connected","agents":[]})"},
        {"connected", 4,
         R"({"version":2,"at":1700000000,"generation":4,"connection":"connected","agents":[{"id":5,"group":3,"epoch":2,"name":"Ada","state":"blocked","reason":"quota"}]})"},
        {"reconnecting", 4,
         R"({"version":2,"at":1700000000,"generation":4,"connection":"reconnecting","agents":[{"id":5,"group":3,"epoch":2,"name":"Ada","state":"blocked","reason":"quota"}]})"},
        {"offline", 4,
         R"({"version":2,"at":1700000000,"generation":4,"connection":"reconnecting","agents":[{"id":5,"group":3,"epoch":2,"name":"Ada","state":"blocked","reason":"quota"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(report(1'700'000'000, c.presence, c.generation, rows).dump(), c.bytes);
    }
}

TEST(IndicatorReport, WritesBothFilesWhole) {
    const support::TempDir folder{"corvane-indicator"};
    const auto status = report(1'700'000'000, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(write_report(folder.path(), status));
    EXPECT_EQ(support::read_file(folder / "headless-status-v2.json"),
              R"({"version":2,"at":1700000000,"generation":null,"connection":"needs-sign-in","agents":[]})");
    EXPECT_EQ(support::read_file(folder / "headless-status.json"),
              R"({"version":1,"at":1700000000,"generation":null,"connection":"needs-sign-in","agents":[]})");

    // A folder where the status file belongs fails the pass before the
    // legacy file is touched.
    const support::TempDir blocked{"corvane-indicator"};
    std::filesystem::create_directories(blocked / "headless-status-v2.json" / "inside");
    EXPECT_FALSE(write_report(blocked.path(), status));
    EXPECT_FALSE(std::filesystem::exists(blocked / "headless-status.json"));
}

TEST(IndicatorProject, TheBusiestLiveSessionGivesTheState) {
    const auto key = key_of(3, 5);
    struct Case {
        std::string_view name;
        std::vector<SessionSummary> sessions;
        std::string state;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"running beats waiting", {session_of(key, State::waiting, 1), session_of(key, State::running, 2)}, "working",
         {}},
        {"a pending permission", {session_of(key, State::waiting, 1, {}, 1), session_of(key, State::starting, 2)},
         "approval", {}},
        {"starting beats waiting", {session_of(key, State::waiting, 1), session_of(key, State::starting, 2)},
         "starting", {}},
        {"waiting alone", {session_of(key, State::waiting, 1)}, "ready", {}},
        {"only exited: the supervisor's word", {session_of(key, State::exited, 1)}, "stopped", "quota"},
        {"another epoch's session", {session_of(key_of(3, 5, 1), State::running, 1)}, "stopped", "quota"},
        {"another person's session", {session_of(key_of(3, 5, 2, 8), State::running, 1)}, "stopped", "quota"},
        {"another group's session", {session_of(key_of(4, 5), State::running, 1)}, "stopped", "quota"},
    };
    const Names names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = project(key, Agent::State::stopped, "quota", c.sessions, names);
        EXPECT_EQ(agent_words.to_word(row.state), c.state);
        EXPECT_EQ(row.reason, c.reason);
        EXPECT_EQ(std::tie(row.id, row.group, row.epoch), std::tuple(5u, 3u, 2u));
    }
}

TEST(IndicatorProject, TheNameIsThePlatformsThenTheLatestSessionsLabel) {
    const auto key = key_of(3, 5);
    struct Case {
        std::string_view name;
        std::optional<std::string> noted;
        std::vector<SessionSummary> sessions;
        std::string shown;
    };
    const Case cases[] = {
        {"the platform's name", "Ada", {session_of(key, State::running, 9, "Label")}, "Ada"},
        {"a blank name is not noted", "   ",
         {session_of(key, State::exited, 1, "Old"), session_of(key, State::exited, 9, "New\tone")}, "Newone"},
        {"the later one on a tie", {},
         {session_of(key, State::exited, 9, "First"), session_of(key, State::waiting, 9, "Second")}, "Second"},
        {"the latest has no label", {}, {session_of(key, State::exited, 1, "Old"), session_of(key, State::exited, 9)},
         "Agent 5"},
        {"no session", {}, {}, "Agent 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Names names;
        if (c.noted) names.note(key, *c.noted);
        names.note(key_of(3, 5, 2, 8), "Someone else's");
        EXPECT_EQ(project(key, Agent::State::stopped, std::nullopt, c.sessions, names).name, c.shown);
    }
}

TEST(IndicatorNames, CleanNameKeepsEightyCharactersThatAreNotControls) {
    struct Case {
        std::string text;
        std::string name;
    };
    const std::string hundred = std::string(40, 'a') + "\t" + std::string(59, 'b');
    const Case cases[] = {
        {hundred, std::string(40, 'a') + std::string(40, 'b')},
        {"  Ada  ", "  Ada  "},
        {"   ", "Agent 7"},
        {"", "Agent 7"},
        {"\x01\x1f\x7f", "Agent 7"},
        {"\xc2\xa0\xe3\x80\x80", "Agent 7"},
        {"A\xc2\x85" "B\xc2\x9f" "C", "ABC"},
        {std::string{"N\0ul", 4}, "Nul"},
        {std::string(79, 'x') + "\xc3\xa9\xc3\xa9", std::string(79, 'x') + "\xc3\xa9"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clean_name(c.text, 7), c.name);
    }
}

TEST(IndicatorNames, KeepTheNewestTwoThousandAgents) {
    Names names;
    for (std::uint64_t agent = 1; agent <= most_names; ++agent) names.note(key_of(1, agent), "Agent name");
    // A rename keeps its place among the oldest.
    names.note(key_of(1, 1), "Renamed");
    EXPECT_EQ(names.find(key_of(1, 1)), "Renamed");
    names.note(key_of(1, most_names + 1), "Newest");
    EXPECT_EQ(names.find(key_of(1, 1)), std::nullopt);
    EXPECT_EQ(names.find(key_of(1, 2)), "Agent name");
    EXPECT_EQ(names.find(key_of(1, most_names + 1)), "Newest");
    EXPECT_EQ(names.find(key_of(1, 2, 3)), std::nullopt);
}

agents::journal::IndexEntry entry_of(std::string sid, Json anchor, std::optional<BindingKey> key,
                                     std::uint64_t started) {
    agents::journal::IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = "codex";
    entry.anchor = std::move(anchor);
    entry.state = agents::session::State::exited;
    entry.started = started;
    if (key) entry.agent_provenance = agents::session::to_json(provenance_of(*key));
    return entry;
}

TEST(IndicatorHistory, AddsEachOwnedAgentsLatestRecordedSession) {
    const auto owned = key_of(3, 5);
    const Json anchor{{"kind", "agent"}, {"group", 3}, {"agent", 5}};
    agents::journal::Index index;
    index.sessions.push_back(entry_of("live", anchor, owned, 50));
    index.sessions.push_back(entry_of("older", anchor, owned, 10));
    index.sessions.push_back(entry_of("latest", anchor, owned, 20));
    index.sessions.push_back(entry_of("as-late", anchor, owned, 20));
    index.sessions.push_back(entry_of("standby", anchor, owned, 30));
    index.sessions.back().set_extra("refresh_standby", true);
    index.sessions.push_back(entry_of("no-provenance", anchor, std::nullopt, 30));
    index.sessions.push_back(entry_of("discuss", Json{{"kind", "discuss"}, {"group", 3}}, owned, 30));
    index.sessions.push_back(entry_of("negative", Json{{"kind", "agent"}, {"group", 3}, {"agent", -5}}, owned, 30));
    index.sessions.push_back(entry_of("other-epoch", anchor, key_of(3, 5, 1), 30));
    index.sessions.push_back(
        entry_of("not-owned", Json{{"kind", "agent"}, {"group", 3}, {"agent", 6}}, key_of(3, 6), 30));
    std::vector<SessionSummary> live{session_of(owned, State::running, 50)};
    live[0].sid = "live";

    const auto history = menu_history(index, live, {key_of(3, 6, 4), owned});
    std::vector<std::string> sids;
    for (const auto& summary : history) sids.push_back(summary.sid);
    EXPECT_EQ(sids, (std::vector<std::string>{"latest", "live"}));
    EXPECT_EQ(history[0].state, State::exited);
}

TEST(IndicatorTarget, MatchesTheMenusAgentUnderTheSameSignIn) {
    const std::vector<BindingKey> roster{key_of(3, 5, 2, 7), key_of(3, 5, 2, 8), key_of(3, 6, 1)};
    struct Case {
        std::string_view name;
        std::uint64_t generation, group, agent, epoch;
        std::expected<BindingKey, std::string> found;
    };
    const Case cases[] = {
        {"the first key of the agent", 4, 3, 5, 2, roster[0]},
        {"an earlier sign-in", 3, 3, 5, 2, std::unexpected(std::string{sign_in_changed_text})},
        {"another ownership epoch", 4, 3, 5, 1, std::unexpected(std::string{not_assigned_text})},
        {"another group", 4, 4, 5, 2, std::unexpected(std::string{not_assigned_text})},
        {"another agent", 4, 3, 7, 2, std::unexpected(std::string{not_assigned_text})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target(4, c.generation, c.group, c.agent, c.epoch, roster), c.found);
    }
}

}  // namespace
}  // namespace corvane::headless::indicator
