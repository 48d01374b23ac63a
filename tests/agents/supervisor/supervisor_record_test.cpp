// The supervisor record's refusals, releases, start checks and the startup
// choice, on a plain record.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/records/session.h"
#include "agents/supervisor/admission.h"
#include "agents/supervisor/startup/startup.h"
#include "agents/supervisor/policy_view.h"
#include "agents/supervisor/state.h"
#include "agents/capacity/usage/usage.h"
#include "support/log_capture.h"

namespace corvane::agents::supervisor {
namespace {

using namespace std::chrono_literals;

const Instant record_t0 = Instant{} + 100h;

TEST(Reasons, StopFactsAndAdmissionWords) {
    EXPECT_EQ((StopReason{.kind = StopKind::context, .value = 84}).fact(),
              (session::StopFact{.reason = "context", .value = 84}));
    EXPECT_EQ((StopReason{.kind = StopKind::idle, .value = 30}).fact(), (session::StopFact{.reason = "idle", .value = 30}));
    EXPECT_EQ((StopReason{.kind = StopKind::quit, .value = 5}).fact(), (session::StopFact{.reason = "quit", .value = {}}));
    EXPECT_EQ((StopReason{.kind = StopKind::app_update}).word(), "app_update");
    EXPECT_EQ(reason_of(usage::AdmissionReason::unreachable), Reason::lookup_failed);
    EXPECT_EQ(reason_of(usage::AdmissionReason::sleeping), Reason::stopped);
    EXPECT_EQ(parse_reason("keychain_locked"), Reason::keychain_locked);
    EXPECT_EQ(parse_reason("Folder"), std::nullopt);
    EXPECT_TRUE(refuses_parked(Reason::crashed));
    EXPECT_FALSE(refuses_parked(Reason::keychain_locked));
}

// Each reason's wire word and classes, and each stop's word.
TEST(Reasons, EachReasonsWordAndClasses) {
    struct Case {
        Reason reason;
        std::string_view word;
        bool candidate;
        Backoff backoff;
        bool soft;
    };
    using enum Backoff;
    const Case cases[] = {
        {Reason::signed_out, "signed_out", true, needs_you, false},
        {Reason::quota, "quota", true, generation, true},
        {Reason::paid_usage, "paid_usage", true, generation, true},
        {Reason::lookup_failed, "lookup_failed", false, short_wait, false},
        {Reason::owner_mismatch, "owner_mismatch", false, short_wait, false},
        {Reason::setup_incomplete, "setup_incomplete", false, needs_you, false},
        {Reason::provenance_unknown, "provenance_unknown", false, short_wait, false},
        {Reason::adapter, "adapter", true, needs_you, true},
        {Reason::engine_blocked, "engine_blocked", true, needs_you, false},
        {Reason::updating, "updating", false, other, true},
        {Reason::folder, "folder", false, needs_you, false},
        {Reason::binding, "binding", false, needs_you, true},
        {Reason::stopped, "stopped", false, other, false},
        {Reason::elsewhere, "elsewhere", false, short_wait, false},
        {Reason::crashed, "crashed", false, generation, false},
        {Reason::unknown, "unknown", false, short_wait, false},
        {Reason::resources, "resources", false, other, false},
        {Reason::resource_limit, "resource_limit", false, generation, false},
        {Reason::disk_full, "disk_full", false, other, false},
        {Reason::keychain_locked, "keychain_locked", true, short_wait, false},
        {Reason::permission_mode, "permission_mode", false, needs_you, false},
        {Reason::startup_pending, "startup_pending", false, other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(wire_word(c.reason), c.word);
        EXPECT_EQ(parse_reason(c.word), c.reason);
        EXPECT_EQ(is_candidate(c.reason), c.candidate);
        EXPECT_EQ(backoff_of(c.reason), c.backoff);
        EXPECT_EQ(is_soft(c.reason), c.soft);
    }
    const std::pair<StopKind, std::string_view> stops[] = {
        {StopKind::transferred, "transferred"}, {StopKind::context, "context"}, {StopKind::idle, "idle"},
        {StopKind::owner, "owner"},             {StopKind::sleeping, "sleeping"}, {StopKind::auth, "auth"},
        {StopKind::updating, "updating"},       {StopKind::retired, "retired"}, {StopKind::elsewhere, "elsewhere"},
        {StopKind::quit, "quit"},               {StopKind::restart, "restart"}, {StopKind::app_update, "app_update"},
        {StopKind::resources, "resources"},
    };
    for (const auto& [kind, word] : stops) EXPECT_EQ((StopReason{.kind = kind}).word(), word);
}

TEST(StartupChoice, ChoosesOnceWithinTheLimits) {
    auto choice = startup::Choice::initial(false);
    EXPECT_EQ(choice.check(7, false).error(), startup::not_chosen_text);
    EXPECT_EQ(choice.choose(1, std::vector<std::uint64_t>{3}).error(), startup::generation_text);
    EXPECT_EQ(choice.choose(0, std::vector<std::uint64_t>{3, 0}).error(), startup::invalid_text);
    EXPECT_EQ(choice.choose(0, std::vector<std::uint64_t>(1001, 4)).error(), startup::invalid_text);
    ASSERT_TRUE(choice.choose(0, std::vector<std::uint64_t>{5, 3, 5}));
    EXPECT_EQ(choice.snapshot().dump(), R"({"generation":0,"decided":true,"selected":[3,5]})");
    EXPECT_EQ(choice.choose(0, std::vector<std::uint64_t>{}).error(), startup::already_text);
    EXPECT_TRUE(choice.check(7, false));
    EXPECT_TRUE(choice.check(3, true));
    EXPECT_EQ(choice.check(7, true).error(), startup::kept_offline_text);
    choice.reset();
    EXPECT_EQ(choice.snapshot().dump(), R"({"generation":1,"decided":false,"selected":[]})");

    auto headless = startup::Choice::initial(true);
    headless.reset();
    EXPECT_EQ(headless.snapshot().dump(), R"({"generation":1,"decided":true,"selected":[]})");
    EXPECT_TRUE(startup::Choice::initial(false).choose(0, std::vector<std::uint64_t>(1000, 4)));
}

TEST(StartCheck, WorkersFollowTheirParentAndHeadlessHomesPass) {
    auto record = Supervisor::initial(false, 2);
    record.rows = {PolicyRow{.agent = 8, .worker = WorkerOfRow{.parent = 7, .index = 1}},
                   PolicyRow{.agent = 9, .worker = WorkerOfRow{.parent = 9, .index = 1}}};
    record.choice.chosen.emplace(std::set<Agent>{7});
    EXPECT_TRUE(record.check_start(8, true));
    EXPECT_EQ(record.check_start(9, true).error(), startup::kept_offline_text);
    record.choice.chosen.emplace();
    EXPECT_EQ(record.check_start(8, true).error(), startup::kept_offline_text);

    auto headless = Supervisor::initial(true, 2);
    headless.rows = {PolicyRow{.agent = 4, .home = true}};
    EXPECT_TRUE(headless.check_start(4, true));
    headless.stopped.insert(4);
    EXPECT_EQ(headless.check_start(4, true).error(), startup::kept_offline_text);
    EXPECT_TRUE(headless.check_start(4, false));
}

TEST(RefusalRecords, LogOncePerReasonAndRestartOnANewOne) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    auto record = Supervisor::initial(false, 2);
    record.blocks[7] = usage::AvailabilityBlock{.reason = usage::AdmissionReason::quota,
                                                .detail = "over\nthe\tlimit " + std::string(300, 'x')};
    record.record_refusal(7, Reason::quota, Naming{"codex", "default"}, record_t0);
    record.standing[7].count = 2;
    record.record_refusal(7, Reason::quota, Naming{"codex", "default"}, record_t0 + 5s);
    EXPECT_EQ(record.latches.at(7).at, record_t0 + 5s);
    EXPECT_EQ(record.standing.at(7).count, 2U);
    record.record_refusal(7, Reason::binding, std::nullopt, record_t0 + 6s);
    EXPECT_EQ(record.standing.at(7).count, 0U);
    std::vector<std::string> lines;
    for (auto& message : logs.take_messages())
        if (message.find("refused:") != std::string::npos) lines.push_back(std::move(message));
    ASSERT_EQ(lines.size(), 2U);
    const auto expected = "supervisor: start of agent 7 refused: quota on codex/default: over the limit " +
                          std::string(240 - 15, 'x');
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(expected + "x"), std::string::npos);
    EXPECT_NE(lines[1].find("refused: binding"), std::string::npos);
}

TEST(RefusalRecords, PageRefusalsAndCountedAttempts) {
    auto record = Supervisor::initial(false, 2);
    record.rows = {PolicyRow{.agent = 7, .group = 3, .ownership_epoch = 1}};
    EXPECT_FALSE(record.note_page_refusal(3, 7, 0, Reason::folder, std::nullopt, record_t0));
    EXPECT_TRUE(record.note_page_refusal(3, 7, 1, Reason::folder, std::nullopt, record_t0));
    EXPECT_TRUE(record.note_page_refusal(3, 7, 1, Reason::binding, std::nullopt, record_t0));
    EXPECT_EQ(record.page_refusals.at(7), Reason::binding);
    EXPECT_FALSE(record.noted.contains("page_refusal:7:folder"));

    // After a wake the attempt counts; without one the record starts clean.
    record.wakes[7] = Wake{.at = record_t0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(record.note_page_refusal(3, 7, 1, Reason::adapter, std::nullopt, record_t0));
        record.wakes[7] = Wake{.at = record_t0};
    }
    EXPECT_EQ(record.standing.at(7).count, 3U);
    EXPECT_FALSE(record.refusal_spent(7));
    ASSERT_TRUE(record.note_page_refusal(3, 7, 1, Reason::adapter, std::nullopt, record_t0));
    EXPECT_TRUE(record.refusal_spent(7));
    ASSERT_TRUE(record.note_page_refusal(3, 7, 1, Reason::adapter, std::nullopt, record_t0));
    EXPECT_EQ(record.standing.at(7).count, 0U);
}

TEST(Releases, FiltersAndSuspension) {
    auto record = Supervisor::initial(false, 2);
    record.rows = {PolicyRow{.agent = 7}, PolicyRow{.agent = 8, .worker = WorkerOfRow{.parent = 7, .index = 1}}};
    record.record_refusal(7, Reason::quota, std::nullopt, record_t0);
    record.record_refusal(8, Reason::binding, std::nullopt, record_t0);
    record.needs_you[8] = Reason::folder;
    EXPECT_EQ(record.release_with_workers(7), std::vector<Agent>{8});
    EXPECT_TRUE(record.latches.contains(7));
    EXPECT_EQ(record.needs_you.at(8), Reason::folder);
    EXPECT_FALSE(record.release_refusal(7, std::vector<Reason>{Reason::binding}));
    EXPECT_TRUE(record.standing.contains(7));

    record.release_latch(7, true, false);
    EXPECT_TRUE(record.latches.contains(7));
    EXPECT_FALSE(record.refusal_noted(7));
    record.record_refusal(7, Reason::quota, std::nullopt, record_t0);
    EXPECT_TRUE(record.refusal_noted(7));

    record.noted = {"refusal:7:quota", "refusal:70:quota"};
    record.forget_refusal_logs(7);
    EXPECT_EQ(record.noted, std::set<std::string>{"refusal:70:quota"});
}

TEST(PolicyView, RowsShowHoldsAndNextStart) {
    auto record = Supervisor::initial(false, 2);
    record.choice.chosen.emplace(std::set<Agent>{7});
    record.rows = {PolicyRow{.agent = 7, .group = 2, .policy = Policy::on_demand},
                   PolicyRow{.agent = 8, .group = 2, .policy = Policy::manual}};
    record.wakes[7] = Wake{.at = record_t0};
    record.blocks[7] = usage::AvailabilityBlock{.reason = usage::AdmissionReason::quota, .retry_at = 1234};
    const auto at_89 = policy_payload(record, {}, record_t0 + 89s);
    EXPECT_EQ(at_89.dump(),
              R"({"agents":[{"agent":7,"group":2,"session_policy":"on_demand","idle_minutes":30,)"
              R"("allow_paid_usage":false,"retry_at":1234,"home":false,"stopped":false,"needs_you":null,)"
              R"("refusal":null,"refusal_detail":null,"next_start":"starting","capacity":null},)"
              R"({"agent":8,"group":2,"session_policy":null,"idle_minutes":30,"allow_paid_usage":false,)"
              R"("retry_at":null,"home":false,"stopped":true,"needs_you":null,"refusal":null,)"
              R"("refusal_detail":null,"next_start":null,"capacity":null}]})");
    EXPECT_EQ(policy_payload(record, {}, record_t0 + 90s)["agents"][0]["next_start"], "waiting");
    EXPECT_EQ(policy_payload(Supervisor::initial(false, 2), {}, record_t0).dump(), R"({"agents":[]})");
}

}  // namespace
}  // namespace corvane::agents::supervisor
