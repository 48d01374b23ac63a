// Restart recovery's rules on plain values: which live session adopts,
// successors, receipts, what a refusal says, transfer delays and lineage.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/session/records/session.h"

namespace corvane::agents::recovery {
namespace {

using namespace std::chrono_literals;
using refresh_store::Input;
using refresh_store::Operation;
using session::AgentProvenance;
using session::SessionAnchor;

// Each case starts from a session that may adopt and changes at most one thing, so a failing row
// points at the single condition that broke. The baseline is running, has its own sid, and matches
// the interrupted session's agent and the source's epoch, origin and owner.
TEST(RecoveryAdoption, OnlyALiveSessionOfTheSameAgentAndIdentityAdopts) {
    session::SessionSummary interrupted;
    interrupted.sid = "old";
    interrupted.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = 5}};
    const AgentProvenance source{.ownership_epoch = 3, .origin = "https://p", .owner = 7};
    auto live = interrupted;
    live.sid = "new";
    live.state = session::State::running;
    // Only the live copy carries provenance. The interrupted summary has none here, because the
    // identity to match is handed to adoptable separately as source.
    live.agent_provenance = source;
    struct Case {
        std::string_view name;
        std::function<void(session::SessionSummary&)> change;
        bool draining;
        bool adopts;
    };
    const Case cases[] = {
        {"same agent and identity", [](auto&) {}, false, true},
        {"draining", [](auto&) {}, true, false},
        {"exited", [](auto& s) { s.state = session::State::exited; }, false, false},
        {"the source itself", [](auto& s) { s.sid = "old"; }, false, false},
        {"another epoch", [](auto& s) { s.agent_provenance->ownership_epoch = 4; }, false, false},
        {"another agent", [](auto& s) { s.anchor.kind = SessionAnchor::Agent{.group = 4, .agent = 6}; }, false, false},
        {"no provenance", [](auto& s) { s.agent_provenance.reset(); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one row's change, such as the reset provenance, from
        // leaking into the next.
        auto candidate = live;
        c.change(candidate);
        EXPECT_EQ(adoptable(candidate, c.draining, interrupted, source), c.adopts);
    }
}

TEST(RecoverySuccessors, HeirFollowsFinishedRefreshesAndStopsAtALoop) {
    auto op = [](std::string from, std::string to, std::string phase) {
        Operation out;
        out.source_sid = std::move(from);
        out.target_sid = std::move(to);
        out.phase = refresh_store::phase_of(phase);
        return out;
    };
    // From "a" the chain runs a to b to c and stops there, since the move to "d" is still
    // preparing. "a" also has a later finished move to "z", and the earlier one wins. "x" and "y"
    // point at each other, so following them would never end.
    Successors successors{{op("a", "b", "complete"), op("b", "c", "promoted"), op("c", "d", "preparing"),
                           op("a", "z", "complete"), op("x", "y", "complete"), op("y", "x", "complete")}};
    EXPECT_EQ(successors.heir("a"), "c");
    EXPECT_EQ(successors.heir("b"), "c");
    // A sid that no operation moved on from is its own heir, and a sid caught in a loop likewise
    // gets itself back.
    EXPECT_EQ(successors.heir("d"), "d");
    EXPECT_EQ(successors.heir("x"), "x");
    EXPECT_EQ(successors.heir("y"), "y");
}

TEST(RecoveryStanding, ReceiptsStandOpenCompletedOrEnded) {
    // Gives an empty string when the standing is not Ended, so a wrong alternative shows up as a
    // text mismatch instead of a bad variant access.
    const auto ended = [](const Standing& s) {
        const auto* e = std::get_if<Ended>(&s);
        return e != nullptr ? e->sentence : std::string{};
    };
    for (const auto* word : {"joined", "steered", "answered"})
        EXPECT_TRUE(std::holds_alternative<AlreadyCompleted>(standing({.state = *recovery_wire::receipt_words.from_word(word)}))) << word;
    EXPECT_EQ(ended(standing({.state = recovery_wire::Receipt::State::withdrawn})), "Corvane ended the saved request (withdrawn); it is never sent here.");
    // The state alone does not end this one: the interruption facts saying the request was
    // dispatched do, and the sentence names that evidence in place of the state word.
    EXPECT_EQ(ended(standing({.state = recovery_wire::Receipt::State::delivered, .interruption = {{"dispatch", "dispatched"}}})),
              "Corvane holds dispatch evidence for the saved request; it is never sent here.");
    EXPECT_TRUE(std::holds_alternative<Open>(standing({.state = recovery_wire::Receipt::State::running})));
}

// What a refusal says of the request, as every path that asks the platform
// about a saved input reads it: only the platform's own refusals end it,
// an answer that says nothing of it counts toward the tenth, and an answer
// the platform could not give counts nothing.
TEST(RecoveryRefusal, OnlyThePlatformsRefusalsEndTheRequest) {
    struct Case {
        std::string_view name;
        recovery_wire::Error error;
        // How many answers were already counted before this one. The tenth is therefore reached
        // with 9 here: 9 + 1 = 10 gives exhausted, while 8 + 1 = 9 is still only counted.
        std::uint32_t counted;
        Refusal refusal;
    };
    // The status decides before the count does. A 410 with nine counted is ended and not
    // exhausted, and a 401 with nine counted still waits, because an answer that counts nothing
    // can't use up the last attempt. A count already at 10 stays exhausted.
    const Case cases[] = {
        {"400", {.kind = 0, .status = 400}, 0, Refusal::ended},
        {"403", {.kind = 0, .status = 403}, 0, Refusal::ended},
        {"409", {.kind = 0, .status = 409}, 0, Refusal::ended},
        {"410", {.kind = 0, .status = 410}, 0, Refusal::ended},
        {"410 at the ninth still ends", {.kind = 0, .status = 410}, 9, Refusal::ended},
        {"404 says nothing of the request", {.kind = 0, .status = 404}, 0, Refusal::counted},
        {"404 at the eighth", {.kind = 0, .status = 404}, 8, Refusal::counted},
        {"404 at the ninth is the tenth answer", {.kind = 0, .status = 404}, 9, Refusal::exhausted},
        {"402", {.kind = 0, .status = 402}, 3, Refusal::counted},
        {"a reply that is no receipt", {.kind = 1, .status = 0}, 0, Refusal::counted},
        {"no receipt at the ceiling", {.kind = 1, .status = 0}, 10, Refusal::exhausted},
        {"a question refused before it was sent", {.kind = 4, .status = 0}, 0, Refusal::counted},
        {"401 after the refresh", {.kind = 0, .status = 401}, 9, Refusal::waits},
        // 408, 503 and an answer lost reach here as not reached.
        {"not reached", {.kind = 2, .status = 0}, 0, Refusal::waits},
        {"not reached at the ninth", {.kind = 2, .status = 0}, 9, Refusal::waits},
        {"signed in as another", {.kind = 3, .status = 0}, 9, Refusal::unowned},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_of(c.error, c.counted), c.refusal) << c.name;
}

// The first three refusals wait 5 seconds each, then the delay climbs through 15 and 30 to a
// ceiling of 60. The largest 32-bit count has to land on that ceiling too, so the delay can't come
// from arithmetic that wraps.
TEST(RecoveryTransfer, RetryDelaysGrowWithCountedRefusals) {
    const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {{1, 5s},  {2, 5s},  {3, 5s},  {4, 15s},
                                                                     {5, 30s}, {6, 60s}, {9, 60s}, {UINT32_MAX, 60s}};
    for (const auto& [count, delay] : cases) EXPECT_EQ(transfer_delay(count), delay) << count;
}

TEST(RecoveryTransfer, LineageFollowsRefreshesOfTheSameAgentAndSource) {
    Input in;
    in.source = {.ownership_epoch = 3, .origin = "https://p", .owner = 7};
    const recovery_wire::Identity identity{.group = 4, .agent = 5, .ownership_epoch = 3};
    // Operations built here match the input's source and the identity's group and agent, so each
    // variation below differs from a followed refresh in one respect.
    auto op = [&](std::string from, std::string to, std::string phase) {
        Operation out;
        out.source_sid = std::move(from);
        out.target_sid = std::move(to);
        out.phase = refresh_store::phase_of(phase);
        out.source = in.source;
        out.group = 4;
        out.agent = 5;
        return out;
    };
    auto recovery = op("a", "r", "complete");
    recovery.recovery = true;
    auto other_agent = op("a", "o", "complete");
    other_agent.agent = 6;
    auto other_epoch = op("a", "o", "complete");
    other_epoch.source.ownership_epoch = 2;
    // The three operations that must be skipped come first: a recovery, another agent's and
    // another epoch's, all leaving "a". If one were followed, "r" or "o" would appear in the
    // result. The walk then takes a to b (promoted counts as finished) and b to c, does not add
    // "a" a second time, and ignores the move to "x" that is still preparing.
    const std::vector<Operation> ops{recovery,           other_agent,         other_epoch, op("a", "b", "promoted"),
                                     op("b", "c", "complete"), op("c", "a", "complete"), op("c", "x", "preparing")};
    EXPECT_EQ(successor_lineage(ops, in, identity, "a"), (Lineage{"a", "b", "c"}));
}

}  // namespace
}  // namespace corvane::agents::recovery
