// The Gemini runs as the mail watch's report takes them: reports of one
// sign-in never share a run, an accepted report removes only its own runs
// and a failed one gives them back.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/gemini_use/gemini_use.h"
#include "support/core.h"

namespace corvane::agents::gemini_use {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view origin = "https://api.example.com";

// Everything but purpose and owner is fixed, so a test can use the purpose as the label of a run
// and follow it through file and report.
Run run(std::string purpose, std::uint64_t owner = 42) {
    return Run::make(std::move(purpose), "gemini-2.5-flash", "low", 3, Outcome::ok, 1'700'000'000, std::nullopt,
                     std::string{origin}, owner);
}

std::vector<std::string> purposes(const std::filesystem::path& file) {
    std::vector<std::string> out;
    for (const auto& stored : load_runs(file)) out.push_back(stored.purpose);
    return out;
}

std::vector<std::string> purposes(const Taken& taken) {
    std::vector<std::string> out;
    for (const auto& row : taken.rows()) out.push_back(row["purpose"].get<std::string>());
    return out;
}

// The end is left out: numbered(0, 50) gives "0" to "49".
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
}

// Two reports are open at once, and a run is recorded before either is done, as can happen while a
// report is on its way.
TEST(GeminiUsage, ReportsOfOneSignInTakeDisjointRunsOldestFirst) {
    support::TempDir data{"corvane-usage"};
    const auto file = runs_file(data.path());
    // Recorded first, so it is the oldest run in the file; taking for owner 42 has to pass over it
    // and leave it in front.
    record(file, run("other-person", 7));
    for (int i = 0; i < 120; ++i) record(file, run(std::to_string(i)));

    auto first = take(file, origin, 42);
    // The first report still holds runs 0 to 49, so this one goes on at 50. Each takes fifty,
    // which leaves 100 to 119 for later.
    auto second = take(file, origin, 42);
    EXPECT_EQ(purposes(first), numbered(0, 50));
    EXPECT_EQ(purposes(second), numbered(50, 100));
    EXPECT_EQ(load_runs(file).size(), 121u);  // taking changes no file

    // Added after both reports were taken. Done must remove its own runs from the file as it then
    // stands; writing back the list seen when taking would lose this one.
    record(file, run("meanwhile"));
    std::move(first).done();
    std::move(second).done();
    auto left = numbered(100, 120);
    // What stays is the other owner's run, the twenty not taken and the late one, 22 in their old
    // order.
    left.insert(left.begin(), "other-person");
    left.push_back("meanwhile");
    EXPECT_EQ(purposes(file), left);
    // The held ids are shared by all reports in the process, so any left behind here would keep
    // runs from later ones.
    EXPECT_TRUE(in_flight().ids.empty());
}

TEST(GeminiUsage, ADroppedReportChangesNothingAndOffersItsRunsAgain) {
    support::TempDir data{"corvane-usage"};
    const auto file = runs_file(data.path());
    for (int i = 0; i < 3; ++i) record(file, run(std::to_string(i)));
    const auto before = support::read_file(file);
    {
        // The inner block ends this report without done, as after a failed send, and its
        // destructor frees the three runs.
        auto dropped = take(file, origin, 42);
        EXPECT_EQ(dropped.ids().size(), 3u);
        // The runs are still in the file but held, so a second report finds nothing to take.
        EXPECT_TRUE(take(file, origin, 42).rows().empty());
    }
    EXPECT_EQ(support::read_file(file), before);
    auto again = take(file, origin, 42);
    EXPECT_EQ(purposes(again), numbered(0, 3));

    // A moved-from report releases nothing twice and removes nothing.
    Taken moved = std::move(again);
    // Read after the move on purpose: the ids have gone over to the new report, so done on the old
    // one has nothing to remove and the file keeps its bytes.
    EXPECT_TRUE(again.ids().empty());
    std::move(again).done();
    EXPECT_EQ(support::read_file(file), before);
    std::move(moved).done();
    // Removing the last run leaves a file with an empty list, not a missing file.
    EXPECT_EQ(support::read_file(file), R"({"runs":[]})");
}

TEST(GeminiUsage, AnUnreadableFileIsTakenAsEmptyAndNotRewrittenByDone) {
    support::TempDir data{"corvane-usage"};
    const auto file = runs_file(data.path());
    record(file, run("a"));
    auto taken = take(file, origin, 42);
    support::write_file(file, "{not json");
    // Done reads the file again and finds no runs in it. Writing that back would replace bytes
    // that might still be rescued, so it has to leave them.
    std::move(taken).done();
    EXPECT_EQ(support::read_file(file), "{not json");
    EXPECT_TRUE(take(file, origin, 42).rows().empty());
}

// The id, origin and owner are part of a stored run but must not appear in its row. Comparing the
// whole text catches any member added by mistake.
TEST(GeminiUsage, ReportRowsCarryNoIdentity) {
    auto plain = Run::make("mail_sort", "m", "high", 12, Outcome::quota, 1'700'000'000, std::nullopt, "o", 1);
    EXPECT_EQ(plain.row().dump(),
              R"({"purpose":"mail_sort","model":"m","effort":"high","seconds":12,"outcome":"quota",)"
              R"("at":"2023-11-14T22:13:20Z"})");
    // An unknown count is left out of the row, not sent as null or 0.
    plain.tokens = Tokens{.input = 5, .output = std::nullopt};
    EXPECT_EQ(plain.row()["tokens"].dump(), R"({"input":5})");

    EXPECT_EQ((Pause{.words = "daily quota", .until = 1'700'000'000, .since = 1}.report().dump()),
              R"({"until":"2023-11-14T22:13:20Z","words":"daily quota","engine":"gemini"})");
    // This many seconds lies far past the year 9999, which the four-digit form of the time cannot
    // express, so the text is empty.
    EXPECT_EQ((Pause{.words = "w", .until = 400'000'000'000, .since = 0}.report()["until"]), "");
}

// A newer build may end a run in a way this one has no word for: recording
// another run keeps that run as read, and the report carries its word.
TEST(GeminiUsage, AnUnknownOutcomeIsKeptAsRead) {
    support::TempDir data{"corvane-usage"};
    const auto file = runs_file(data.path());
    const std::string stored = R"({"id":"a","purpose":"p","model":"m","effort":"low","seconds":1,)"
                               R"("outcome":"cut_short","at":"","origin":"https://api.example.com","owner":42})";
    support::write_file(file, R"({"runs":[)" + stored + "]}");
    record(file, run("b"));
    // The old run must come back byte for byte, with its unknown word and its empty time. The
    // comma after it shows that the new run was added behind it.
    EXPECT_TRUE(support::read_file(file).starts_with(R"({"runs":[)" + stored + ","));
    EXPECT_EQ(take(file, origin, 42).rows().front()["outcome"], "cut_short");
}

}  // namespace
}  // namespace corvane::agents::gemini_use
