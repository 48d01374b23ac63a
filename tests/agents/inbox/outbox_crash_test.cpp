// Crash points of a reply's road: a child queues a reply and posts it to
// the fake platform, and is killed with SIGKILL at each write step of the
// push, after the platform's answer, and at each write step of the removal
// (the input queue's settle, then the outbox's). Restarted and flushed, the
// platform holds every reply whose push reached the disk; a second,
// byte-identical copy only when the kill fell between the answer and the
// removal's rename.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"

namespace corvane::agents::outbox {
namespace {

constexpr const char* reply_path = "/api/corvane/desktop/agent/reply";
const std::vector<std::string> steps = {"open", "write", "fsync", "rename", "flush_folder"};

struct Kill {
    std::string file;
    std::string occurrence;
    std::string step;
    std::string when;
};

class OutboxCrashPoints : public ::testing::Test {
protected:
    OutboxCrashPoints() {
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":null})"});
    }
    support::RunResult probe(const std::string& op, const std::optional<Kill>& kill = std::nullopt) {
        std::vector<std::string> argv{support::built(CORVANE_OUTBOX_PROBE), data_.path().string(), platform_.origin(), op};
        if (kill) argv.insert(argv.end(), {kill->file, kill->occurrence, kill->step, kill->when});
        auto environment = support::ChildEnvironment::inherited().set("XDG_CONFIG_HOME", config_.path().string());
        return support::run(support::ChildOptions{.argv = argv, .environment = environment});
    }
    std::vector<std::string> replies() const {
        std::vector<std::string> bodies;
        for (const auto& request : platform_.requests())
            if (request.path() == reply_path) bodies.push_back(request.body);
        return bodies;
    }
    // Kills the child at `kill` during `op`, restarts it for a flush and
    // checks what reached the platform: `posted` copies before the restart,
    // `copies` after it, all of them the same bytes.
    void crash(const std::string& op, const Kill& kill, std::size_t posted, std::size_t copies) {
        SCOPED_TRACE(op + " " + kill.file + " #" + kill.occurrence + " " + kill.when + " " + kill.step);
        const auto killed = probe(op, kill);
        EXPECT_EQ(killed.exit_code, -1);
        EXPECT_EQ(killed.out, "");
        EXPECT_EQ(killed.err.find("Sanitizer"), std::string::npos) << killed.err;
        EXPECT_EQ(replies().size(), posted);
        const auto flushed = probe("flush");
        ASSERT_TRUE(flushed.ok()) << flushed.err;
        const auto bodies = replies();
        ASSERT_EQ(bodies.size(), copies);
        for (const auto& body : bodies) EXPECT_EQ(body, bodies.front());
        // A second flush finds nothing left to post.
        ASSERT_TRUE(probe("flush").ok());
        EXPECT_EQ(replies().size(), copies);
    }

    support::TempDir config_;
    support::TempDir data_;
    support::FakePlatform platform_;
};

TEST_F(OutboxCrashPoints, AReplyThatReachedTheDiskIsPostedOnce) {
    ASSERT_TRUE(probe("push").ok());
    EXPECT_EQ(replies(),
              std::vector<std::string>{
                  R"({"machine_uid":"m-1","sid":"s-1","request":5,"text":"done","stop_reason":"end_turn","turn":1,"ownership_epoch":3})"});
    ASSERT_TRUE(probe("flush").ok());
    EXPECT_EQ(replies().size(), 1u);
}

// One child per crash point: each case gets its own data folder and platform.
struct Point {
    std::string op;
    Kill kill;
    std::size_t posted;
    std::size_t copies;
};

// What ctest lists beside the case's name: without it, the test kit prints
// the value's raw bytes, which change with every link.
void PrintTo(const Point& point, std::ostream* out) {
    *out << point.op << " " << point.kill.file << " " << point.kill.occurrence << " " << point.kill.when << " "
         << point.kill.step;
}

std::vector<Point> points() {
    std::vector<Point> out;
    for (const std::string op : {"push", "push_checked"})
        for (const auto& step : steps)
            for (const std::string when : {"before", "after"}) {
                const bool on_disk = step == "flush_folder" || (step == "rename" && when == "after");
                out.push_back({op, {"pending_replies", "1", step, when}, 0, on_disk ? 1u : 0u});
            }
    // After the answer, before anything of the removal is written.
    out.push_back({"push", {"context_refresh", "1", "open", "before"}, 1, 2});
    for (const auto& step : steps)
        for (const std::string when : {"before", "after"}) {
            out.push_back({"push", {"context_refresh", "1", step, when}, 1, 2});
            const bool removed = step == "flush_folder" || (step == "rename" && when == "after");
            out.push_back({"push", {"pending_replies", "2", step, when}, 1, removed ? 1u : 2u});
        }
    return out;
}

class OutboxCrashPoint : public OutboxCrashPoints, public ::testing::WithParamInterface<Point> {};

TEST_P(OutboxCrashPoint, NothingIsLostAndOnlyAnAnsweredPostRepeats) {
    const auto& point = GetParam();
    crash(point.op, point.kill, point.posted, point.copies);
}

INSTANTIATE_TEST_SUITE_P(Steps, OutboxCrashPoint, ::testing::ValuesIn(points()),
                         [](const ::testing::TestParamInfo<Point>& info) {
                             std::string name = info.param.op + "_" + info.param.kill.file + info.param.kill.occurrence +
                                                "_" + info.param.kill.when + "_" + info.param.kill.step;
                             std::erase(name, '_');
                             return name + std::to_string(info.index);
                         });

}  // namespace
}  // namespace corvane::agents::outbox
