// Repository copies as orders: the orders' worker posting to the fake
// platform, its repository owner installed as start-up installs it.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/disk/repos/repos_state.h"
#include "agents/disk/repo_space/repo_space.h"
#include "agents/orders/frame/frame.h"
#include "agents/orders/worker.h"
#include "auth/state.h"
#include "headless/clone/flight/flight.h"
#include "headless/clone/order.h"
#include "headless/clone/registry.h"
#include "headless/clone/report.h"
#include "headless/managed/managed.h"
#include "support/core.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/tasks.h"
#include "clone_copy_fixture.h"

namespace corvane::headless::clone {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ---- the order

class CopyOrders : public Copies {
protected:
    // Keeps the platform's order of arrival, so an index in a test says which answer came first,
    // not which order it belongs to.
    std::vector<Json> posts() const {
        std::vector<Json> out;
        for (const auto& request : platform.requests())
            if (request.path() == agents::orders::result_path) out.push_back(Json::parse(request.body));
        return out;
    }
    // Hands over the orders as one batch. It can return while a clone is still running, so a test
    // waits with answered() before it looks at the outcome.
    void beat(std::vector<agents::orders::Order> orders) {
        support::run_task(runtime(), agents::orders::work(*app, std::move(orders), context()), std::chrono::seconds(30));
    }
    static agents::orders::Order clone_order(std::uint64_t id, std::string_view args) {
        return agents::orders::Order{.id = id, .kind = agents::orders::order_kind_of("repo_clone"), .args = Json::parse(args)};
    }
    // The answers posted, and every copy task and answer done with.
    bool answered(std::size_t count) {
        // The count is a minimum. Waiting for the posts alone would be too early: a copy may still
        // hold its slot, or the worker its permit, after the platform has the answer, and the
        // checks that follow read the table, the files and the logs.
        return support::wait_until(
            [&] {
                return posts().size() >= count && permits().available() == copy_slots &&
                       agents::orders::orders_state(*app).worker.available() == 1;
            },
            std::chrono::seconds(60));
    }
    Json repos_file() const { return Json::parse(support::read_file(data / "agents" / "repos.json")); }
    // The base comes first because it builds the App that the two installs need. The default reply
    // lets posted answers succeed without a scripted reply for each.
    void SetUp() override {
        Copies::SetUp();
        agents::repo_space::install_repository_orders(*app);
        agents::orders::install_frame(*app);
        platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    }
};

// Follows one order through its answer, the registry file, the workspace mapping and the cleared
// refusal, then repeats it to show that the second answer comes from the record.
TEST_F(CopyOrders, ACopyIsAnsweredLaterRecordedAndJoinedThenReused) {
    beat({clone_order(1, R"({"repository":"o/r","group":7})")});
    ASSERT_TRUE(answered(1));
    const auto folder = landing(repo_r).string();
    EXPECT_EQ(posts().at(0), Json::parse(fmt::format(
                                 R"({{"uid":"m-1","id":1,"ok":true,"result":{{"path":"{}","repository":"o/r","reused":false}}}})",
                                 folder)));
    const auto file = data / "headless" / "repositories.json";
    // The whole file is compared as text, so member order and spacing count. The owner 7 is the
    // signed-in user's id, which happens to equal the order's group.
    EXPECT_EQ(support::read_file(file),
              fmt::format(R"({{"copies":[{{"origin":"{}","owner":7,"repository":"o/r","path":"{}"}}]}})",
                          platform.origin(), folder));
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // This 7 is the order's group: the folder was joined to the workspace the order named.
    EXPECT_EQ(repos_file()["mappings"]["workspace:7"][0]["path"], folder);
    EXPECT_EQ(refusals.lines(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(in_flight().with([](FlightMap& map) { return map.empty(); }));
    const auto messages = logs.take_messages();
    EXPECT_NE(std::ranges::find(messages, "headless copy: order 1 answered done"), messages.end());

    // Again: at once, from the recorded folder.
    fs::remove(home / "git.log");
    // git.log has just been removed, so git_ran() below speaks for this second order alone.
    beat({clone_order(2, R"({"repository":"o/r","group":7})")});
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(posts().at(1), Json::parse(fmt::format(
                                 R"({{"uid":"m-1","id":2,"ok":true,"result":{{"path":"{}","repository":"o/r","reused":true}}}})",
                                 folder)));
    EXPECT_FALSE(git_ran());
    const auto again = logs.take_messages();
    EXPECT_NE(std::ranges::find(again, "headless copy: order 2 reuses a recorded folder"), again.end());
    // Still one line: an order that reuses a folder already joined to the workspace clears nothing
    // a second time.
    EXPECT_EQ(refusals.lines(), std::vector<std::string>{"folder"});  // already joined
}

// The waiting git keeps order 1 in flight for as long as the test needs, so order 2 meets it
// whatever the timing.
TEST_F(CopyOrders, RefusalsAtOnce) {
    support::write_script(bin / "git", waiting_git_script);
    beat({clone_order(1, R"({"repository":"o/r"})"), clone_order(2, R"({"repository":"o/r","group":3})"),
          clone_order(3, R"({"repository":"O/r"})")});
    ASSERT_TRUE(support::wait_until([&] { return posts().size() >= 2; }));
    // The refusals arrive ahead of order 1's answer, so index 0 holds id 2. Another group does not
    // make it another copy: the repository alone decides the clash.
    EXPECT_EQ(posts().at(0), Json::parse(R"({"uid":"m-1","id":2,"ok":false,"error":"copy_in_progress"})"));
    // The capital in the owner is enough for bad_args; it is not treated as the o/r already being
    // copied.
    EXPECT_EQ(posts().at(1), Json::parse(R"({"uid":"m-1","id":3,"ok":false,"error":"bad_args"})"));
    // Lets the held git go on, so order 1 can finish and its answer becomes the third post.
    support::write_file(home / "git-go", "");
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(posts().at(2)["ok"], true);
}

TEST_F(CopyOrders, TwoRunAtATimeAndTheReportShowsAllThree) {
    support::write_script(bin / "git", waiting_git_script);
    // The fixture has sources for o/r and o/s only, so the third copy gets its own bare repository
    // and rewrite rule.
    for (const auto* name : {"t"}) {
        auto& source = sources.emplace_back(std::make_unique<support::GitRepo>());
        source->commit("first", {{"README", name}});
        gitconfig += fmt::format("[url \"file://{}\"]\n\tinsteadOf = https://github.com/o/{}.git\n",
                                 source->add_bare_remote().string(), name);
    }
    support::write_file(home / ".gitconfig", gitconfig);
    beat({clone_order(1, R"({"repository":"o/r"})"), clone_order(2, R"({"repository":"o/s"})"),
          clone_order(3, R"({"repository":"o/t"})")});
    // Two pids mean two copies hold the slots; the third has not started git.
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 2; }));
    // The script notes its pid before it prints its progress line, so the pids alone do not show
    // that 10 % has been read. Without this wait the report could still have a null percent for a
    // running copy.
    ASSERT_TRUE(support::wait_until([] {
        return in_flight().with([](FlightMap& map) {
            return std::ranges::count_if(map, [](const auto& item) { return item.second.percent.has_value(); }) == 2;
        });
    }));
    const auto rows = report(*app);
    ASSERT_EQ(rows.size(), 3u);
    std::size_t waiting = 0;
    for (const auto& row : rows) {
        // A copy that waits for a slot is reported as copying too; its null percent is what sets
        // it apart, and the count below expects exactly one such row.
        EXPECT_EQ(row["state"], "copying");
        if (row["percent"].is_null())
            ++waiting;
        else
            EXPECT_EQ(row["percent"], 10);
    }
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(rows[0]["repository"], "o/r");
    EXPECT_EQ(rows[0]["path"], (home / "corvane-repos" / "o" / "r").string());
    // Checked again after the report, to show that the third copy was still held back while the
    // first two ran.
    EXPECT_EQ(git_pids().size(), 2u);

    support::write_file(home / "git-go", "");
    ASSERT_TRUE(answered(3));
    // The third git started once a slot came free, which makes one run per order and no retries.
    EXPECT_EQ(git_pids().size(), 3u);
    for (const auto& post : posts()) EXPECT_EQ(post["ok"], true) << post.dump();
    // All three are ready now.
    const auto ready = report(*app);
    ASSERT_EQ(ready.size(), 3u);
    // Ready rows have no progress to show, so percent is null again and not 100.
    for (const auto& row : ready) {
        EXPECT_EQ(row["state"], "ready");
        EXPECT_TRUE(row["percent"].is_null());
    }
}

TEST_F(CopyOrders, AnOrderThatNamesItsUserReusesOnlyItsWorkspacesFolders) {
    ASSERT_TRUE(copy_now(repo_r, 5));
    // Recorded under another key only.
    app->state<agents::repos::ReposState>().repos.with([&](agents::repos::Repos& record) {
        // The folder is known to workspace 9, while the order below comes from workspace 7, so
        // this record must not answer it.
        record.add_at("workspace:9", landing(repo_r), 1);
    });
    // Removes the trace of the first copy, so that git_ran() at the end tells whether the order
    // itself ran git.
    fs::remove(home / "git.log");
    app->manage<managed::ManagedGroups>();
    managed::set(*app, {7});
    // The order carries both the group in its arguments and the workspace and user it comes from;
    // the user is what makes the lookup keep to that workspace.
    auto by = clone_order(1, R"({"repository":"o/r","group":7})");
    by.workspace = 7;
    by.by = agents::orders::By{.id = 3, .name = "Ann"};
    beat({by});
    ASSERT_TRUE(answered(1));
    // Not reused from the record, but found at the destination by the runner.
    EXPECT_EQ(posts().at(0)["result"]["reused"], true);
    EXPECT_TRUE(fs::exists(home / "gh.log"));
    // Together with reused being true, this shows that the existing folder was taken as it was,
    // without a second clone.
    EXPECT_FALSE(git_ran());
}

TEST_F(CopyOrders, TheReportListsThisSignInsCopiesAtMost64) {
    Registry registry;
    // Seventy copies of this user's go in, more than the report lists, so the limit of 64 is what
    // ends it.
    for (int i = 0; i < 70; ++i) {
        const auto folder = home / fmt::format("f{}", i);
        fs::create_directories(folder);
        registry.copies.push_back(
            Entry{.origin = platform.origin(), .owner = 7, .repository = fmt::format("o/r{}", i), .path = folder});
    }
    // The same origin but owner 8, while the session is user 7, so this row belongs to another
    // sign-in.
    registry.copies.push_back(Entry{.origin = platform.origin(), .owner = 8, .repository = "o/x", .path = home});
    support::write_file(data / "headless" / "repositories.json", registry.serialized());
    // A copy in flight under an older generation hides its ready row too.
    const auto ctx = context();
    // The entry's generation is one behind the current one, so it is not listed as copying, yet it
    // still keeps o/r0 from showing as ready.
    in_flight().with([&](FlightMap& map) {
        map.emplace("o/r0", InFlight{.api_base = ctx.api_base, .user_id = 7, .auth_generation = ctx.generation - 1,
                                     .dest = "/d", .order = 1});
    });
    const auto rows = report(*app);
    // Of the 70 rows o/r0 is hidden, which leaves 69, and the limit cuts them to 64: o/r1 to
    // o/r64.
    ASSERT_EQ(rows.size(), 64u);
    EXPECT_EQ(rows[0], Json::parse(fmt::format(R"({{"repository":"o/r1","path":"{}","state":"ready","percent":null}})",
                                               (home / "f1").string())));
    for (const auto& row : rows) EXPECT_NE(row["repository"], "o/r0");
    cancel();
    // cancel() has emptied the table, so nothing hides o/r0 any more and it leads the list again.
    EXPECT_EQ(report(*app)[0]["repository"], "o/r0");
}

TEST_F(CopyOrders, ASignInWithoutAUserIdIsRefused) {
    // The id is text and not a number, so the session has a token but no usable user id.
    auth::set_session(auth(), auth::Session{.token = "tok2", .user = {{"id", "seven"}}});
    EXPECT_EQ(begin(*app, 1, "o/r", std::nullopt, false, context()),
              Begun{agents::orders::Answer::refused("auth_changed")});
    // The sign-in is still without an id, yet the answer is bad_args: the repository's name is
    // checked before the sign-in.
    EXPECT_EQ(begin(*app, 1, "o/R", std::nullopt, false, context()), Begun{agents::orders::Answer::refused("bad_args")});
    // Neither refused call left an entry behind in the table.
    EXPECT_TRUE(report(*app).empty());
}

}  // namespace
}  // namespace corvane::headless::clone
