// Crash points: one worker pass runs in a real child that is killed with
// SIGKILL just before or after each write step of its three ledger saves, or
// right after its order ran; the same beat run again never runs the order a
// second time and ends with an accepted answer and the entry done.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/orders/records/records.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"

namespace corvane::agents::orders {
namespace {

support::RunResult probe(const std::filesystem::path& data, const std::string& origin, std::vector<std::string> args) {
    std::vector<std::string> argv{support::built(CORVANE_ORDERS_PROBE), data.string(), origin};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(support::ChildOptions{.argv = argv});
}

std::size_t markers(const std::filesystem::path& data) { return support::read_lines(data / "markers").size(); }

// The entry of order 1 on disk, if the ledger holds one.
std::optional<Entry> on_disk(const std::filesystem::path& data) {
    const auto path = data / "headless" / "orders.json";
    if (!std::filesystem::exists(path)) return std::nullopt;
    const auto ledger = from_bytes(support::read_file(path));
    if (!ledger || !ledger->orders.contains(1)) return std::nullopt;
    return ledger->orders.at(1);
}

class OrderCrashPoints : public ::testing::TestWithParam<int> {};

TEST_P(OrderCrashPoints, NeverASecondRunAndAlwaysAnAcceptedAnswer) {
    support::FakePlatform platform;
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    const int save = GetParam();
    std::vector<std::vector<std::string>> kills;
    for (const std::string step : {"open", "write", "fsync", "rename", "flush_folder"})
        for (const std::string when : {"before", "after"}) kills.push_back({std::to_string(save), step, when});
    if (save == 1) kills.push_back({"marker"});
    for (const auto& kill : kills) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(kill, " ")));
        support::TempDir data;
        const auto killed = probe(data.path(), platform.origin(), kill);
        EXPECT_EQ(killed.exit_code, -1);
        const auto left = on_disk(data.path());
        const bool interrupted = left && left->state == State::applying && !left->answer;
        const auto posted = platform.requests().size();
        ASSERT_TRUE(probe(data.path(), platform.origin(), {}).ok());
        EXPECT_LE(markers(data.path()), 1u);
        const auto requests = platform.requests();
        ASSERT_GT(requests.size(), posted);
        const auto last = nlohmann::ordered_json::parse(requests.back().body);
        if (interrupted)
            EXPECT_EQ(last.value("error", ""), "interrupted");
        else
            EXPECT_EQ(last.dump(), R"({"uid":"m-1","id":1,"ok":true,"result":{}})");
        const auto finished = on_disk(data.path());
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->state, State::done);
    }
}

INSTANTIATE_TEST_SUITE_P(Saves, OrderCrashPoints, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace corvane::agents::orders
