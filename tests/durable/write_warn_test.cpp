/*
 * Checks how reports of failed saves are rationed: one line per file name in sixty seconds, and
 * one more when saving works again. Decisions are tested with made-up times on a local Limiter,
 * then the log lines, then the limiter shared by the process.
 */
#include "durable/write_warn.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::agents::write_warn {
namespace {

// Folders are dropped, so files of the same name share one note. A path without a usable last name
// falls back to "a file".
TEST(WriteWarn, KeyIsLastComponent) {
    struct Case {
        std::string path, key;
    };
    const Case cases[] = {
        {"/data/agents/repos.json", "repos.json"},
        {"repos.json", "repos.json"},
        {"agents/state/", "state"},
        {"", "a file"},
        {"/", "a file"},
        {"a/..", "a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(key_of(c.path), c.key);
    }
}

TEST(WriteWarn, LimitsFailuresPerKeyOverSixtySeconds) {
    struct Step {
        std::string_view key;
        Outcome outcome;
        std::int64_t now;
        Decision expected;
    };
    constexpr auto fail = Outcome::failed;
    constexpr auto ok = Outcome::succeeded;
    // One limiter takes the steps in order, so each decision depends on those before it. A note
    // made at 1000 silences 1059, which is 59 s later, but not 1060. For b.json the note is from
    // 1059, so time 1000 lies before it.
    const Step steps[] = {
        {"a.json", ok, 1000, Decision::silent},           // nothing noted
        {"a.json", fail, 1000, Decision::report_failure},  // first failure
        {"a.json", fail, 1059, Decision::silent},          // within 60 s
        {"b.json", fail, 1059, Decision::report_failure},  // keys are separate
        {"a.json", fail, 1060, Decision::report_failure},  // 60 s after the note
        {"a.json", fail, 1100, Decision::silent},          // the silent one did not renew the note...
        {"a.json", fail, 1120, Decision::report_failure},  // ...so 60 s after 1060 reports
        {"a.json", ok, 1121, Decision::report_recovery},
        {"a.json", ok, 1122, Decision::silent},
        {"a.json", fail, 1123, Decision::report_failure},  // the success removed the note
        {"b.json", fail, 1000, Decision::report_failure},  // clock set back: a note from the future is stale
        {"b.json", fail, 1001, Decision::silent},
    };
    Limiter limiter;
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.key << " at " << step.now);
        EXPECT_EQ(limiter.decide(step.key, step.outcome, step.now), step.expected);
    }
}

TEST(WriteWarn, LogsReportedFailuresAndRecovery) {
    auto& capture = support::LogCapture::install();
    capture.clear();
    Limiter limiter;
    limiter.succeeded("/d/x.json", 10);
    limiter.failed("/d/x.json", "PermissionDenied", 10);
    limiter.failed("/other/x.json", "Other", 20);  // same name, same note
    limiter.failed("", "Other", 20);
    limiter.succeeded("/d/x.json", 30);
    limiter.succeeded("/d/x.json", 31);
    const auto lines = capture.take();
    // Six calls give three lines: the first success has no note to clear, the second failure falls
    // under the first one's note, and the last success finds the note gone.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (support::LoggedLine{log::Level::warn, "corvane::agents::write_warn",
                                              "agents: x.json could not be saved (PermissionDenied)"}));
    EXPECT_EQ(lines[1].message, "agents: a file could not be saved (Other)");
    EXPECT_EQ(lines[2].message, "agents: x.json is being saved again");
}

TEST(WriteWarn, ProcessLimiterIsShared) {
    auto& capture = support::LogCapture::install();
    capture.clear();
    // decide() only decides. The failure it reports here is not logged, so the recovery is the
    // only line in the end.
    EXPECT_EQ(decide("/a/shared.json", Outcome::failed), Decision::report_failure);
    failed("/b/shared.json", "Other");  // within 60 s of the note above
    succeeded("/c/shared.json");
    EXPECT_EQ(capture.take_messages(), std::vector<std::string>{"agents: shared.json is being saved again"});
}

}  // namespace
}  // namespace corvane::agents::write_warn
