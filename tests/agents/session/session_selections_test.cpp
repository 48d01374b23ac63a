// The session selection rules over real session objects in registries, and
// over summary lists.

#include <gtest/gtest.h>

#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "support/recording_sink.h"

namespace corvane::agents::session {
namespace {

// The owner most rows share: epoch 3, one origin and user 9. The tests change one of the three at
// a time to see which of them a rule looks at.
const AgentProvenance mine{3, "https://api.example", 9};

// Rows belong to `mine` unless told otherwise, items and personas included. Pass `std::nullopt`
// for a session without an owner.
SessionSummary row(std::string sid, SessionAnchor anchor, State state, std::optional<AgentProvenance> provenance = mine) {
    SessionSummary s;
    s.sid = std::move(sid);
    s.engine = "codex";
    s.profile = "default";
    s.cwd = "/w";
    s.anchor = std::move(anchor);
    s.state = state;
    s.agent_provenance = std::move(provenance);
    return s;
}

SessionAnchor agent(std::uint64_t group, std::uint64_t number) { return {SessionAnchor::Agent{group, number}}; }
SessionAnchor item() { return {SessionAnchor::Item{1, 1}}; }
SessionAnchor persona(std::string name) { return {SessionAnchor::Persona{1, std::move(name)}}; }

// Keeps the order of the sessions, so comparing these lists also checks the order in which a rule
// returns them.
std::vector<std::string> sids(const std::vector<Shared>& sessions) {
    std::vector<std::string> out;
    for (const auto& session : sessions) out.push_back(session->sid);
    return out;
}
std::vector<std::string> sids(const std::vector<SessionSummary>& summaries) {
    std::vector<std::string> out;
    for (const auto& summary : summaries) out.push_back(summary.sid);
    return out;
}

class SelectionsTest : public ::testing::Test {
protected:
    // The sid is the registry's key, so adding the same one twice would replace the first. The
    // returned pointer is the very object stored, which lets a test change the session after
    // adding it.
    Shared add(Registry& registry, SessionSummary summary) {
        auto live = support::live_session(summary);
        registry.with([&](auto& map) { map[summary.sid] = live; });
        return live;
    }
    // Covers the five states among the live sessions, and one running and one failed session among
    // the staged. The letters in front make the sids sort in the order they are added, which is
    // the order the tests expect within each registry.
    void fill() {
        add(live_, row("a-item", item(), State::running));
        add(live_, row("b-persona", persona("helper"), State::waiting));
        add(live_, row("c-agent", agent(1, 7), State::starting));
        add(live_, row("d-agent-exited", agent(1, 7), State::exited));
        add(live_, row("e-item-failed", item(), State::failed));
        add(staged_, row("f-successor", item(), State::running));
        add(staged_, row("g-successor-failed", agent(1, 7), State::failed));
    }

    Registry live_;
    Registry staged_;
};

TEST_F(SelectionsTest, QuitAndSignOutCloseLiveThenStagedSessionsNotFinal) {
    EXPECT_TRUE(to_close_at_quit(live_, staged_).empty());
    EXPECT_TRUE(to_close_at_sign_out(live_, staged_).empty());
    fill();
    const auto quitting = to_close_at_quit(live_, staged_);
    // The exited and failed sessions are left out of both registries, and the staged one follows
    // the live ones although they are looked up separately.
    EXPECT_EQ(sids(quitting), (std::vector<std::string>{"a-item", "b-persona", "c-agent", "f-successor"}));
    EXPECT_EQ(sids(to_close_at_sign_out(live_, staged_)), sids(quitting));

    // One fails after it was selected: its report keeps "failed".
    quitting[1]->inner.with([](Inner& in) { in.state = State::failed; });
    // Nothing has closed these sessions, yet the running ones are reported as exited: the report
    // states the outcome of quitting, not the present state. Only the failure at index 1 is kept
    // as it is.
    const auto reports = quit_reports(quitting);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].state, State::exited);
    EXPECT_EQ(reports[1].state, State::failed);
    EXPECT_EQ(reports[3].state, State::exited);
}

TEST(Selections, PagesSeeOwnedAnchorsOnlyForTheirOwner) {
    // Items and ordinary personas are visible to everyone, even with nobody signed in. Agent
    // anchors and the `my-agent` persona need a provenance whose origin and owner both match the
    // person. The epoch plays no part, so user 9 sees rows of epoch 3 and of epoch 0, and
    // `my-agent-unowned` is shown in none of the cases.
    const std::vector<SessionSummary> list = {
        row("item", item(), State::running, std::nullopt),
        row("agent-mine", agent(1, 7), State::running),
        row("agent-other-user", agent(1, 7), State::running, AgentProvenance{3, "https://api.example", 8}),
        row("agent-other-origin", agent(1, 7), State::running, AgentProvenance{3, "https://other.example", 9}),
        row("my-agent-mine", persona("my-agent"), State::running, AgentProvenance{0, "https://api.example", 9}),
        row("my-agent-unowned", persona("my-agent"), State::running, std::nullopt),
        row("helper-persona", persona("helper"), State::running, std::nullopt),
    };
    struct Case {
        std::optional<Person> signed_in;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {std::nullopt, {"item", "helper-persona"}},
        {Person{"https://api.example", 9}, {"item", "agent-mine", "my-agent-mine", "helper-persona"}},
        {Person{"https://api.example", 8}, {"item", "agent-other-user", "helper-persona"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signed_in ? c.signed_in->user : 0);
        // keep_visible() removes rows in place, so each case has to start from its own copy.
        auto shown = list;
        keep_visible(shown, c.signed_in);
        EXPECT_EQ(sids(shown), c.kept);
    }
}

TEST(Selections, LostSessionsWaitForTheirReplyOrRefresh) {
    // Either predicate is enough to hold a session back: the first one names `c`, the second one
    // `a`. Both resulting lists keep the input's order, so `a` comes before `c`.
    const auto split = split_lost({row("a", item(), State::failed), row("b", item(), State::failed),
                                   row("c", item(), State::failed), row("d", item(), State::failed)},
                                  [](const std::string& sid) { return sid == "c"; },
                                  [](const std::string& sid) { return sid == "a"; });
    EXPECT_EQ(sids(split.held), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(sids(split.reportable), (std::vector<std::string>{"b", "d"}));
}

TEST(Selections, IndicatorPicksNewestAndMostActiveSessionOfItsAgent) {
    const auto at = [](SessionSummary s, std::uint64_t started, std::uint64_t permissions = 0) {
        s.started = started;
        s.pending_permissions = permissions;
        return s;
    };
    const AgentKey key{1, 7};
    // The rows of another epoch and another group start at 99, later than all the others, so they
    // would win if the filter let them through. Unlike visibility, the indicator does compare the
    // epoch.
    std::vector<SessionSummary> list = {
        at(row("old-waiting", agent(1, 7), State::waiting), 10),
        at(row("asking", agent(1, 7), State::waiting), 20, 1),
        at(row("other-epoch", agent(1, 7), State::running, AgentProvenance{4, mine.origin, mine.owner}), 99),
        at(row("other-group", agent(2, 7), State::running), 99),
        at(row("ended-newest", agent(1, 7), State::exited), 30),
        at(row("tied-newest", agent(1, 7), State::starting), 30),
    };
    EXPECT_EQ(indicator_newest(list, key, mine)->sid, "tied-newest");
    // The pending permission puts `asking`, started at 20, ahead of the newer `tied-newest`,
    // started at 30. Activity counts before the start time here.
    EXPECT_EQ(indicator_shown(list, key, mine)->sid, "asking");
    list.push_back(at(row("running-1", agent(1, 7), State::running), 1));
    list.push_back(at(row("running-2", agent(1, 7), State::running), 2));
    // A running session in turn goes ahead of the asking one. Between the two running sessions the
    // later start of `running-2` does not win.
    EXPECT_EQ(indicator_shown(list, key, mine)->sid, "running-1");
    // A failed session alone gives nothing to show, so callers must expect an empty result.
    EXPECT_FALSE(indicator_shown({at(row("x", agent(1, 7), State::failed), 1)}, key, mine));
    EXPECT_FALSE(indicator_newest(list, {9, 9}, mine));
}

TEST_F(SelectionsTest, InventoryMatchesIdsCutTo64Characters) {
    // The registered sid has 70 characters. It is cut to 64 for the comparison, so an id of 64
    // times `x` finds it.
    const std::string long_sid(70, 'x');
    add(live_, row(long_sid, item(), State::running));
    add(staged_, row("staged", item(), State::running));
    add(live_, row("plain", item(), State::exited));
    // The answer follows the registries and not the request: live before staged, and `plain`
    // before the `x` sid although it was added later. The exited `plain` is found too, so ended
    // sessions are part of the inventory.
    EXPECT_EQ(sids(asked(live_, staged_, {std::string(64, 'x'), "staged", "plain"})),
              (std::vector<std::string>{"plain", long_sid, "staged"}));
    // The asked id is not cut, so the full 70 characters match nothing.
    EXPECT_TRUE(asked(live_, staged_, {long_sid}).empty());

    // Only rows for which the lookup gives a value are kept, each paired with that value. The long
    // sid gets none and drops out.
    const auto rows = claimed(summaries_of(live_), [](const std::string& sid) -> std::optional<int> {
        if (sid == "plain") return 5;
        return std::nullopt;
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first.sid, "plain");
    EXPECT_EQ(rows[0].second, 5);
}

TEST_F(SelectionsTest, StopRowsAndHeadlessActionsPickTheAgentsOwnSessions) {
    // Each row after the first differs from it in one respect: group, state, epoch, owner, agent
    // number or a missing provenance. A wrongly closed sid therefore names the check that failed.
    const std::vector<Shared> sessions = {
        add(live_, row("s1", agent(1, 7), State::running)),
        add(live_, row("s2", agent(2, 7), State::waiting)),
        add(live_, row("s3", agent(1, 7), State::exited)),
        add(live_, row("s4", agent(1, 7), State::running, AgentProvenance{4, mine.origin, mine.owner})),
        add(live_, row("s5", agent(1, 7), State::running, AgentProvenance{3, mine.origin, 8})),
        add(live_, row("s6", agent(1, 8), State::running)),
        add(live_, row("s7", agent(1, 7), State::running, std::nullopt)),
    };
    const Person me{mine.origin, mine.owner};
    struct Case {
        StopRow stop;
        std::vector<std::string> closed;
    };
    // A stop row carries an agent number and an epoch but no group, so `s1` and `s2` from
    // different groups are both closed. Its sid narrows the choice only for "restart": the same
    // `s2` under "idle" still closes both. With epoch 4 the choice moves to `s4`.
    const Case cases[] = {
        {{7, 3, "idle", std::nullopt}, {"s1", "s2"}},
        {{7, 3, "restart", std::nullopt}, {"s1", "s2"}},
        {{7, 3, "restart", "s2"}, {"s2"}},
        {{7, 3, "idle", "s2"}, {"s1", "s2"}},
        {{7, 4, "owner", std::nullopt}, {"s4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop.reason + " " + c.stop.sid.value_or("-"));
        EXPECT_EQ(sids(stop_row_sessions(sessions, me, c.stop)), c.closed);
    }
    // Here the key includes the group, so `s2` of group 2 is no longer among the results.
    EXPECT_EQ(sids(agent_sessions(live_, {1, 7}, mine)), (std::vector<std::string>{"s1"}));
    // The anchors come in the order of the sessions, so index 1 is the anchor of `s2`.
    EXPECT_EQ(anchors_of(sessions).at(1), agent(2, 7));
}

TEST_F(SelectionsTest, LiveAdaptersAreTheGroupsOfSessionsNotFinal) {
    // A real process is needed, because the result is compared with an actual process id.
    process::Command command{.program = "sleep", .args = {"30"}};
    auto child = process::platform::spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto running = add(live_, row("running", item(), State::running));
    auto ended = add(live_, row("ended", item(), State::exited));
    auto unopened = add(live_, row("unopened", item(), State::starting));
    // Both sessions get the same process tree, so only the state can keep the ended one out. The
    // unopened session is live but has no tree, and it must add no id.
    for (const auto& session : {running, ended})
        session->tree.with([&](auto& slot) { slot = child->tree(); });
    EXPECT_EQ(live_adapters({running, ended, unopened}), (std::vector<pid_t>{child->id()}));
}

TEST(Selections, RunnerDetailRowsBySessionIdLaterDuplicatesWin) {
    auto first = row("s1", agent(1, 7), State::running);
    auto again = row("s1", agent(1, 8), State::running);
    again.profile = "second";
    // `s1` appears twice and the later row replaces the whole entry, giving both the profile
    // "second" and the agent number 8. An item has no agent number, so `s0` has an empty second
    // half.
    const auto rows = runner_detail({row("s0", item(), State::running), first, again},
                                    [](const SessionSummary& summary) { return summary.profile; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at("s0"), (std::pair<std::string, std::optional<std::uint64_t>>{"default", std::nullopt}));
    EXPECT_EQ(rows.at("s1"), (std::pair<std::string, std::optional<std::uint64_t>>{"second", 8}));
}

TEST(Selections, EnergyLocalSourceIsTheAgentsLiveSession) {
    auto started = row("s1", agent(1, 7), State::running);
    started.started = 50;
    // Only `s1` is left: `s2` has ended, `s3` belongs to agent 8 and `s4` has no provenance.
    const auto local = local_sessions({started, row("s2", agent(1, 7), State::exited),
                                       row("s3", agent(1, 8), State::running),
                                       row("s4", agent(1, 7), State::running, std::nullopt)},
                                      7, mine);
    EXPECT_EQ(sids(local), (std::vector<std::string>{"s1"}));
    struct Case {
        std::optional<CheckedSession> checked;
        bool local;
    };
    // The members given must all match. An absent start time is not compared, so both no value and
    // 50 fit the session started at 50, while 51 does not. Without a checked session the answer is
    // false.
    const Case cases[] = {
        {CheckedSession{"s1", 1, "codex", "default", std::nullopt}, true},
        {CheckedSession{"s1", 1, "codex", "default", 50}, true},
        {CheckedSession{"s1", 1, "codex", "default", 51}, false},
        {CheckedSession{"s1", 2, "codex", "default", std::nullopt}, false},
        {CheckedSession{"s1", 1, "gemini", "default", std::nullopt}, false},
        {CheckedSession{"s1", 1, "codex", "acct-2", std::nullopt}, false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_session(local, c.checked), c.local);
}

TEST_F(SelectionsTest, FirstMatchLookups) {
    fill();
    const auto all = to_close_at_quit(live_, staged_);
    EXPECT_EQ(lane_session(all, "c-agent")->sid, "c-agent");
    // The sid must match in full; a prefix finds nothing and gives a null pointer.
    EXPECT_EQ(lane_session(all, "c-agen"), nullptr);
    // Ended sessions are not in `all`, so this one is fetched from the registry. lane_session()
    // returns it whatever its state, while live_lane_session() passes it over.
    std::vector<Shared> with_ended = {live_.with([](auto& map) { return map.at("d-agent-exited"); })};
    EXPECT_EQ(lane_session(with_ended, "d-agent-exited")->sid, "d-agent-exited");
    EXPECT_EQ(live_lane_session(with_ended, "d-agent-exited"), nullptr);

    EXPECT_EQ(staged_session(staged_, "f-successor")->sid, "f-successor");
    EXPECT_EQ(staged_session(staged_, "a-item"), nullptr);
    const auto pass = refresh_pass(live_, staged_);
    // The live part of the pass holds all five sessions, ended ones included, but the staged part
    // leaves out the failed successor.
    EXPECT_EQ(pass.live.size(), 5u);
    EXPECT_EQ(pass.staged, (std::vector<std::string>{"f-successor"}));

    // Draining is set on the session itself and not in its summary, which is why the predicate
    // below gets it as a separate argument.
    live_.with([](auto& map) { map.at("b-persona")->inner.with([](Inner& in) { in.draining = true; }); });
    // The item is turned down for its anchor and `b-persona` for draining. `c-agent` is the first
    // that fits, since a starting session already counts as live.
    const auto adopter = adopting_session(live_, [](const SessionSummary& summary, bool draining) {
        return is_live(summary.state) && !draining && summary.anchor != item();
    });
    ASSERT_NE(adopter, nullptr);
    EXPECT_EQ(adopter->sid, "c-agent");
}

}  // namespace
}  // namespace corvane::agents::session
