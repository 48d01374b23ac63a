// The private-jobs pass against the fake platform, over the real receipt
// store and lane sessions on the program's own sink: what a restart leaves,
// how each result reply settles its receipt, the host check, the manifest
// and the claim.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/personal_jobs/lanes_fixture.h"
#include "agents/personal_jobs/pass/pass.h"
#include "agents/session/object/object.h"
#include "support/display_environment.h"

namespace corvane::agents::personal_jobs::testing {
namespace {

constexpr const char* result_path = "/api/corvane/desktop/my-agent/result";
constexpr const char* host_path = "/api/corvane/my-agent/host";
constexpr const char* agent_path = "/api/corvane/my-agent";
constexpr const char* manifest_path = "/api/corvane/desktop/my-agent/host";
constexpr const char* inbox_path = "/api/corvane/desktop/my-agent/inbox";
constexpr const char* claim_path = "/api/corvane/desktop/my-agent/claim";

const Json unknown_usage = {{"state", "unknown"}};

class LanePass : public LanesTest {
protected:
    std::expected<void, std::string> pass() { return run(poll_inner(*app_)); }

    // The platform of a person whose agent computer this is.
    void agent_computer(Json host = {{"machine_uid", machine_uid}, {"host_epoch", epoch}}) {
        platform_.reply("GET", host_path, 200, envelope(host));
        const Json agent = {{"agent", {{"home_group", 5}, {"allow_paid_usage", false}}}};
        platform_.reply("GET", agent_path, 200, envelope(agent));
        platform_.reply("POST", manifest_path, 200, envelope(nullptr));
        platform_.reply("GET", inbox_path, 200, envelope({{"jobs", Json::array()}}));
    }
    // The result route echoes the posted attempt unless `replies` names its job.
    void results(std::map<std::string, support::FakeReply> replies = {}) {
        platform_.respond("POST", result_path, [replies](const support::RecordedRequest& request) {
            const auto body = Json::parse(request.body);
            const auto job = body.at("binding").at("job").get<std::string>();
            if (const auto found = replies.find(job); found != replies.end()) return found->second;
            const Json echo = {{"job", job}, {"revision", body.at("binding").at("revision")}, {"state", body.at("state")}};
            return support::FakeReply{.status = 200, .body = envelope(echo)};
        });
    }
    // A receipt with `result`, dispatched first when `dispatched`.
    void finished(const Binding& attempt, bool dispatched, const Final& result) {
        auto made = store([&](Store& store) -> Result<> {
            if (auto accepted = store.accept(attempt, "ask", "the job"); !accepted) return accepted;
            if (dispatched) {
                if (auto acked = store.acknowledge(attempt, "ask", "the job"); !acked) return acked;
                if (auto sent = store.dispatch(attempt, "the job", "ask"); !sent) return sent;
            }
            return store.finish(attempt, result);
        });
        ASSERT_TRUE(made) << made.error();
    }
    std::size_t posts_of(const std::string& job) const {
        std::size_t count = 0;
        for (const auto& body : bodies(result_path)) count += body.at("binding").at("job") == job ? 1 : 0;
        return count;
    }
};

TEST_F(LanePass, ARestartGivesEachUnfinishedAttemptItsResultAndPostsIt) {
    const auto dispatched = binding(1, "s-gone");
    const auto accepted = binding(2, "s-gone", "deep");
    auto seeded = store([&](Store& store) -> Result<> {
        if (auto done = store.accept(dispatched, "ask", "p"); !done) return done;
        if (auto done = store.acknowledge(dispatched, "ask", "p"); !done) return done;
        if (auto done = store.dispatch(dispatched, "p", "ask"); !done) return done;
        return store.accept(accepted, "ask", "q");
    });
    ASSERT_TRUE(seeded) << seeded.error();
    results();

    ASSERT_EQ(pass(), (std::expected<void, std::string>{}));
    const auto posted = bodies(result_path);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], (Json{{"machine_uid", machine_uid},
                               {"binding", to_json(dispatched)},
                               {"state", "interrupted_unknown"},
                               {"text", "The engine stopped after submission. Effects are unknown; this attempt was "
                                        "not repeated."},
                               {"usage", unknown_usage}}));
    EXPECT_EQ(posted[1], (Json{{"machine_uid", machine_uid},
                               {"binding", to_json(accepted)},
                               {"state", "failed"},
                               {"text", "The computer restarted before submission. No engine work was sent."},
                               {"usage", unknown_usage}}));
    EXPECT_TRUE(receipts().empty());
    // Never configured: nothing else is asked.
    EXPECT_TRUE(sent(host_path).empty());
}

TEST_F(LanePass, AnAttemptStillInItsSessionIsLeftToIt) {
    const auto running = binding(1, "s-1");
    ASSERT_TRUE(store([&](Store& store) { return store.accept(running, "ask", "p"); }));
    lane_session(proof(), "s-1");
    ASSERT_EQ(pass(), (std::expected<void, std::string>{}));
    EXPECT_TRUE(sent(result_path).empty());
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_FALSE(receipts()[0].final_result);
}

TEST_F(LanePass, TheResultsReplyDecidesWhatBecomesOfTheReceipt) {
    enum class End { removed, kept, refused };
    struct Case {
        const char* name;
        bool dispatched;
        std::optional<support::FakeReply> reply;  // none: the echo
        End end;
    };
    const auto refused = support::FakeReply{.status = 409, .body = R"({"status":false,"error":"stale"})"};
    const Case cases[] = {
        {"echo", true, std::nullopt, End::removed},
        {"revision as text",
         true,
         support::FakeReply{.status = 200,
                            .body = envelope({{"job", job_id(2)}, {"revision", "3"}, {"state", "completed"}})},
         End::kept},
        {"409 after dispatch", true, refused, End::refused},
        {"409 before dispatch", false, refused, End::removed},
        {"500", true, support::FakeReply{.status = 500}, End::kept},
    };
    std::map<std::string, support::FakeReply> replies;
    for (int n = 1; const auto& c : cases) {
        const Final result{.state = c.dispatched ? FinalState::completed : FinalState::failed, .text = "done", .usage = unknown_usage};
        finished(binding(n, "s-gone"), c.dispatched, result);
        if (c.reply) replies[job_id(n)] = *c.reply;
        ++n;
    }
    results(replies);
    ASSERT_EQ(pass(), (std::expected<void, std::string>{}));
    // A refused result is never posted again; the others wait for the next pass.
    ASSERT_EQ(pass(), (std::expected<void, std::string>{}));

    std::map<std::string, Receipt> left;
    for (auto& receipt : receipts()) left.emplace(receipt.binding.job, std::move(receipt));
    for (int n = 1; const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job = job_id(n++);
        const auto found = left.find(job);
        switch (c.end) {
        case End::removed:
            EXPECT_EQ(found, left.end());
            EXPECT_EQ(posts_of(job), 1u);
            break;
        case End::kept:
            ASSERT_NE(found, left.end());
            EXPECT_FALSE(found->second.delivery_refused);
            EXPECT_EQ(posts_of(job), 2u);
            break;
        case End::refused:
            ASSERT_NE(found, left.end());
            EXPECT_TRUE(found->second.delivery_refused);
            EXPECT_EQ(posts_of(job), 1u);
            break;
        }
    }
}

TEST_F(LanePass, TheHostMustNameThisComputerAndAWholeEpoch) {
    configure(lanes({}));
    struct Case {
        Json host;
        std::optional<std::string> ended;  // none: a quiet success
    };
    const auto bad_epoch = std::optional<std::string>{"Select the agent computer again."};
    const Case cases[] = {
        {{{"machine_uid", machine_uid}, {"host_epoch", 0}}, bad_epoch},
        {{{"machine_uid", machine_uid}, {"host_epoch", "7"}}, bad_epoch},
        {{{"machine_uid", machine_uid}, {"host_epoch", -7}}, bad_epoch},
        {{{"machine_uid", machine_uid}, {"host_epoch", 7.5}}, bad_epoch},
        {{{"machine_uid", machine_uid}}, bad_epoch},
        {{{"machine_uid", "m-2"}, {"host_epoch", 7}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.dump());
        platform_.reply("GET", host_path, 200, envelope(c.host));
        const auto done = pass();
        if (c.ended)
            EXPECT_EQ(done, std::unexpected(*c.ended));
        else
            EXPECT_TRUE(done);
    }
    EXPECT_TRUE(sent(agent_path).empty());
    EXPECT_TRUE(sent(manifest_path).empty());

    platform_.reply("GET", host_path, 200, envelope({{"machine_uid", machine_uid}, {"host_epoch", 7}}));
    platform_.reply("GET", agent_path, 200, envelope({{"agent", {{"home_group", "5"}}}}));
    EXPECT_EQ(pass(), std::unexpected(std::string{"Choose My Agent's home workspace."}));
}

TEST_F(LanePass, ThreeDisabledLanesArePublishedAndNothingIsClaimed) {
    configure(lanes({}));
    agent_computer();
    ASSERT_EQ(pass(), (std::expected<void, std::string>{}));
    const Json disabled = {{"enabled", false}, {"ready", false}, {"reason", "disabled"}};
    EXPECT_EQ(bodies(manifest_path), (std::vector<Json>{{{"machine_uid", machine_uid},
                                                         {"host_epoch", epoch},
                                                         {"config_revision", 1},
                                                         {"policy", "ask"},
                                                         {"lanes",
                                                          {{"quick", disabled},
                                                           {"intelligent", disabled},
                                                           {"deep", disabled}}}}}));
    EXPECT_TRUE(sent(claim_path).empty());
}

TEST_F(LanePass, EachLaneSessionGivesItsLaneItsStatus) {
    configure(lanes({"quick", "intelligent"}));
    agent_computer();
    lane_session(proof("quick"), "s-quick");
    // Its engine no longer echoes the lane's model.
    lane_session(proof("intelligent"), "s-intelligent", false);
    platform_.reply("POST", claim_path, 200, envelope({{"jobs", Json::array()}}));
    ASSERT_EQ(pass(), (std::expected<void, std::string>{}));
    const auto lanes = bodies(manifest_path).at(0).at("lanes");
    EXPECT_EQ(lanes.at("quick"), (Json{{"enabled", true}, {"ready", true}, {"reason", "ready"}}));
    EXPECT_EQ(lanes.at("intelligent"), (Json{{"enabled", true}, {"ready", false}, {"reason", "unsupported"}}));
    EXPECT_EQ(lanes.at("deep"), (Json{{"enabled", false}, {"ready", false}, {"reason", "disabled"}}));
    EXPECT_EQ(bodies(claim_path),
              (std::vector<Json>{{{"machine_uid", machine_uid}, {"host_epoch", epoch}, {"lanes", {"quick"}}}}));
}

TEST_F(LanePass, AClaimedPromptMayHoldAtMost32KiB) {
    configure(lanes({"quick"}));
    auto session = lane_session(proof("quick"), "s-quick");
    // No engine behind it: what it is handed waits in its queue.
    session->inner.with([](session::Inner& in) { in.queue_hold = true; });
    const auto claimed = [](int n, std::size_t size) {
        return Json{{"lane", "quick"},   {"job", job_id(n)},        {"revision", 3},
                    {"attempt", attempt_id(n)}, {"host_epoch", epoch}, {"config_revision", 1},
                    {"prompt", std::string(size, 'p')}, {"policy", "ask"}};
    };
    agent_computer();
    platform_.reply("POST", claim_path, 200, envelope({{"jobs", {claimed(1, 32'769)}}}));
    EXPECT_EQ(pass(), std::unexpected(std::string{"The private prompt is invalid."}));
    EXPECT_TRUE(receipts().empty());

    agent_computer();
    platform_.reply("POST", claim_path, 200, envelope({{"jobs", {claimed(2, 32'768)}}}));
    const auto accepted = pass();
    ASSERT_TRUE(accepted) << accepted.error();
    const auto stored = receipts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].binding, binding(2, "s-quick"));
    EXPECT_EQ(stored[0].prompt.size(), 32'768u);
    const auto queued = session->inner.with([](const session::Inner& in) { return in.queue; });
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].origin, (session::TurnOrigin{session::TurnOrigin::OwnerInput{job_id(2)}}));
    // The session holds the attempt now; another attempt of the job needs a
    // fresh session.
    auto other = binding(2, "s-quick");
    other.attempt = attempt_id(9);
    EXPECT_FALSE(session->sink->accepts_personal_attempt(other));
    EXPECT_TRUE(session->sink->accepts_personal_attempt(binding(2, "s-quick")));
}

}  // namespace
}  // namespace corvane::agents::personal_jobs::testing
