// Whole one-shot runs of a fake Gemini tool that records what it got:
// answers, failure words, the plan pause, and refusals before starting.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/gemini_use/gemini_use.h"
#include "agents/connection/oneshot/job.h"
#include "agents/connection/oneshot/run.h"
#include "oneshot_test_support.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::oneshot {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::job;
using testing::schema;
using testing::word_of;

// out.jsonl, writes err.txt to standard error and exits with the code in
// "code" (0 when absent).
class OneshotRun : public ::testing::Test {
protected:
    OneshotRun() {
        // fmt::format puts the folder in place of {}, so the script can hold no other braces. The
        // path lands unquoted in d=, so it must not contain blanks. Each file is optional: a test
        // writes just those it needs, and without "code" the tool exits with 0.
        support::write_script(tool_, fmt::format(R"sh(d={}
printf '%s\n' "$@" > "$d/argv.txt"
cat > "$d/stdin.txt"
[ -f "$d/out.jsonl" ] && cat "$d/out.jsonl"
[ -f "$d/err.txt" ] && cat "$d/err.txt" >&2
[ -f "$d/sleep" ] && sleep "$(cat "$d/sleep")"
exit "$(cat "$d/code" 2>/dev/null || echo 0)"
)sh",
                                                 fake_.path().string()));
    }

    // Runs one job to its end. The data folder, environment and clock of the given place are
    // overwritten, so a test can choose only its other fields, such as headless.
    Answer run(Job asked, Place place = {}, RecordScope scope = {.record = true, .owner = 7, .origin = "https://o"}) {
        place.data_dir = data_.path();
        // A place whose tool is the error "not_signed_in" gets the fake tool, unless the test set
        // no_tool_ to keep that error.
        if (!place.tool && place.tool.error() == "not_signed_in" && !no_tool_) place.tool = tool_;
        // The script itself needs cat and sleep, so the path cannot be left empty.
        place.env = {{"PATH", "/usr/bin:/bin"}};
        place.clock = &clock_;
        return support::run_task(runtime_, run_at(std::move(asked), std::move(place), std::move(scope)),
                                 std::chrono::seconds{30});
    }

    [[nodiscard]] std::vector<std::string> jobs_left() const {
        std::vector<std::string> names;
        // With an error code a missing folder gives an end iterator instead of throwing, so the
        // list is empty when no job folder was ever made.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator{data_ / "google/jobs", error})
            names.push_back(entry.path().filename().string());
        return names;
    }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir fake_;
    support::TempDir data_;
    // Built from fake_, which therefore has to be declared above it.
    fs::path tool_ = fake_ / "gemini";
    bool no_tool_ = false;
    rt::SystemClock clock_;
    // Declared last and so destroyed first, before the clock and folders that its tasks use.
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"}};
};

TEST_F(OneshotRun, AnswersFromAFencedResultAndRecordsTheRun) {
    // The first line is not JSON and must be skipped; the answer then sits inside a fenced block
    // in the response text.
    support::write_file(fake_ / "out.jsonl",
                        "noise\n" + Json{{"event", "result"},
                                         {"result", {{"status", "SUCCESS"},
                                                     {"response", "```json\n{\"label\":\"work\"}\n```"},
                                                     {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}}}}
                                        .dump() +
                            "\n");
    logs_.clear();
    EXPECT_EQ(word_of(run(job(seconds{0}))), R"({"label":"work"})");
    const auto args = support::read_lines(fake_ / "argv.txt");
    ASSERT_EQ(args.size(), 17U);
    EXPECT_EQ(args[15], "--print-timeout");
    // A limit of zero still gives the tool one second.
    EXPECT_EQ(args[16], "1s");
    // The limit differs between the two jobs but the line is equal: the time limit travels in the
    // arguments, not in the input.
    EXPECT_EQ(support::read_file(fake_ / "stdin.txt"), stdin_line(job()));
    EXPECT_TRUE(jobs_left().empty()) << "the scratch folder and schema file are gone";
    const auto runs = gemini_use::load_runs(gemini_use::runs_file(data_.path()));
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].outcome.word(gemini_use::outcome_words), "ok");
    EXPECT_EQ(runs[0].tokens->input, 12U);
    const auto lines = logs_.take_messages();
    EXPECT_NE(std::ranges::find(lines, "google jobs: a background job at gemini-3.8-flash low answered in 0s"),
              lines.end());
}

TEST_F(OneshotRun, FailureWords) {
    struct Case {
        const char* what;
        std::string out, err, code;
        std::string word;
    };
    const std::string tool_step = R"({"event":"step_update","step_update":{"step_type":"tool","tool_name":"web_fetch"}})";
    // An exit code of 0 is not enough for success: without a result it is a bad answer, and a tool
    // step ends the run as refused. With exit 1 the words on standard error choose the failure.
    const Case cases[] = {
        {"exit 1 with authentication", "", "Authentication required", "1", "not_signed_in"},
        {"exit 0 without a result", "", "", "0", "bad_answer"},
        {"exit 1 unexplained", "", "boom", "1", "job_failed"},
        {"a tool reached for", tool_step + "\n", "", "0", "tool_refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three files are rewritten in each round, so nothing of the previous case is left; an
        // empty out.jsonl prints nothing.
        support::write_file(fake_ / "out.jsonl", c.out);
        support::write_file(fake_ / "err.txt", c.err);
        support::write_file(fake_ / "code", c.code);
        EXPECT_EQ(word_of(run(job())), c.word);
    }
    Job malformed = job();
    // The blank makes the model name unusable. The fake tool is still set up for "tool_refused",
    // so "job_failed" cannot come from its output.
    malformed.setting.model = "gemini pro";
    EXPECT_EQ(word_of(run(malformed)), "job_failed");
    EXPECT_TRUE(jobs_left().empty());
}

TEST_F(OneshotRun, QuotaPausesLaterJobs) {
    // No out.jsonl is written, so the reason can be read from standard error alone.
    support::write_file(fake_ / "err.txt", "RESOURCE_EXHAUSTED: quota resets in 2h");
    support::write_file(fake_ / "code", "1");
    EXPECT_EQ(word_of(run(job())), "quota");
    // The pause is kept in seconds since the epoch. Two hours ahead of the real clock leaves ample
    // room for it to be still in force here.
    const auto pause = gemini_use::paused(gemini_use::quota_file(data_.path()),
                                          std::chrono::duration_cast<seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    ASSERT_TRUE(pause);
    // The first run left this file. Once it is removed, finding it again would mean that the tool
    // had been started a second time.
    fs::remove(fake_ / "argv.txt");
    EXPECT_EQ(word_of(run(job())), "quota");
    EXPECT_FALSE(fs::exists(fake_ / "argv.txt")) << "the tool was not started";
    // The failed run was recorded; the one turned away by the pause added nothing.
    EXPECT_EQ(gemini_use::load_runs(gemini_use::runs_file(data_.path())).size(), 1U);
}

TEST_F(OneshotRun, RefusedBeforeStarting) {
    // run() supplies the fake tool here, so being headless is what stops the job.
    EXPECT_EQ(word_of(run(job(), Place{.headless = true})), "headless");
    no_tool_ = true;
    EXPECT_EQ(word_of(run(job())), "not_signed_in");
    EXPECT_FALSE(fs::exists(fake_ / "argv.txt"));
    // The scope asks for a record, yet a job refused before its start leaves no runs file.
    EXPECT_FALSE(fs::exists(gemini_use::runs_file(data_.path())));
}

}  // namespace
}  // namespace corvane::agents::oneshot
