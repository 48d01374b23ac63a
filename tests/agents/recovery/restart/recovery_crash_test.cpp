// Crash points of restart recovery: a saved queue holds inputs dispatched,
// cancelled and queued under an interrupted context refresh; the agent
// side's start-up and ticks run in a real child that is killed with SIGKILL
// before and after each write step of every queue write it makes, then is
// restarted and run until quiet. Whatever the kill, every input ends as a
// run without a kill leaves it, and the platform hears nothing it must not.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "support/child.h"
#include "support/core.h"
#include "support/crash_points.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"

namespace corvane::agents::recovery {
namespace {

using Json = nlohmann::ordered_json;
using refresh_store::Input;
using refresh_store::Operation;

constexpr std::string_view reconcile_path = "/api/corvane/desktop/agent/reconcile";
constexpr std::string_view refresh_path = "/api/corvane/desktop/session/refresh";
constexpr std::uint64_t group = 5;
constexpr std::uint64_t agent = 9;
constexpr std::uint64_t epoch = 2;
// Each run starts later than the one before could have ended.
constexpr std::int64_t first_start = 1'800'000'000;
constexpr std::int64_t run_span = 4'000;

const std::string plain_sid = "s-plain";  // interrupted without a refresh
const std::string source_sid = "s-source";
const std::string target_sid = "s-target";
const std::string refresh_id = "op-refresh";

// The platform's side: what it knows of each request, and of the refresh,
// which it had promoted before the computer stopped. It answers from what
// it was told, so a repeated question gets the same answer.
class Platform {
    std::mutex mutex_;
    bool withdrawn_ = false;  // guarded by mutex_

public:
    Platform() {
        server.respond("POST", std::string{reconcile_path}, [this](const support::RecordedRequest& request) {
            return reconcile(Json::parse(request.body));
        });
        server.respond("POST", std::string{refresh_path}, [this](const support::RecordedRequest& request) {
            return refresh(Json::parse(request.body));
        });
    }

    // Every reconcile body, in arrival order.
    std::vector<Json> reconciles() const {
        std::vector<Json> out;
        for (const auto& request : server.requests())
            if (request.path() == reconcile_path) out.push_back(Json::parse(request.body));
        return out;
    }
    std::vector<std::string> refresh_actions() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests())
            if (request.path() == refresh_path) out.push_back(Json::parse(request.body).at("action"));
        return out;
    }

    support::FakePlatform server;

private:
    static support::FakeReply ok(Json body) { return {.status = 200, .body = body.dump()}; }
    static support::FakeReply receipt(std::uint64_t request, std::uint64_t turn, std::string state, std::string bound) {
        return ok({{"status", true},
                   {"data",
                    {{"recovery",
                      {{"turn", turn},
                       {"request", request},
                       {"attempt", "a1"},
                       {"state", std::move(state)},
                       {"bound_sid", std::move(bound)},
                       {"interruption", Json::object()}}}}}});
    }

    support::FakeReply reconcile(const Json& body) {
        std::lock_guard lock{mutex_};
        const auto request = body.at("request").get<std::uint64_t>();
        const auto action = body.at("action").get<std::string>();
        const auto sid = body.at("source_sid").get<std::string>();
        switch (request) {
        case 11:  // finished while the computer was off
            if (sid == plain_sid && action == "status") return receipt(11, 2, "answered", plain_sid);
            break;
        case 12:  // the platform will not say
            return {.status = 409};
        case 13:  // delivered to the source, never dispatched; withdrawn once cancelled
            if (sid != source_sid) break;
            if (action == "cancel" && body.value("turn", 0) == 4) withdrawn_ = true;
            if (action == "cancel" || action == "status")
                return receipt(13, 4, withdrawn_ ? "withdrawn" : "delivered", source_sid);
            break;
        default:
            break;
        }
        return {.status = 404};
    }

    support::FakeReply refresh(const Json& body) {
        std::lock_guard lock{mutex_};
        if (body.at("operation") != refresh_id) return {.status = 404};
        const auto action = body.at("action").get<std::string>();
        std::string phase = action == "cancel" || action == "status" ? "promoted" : "refused";
        return ok({{"data",
                    {{"refresh",
                      {{"version", 1},
                       {"operation", refresh_id},
                       {"source_sid", source_sid},
                       {"target_sid", target_sid},
                       {"agent", agent},
                       {"ownership_epoch", epoch},
                       {"phase", phase}}}}}});
    }
};

class Seeded {
public:
    explicit Seeded(const std::string& origin) : origin_{origin} {
        const auto agents = dir.path() / "agents";
        std::filesystem::create_directories(agents);
        profiles::Profiles accounts;
        accounts.agent_bindings.push_back(binding());
        EXPECT_TRUE(accounts.save(agents / "profiles.json"));

        journal::Index index;
        for (const auto& sid : {plain_sid, source_sid, target_sid}) index.sessions.push_back(row(sid));
        EXPECT_TRUE(index.save(agents / "index.json"));

        refresh_store::Data data;
        Operation op;
        op.operation = refresh_id;
        op.source_sid = source_sid;
        op.target_sid = target_sid;
        op.group = group;
        op.agent = agent;
        op.source = provenance();
        op.binding = Json::parse(profiles::compact_text(binding()));
        op.phase = refresh_store::phase_of("standby");
        op.expires = first_start + 3'600;
        data.operations.push_back(std::move(op));
        data.inputs = {input(11, plain_sid, "dispatched"), input(12, source_sid, "dispatched"),
                       input(13, source_sid, "cancelled"), input(14, source_sid, "queued"),
                       input(15, source_sid, "queued")};
        data.inputs[2].cancel_pending = true;  // cancelled here before it was sent
        const auto bytes = refresh_store::encode(data);
        EXPECT_TRUE(bytes && refresh_store::atomic_write(queue_file(), *bytes));
    }

    std::filesystem::path queue_file() const { return dir.path() / "agents" / "context_refresh.json"; }
    refresh_store::Data saved() const {
        auto loaded = refresh_store::read_file(queue_file());
        EXPECT_FALSE(loaded.freeze);
        return loaded.data;
    }

    // One run of the agent side; with a crash point it should die there.
    support::RunResult run(std::vector<std::string> crash = {}) {
        std::vector<std::string> argv{support::built(CORVANE_RECOVERY_PROBE), dir.path().string(), origin_,
                                      std::to_string(first_start + run_span * runs_++)};
        argv.insert(argv.end(), crash.begin(), crash.end());
        return support::run(support::ChildOptions{.argv = argv}, {}, std::chrono::seconds(120));
    }

    support::TempDir dir{"corvane-recovery-crash"};

private:
    session::AgentProvenance provenance() const {
        return {.ownership_epoch = epoch, .origin = origin_, .owner = 7};
    }
    profiles::AgentBinding binding() const {
        return {.ownership_epoch = epoch, .origin = origin_, .owner = 7, .group = group, .agent = agent,
                .engine = "grok", .profile = "default"};
    }
    journal::IndexEntry row(const std::string& sid) const {
        journal::IndexEntry entry;
        entry.sid = sid;
        entry.engine = "grok";
        entry.cwd = dir.path().string();
        entry.anchor = session::to_json(session::SessionAnchor{.kind = session::SessionAnchor::Agent{group, agent}});
        entry.state = session::State::running;  // the computer stopped under it
        entry.started = first_start - 600;
        entry.profile = "default";
        entry.agent_provenance = session::to_json(provenance());
        return entry;
    }
    Input input(std::uint64_t request, const std::string& sid, std::string state) const {
        session::TurnOrigin::Request asked;
        asked.request = request;
        asked.attempt = "a1";
        Input in;
        in.origin = session::TurnOrigin{asked};
        in.id = *refresh_store::input_id(in.origin);
        in.sid = sid;
        in.custody_sid = sid;
        in.source = provenance();
        in.blocks = {Json{{"type", "text"}, {"text", "input " + std::to_string(request)}}};
        in.state = refresh_store::input_state_of(state);
        in.digest = refresh_store::fingerprint(in.blocks, in.origin);
        return in;
    }

    std::string origin_;
    std::int64_t runs_ = 0;
};

// What the test compares of an input's end.
struct End {
    std::string state;
    std::string holder;
    bool cancel_pending = false;
    bool rebound = false;
    std::optional<std::string> refusal;
    friend bool operator==(const End&, const End&) = default;
};
std::ostream& operator<<(std::ostream& out, const End& end) {
    return out << end.state << " in " << end.holder << (end.cancel_pending ? " cancelling" : "")
               << (end.rebound ? " rebound" : "") << " " << end.refusal.value_or("-");
}

std::map<std::uint64_t, End> ends(const refresh_store::Data& data) {
    std::map<std::uint64_t, End> out;
    for (const auto& in : data.inputs) {
        const auto request = in.origin.request()->request;
        EXPECT_FALSE(out.contains(request)) << "input " << request << " is saved twice";
        // A settled input's custody is history: a promotion may or may not
        // have moved it before it settled.
        const std::string holder = in.is_settled() ? "" : in.holder();
        out[request] = End{std::string{in.state.word(refresh_store::input_state_words)}, holder, in.cancel_pending,
                           in.rebind.has_value(), in.refusal};
    }
    return out;
}

// What the platform must never have been told, whatever the kill.
void expect_platform_told_nothing_wrong(const Platform& platform) {
    std::map<std::uint64_t, std::set<std::string>> rebind_targets;
    for (const auto& body : platform.reconciles()) {
        const auto request = body.at("request").get<std::uint64_t>();
        const auto action = body.at("action").get<std::string>();
        SCOPED_TRACE(body.dump());
        if (action == "cancel") {
            EXPECT_EQ(request, 13u) << "a cancel for an input that was not cancelled";
        }
        if (action == "unsent") rebind_targets[request].insert(body.at("target_sid").get<std::string>());
    }
    for (const auto& [request, targets] : rebind_targets)
        EXPECT_EQ(targets.size(), 1u) << "request " << request << " moved to more than one session";
    for (const auto& action : platform.refresh_actions()) {
        EXPECT_TRUE(action == "status" || action == "cancel") << action;
    }
}

// The end a run without a kill reaches: the finished input settles as
// completed and, its session lost on restart and naming nothing else the
// queue keeps, leaves the queue at the pruning; the one the platform will
// not confirm settles as refused, the cancelled one is confirmed and
// settled, and the two held for the refresh move to its successor and wait
// there, unsent, for Corvane to confirm the interrupted source.
const std::map<std::uint64_t, End> expected_ends = {
    {12, {"completed", "", false, false, "Corvane refused the interrupted input's recovery (409); it is never replayed."}},
    {13, {"completed", "", false, false, std::nullopt}},
    {14, {"queued", target_sid, false, false, std::nullopt}},
    {15, {"queued", target_sid, false, false, std::nullopt}},
};

TEST(RecoveryRun, WithoutAKillEveryInputReachesItsEnd) {
    Platform platform;
    Seeded seeded{platform.server.origin()};
    const auto run = seeded.run();
    ASSERT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_EQ(ends(seeded.saved()), expected_ends);
    expect_platform_told_nothing_wrong(platform);
    // Started again, nothing is asked twice and nothing moves.
    const auto before = platform.reconciles().size();
    ASSERT_TRUE(seeded.run().ok());
    EXPECT_EQ(ends(seeded.saved()), expected_ends);
    EXPECT_EQ(platform.reconciles().size(), before);
}

using Point = support::CrashPoint;

// One test per write step and side, so each kill series has its own time
// limit; each series kills the child at that step of its first, second, …
// queue write until a run makes fewer writes than that.
class RecoveryCrashPoints : public ::testing::TestWithParam<Point> {};

TEST_P(RecoveryCrashPoints, EveryInputEndsOnceAcrossAKill) {
    const auto& point = GetParam();
    for (std::size_t cycle = 1;; ++cycle) {
        SCOPED_TRACE("queue write " + std::to_string(cycle) + ", " + point.when + " " + point.step);
        Platform platform;
        Seeded seeded{platform.server.origin()};
        const auto killed = seeded.run({std::to_string(cycle), point.step, point.when});
        if (killed.ok()) {
            // Fewer writes than the cycle: the series is done.
            EXPECT_GT(cycle, 1u);
            break;
        }
        ASSERT_EQ(killed.exit_code, -1) << killed.out;
        EXPECT_EQ(killed.out, "");
        const auto restarted = seeded.run();
        ASSERT_TRUE(restarted.ok()) << restarted.out << restarted.err;
        EXPECT_EQ(ends(seeded.saved()), expected_ends);
        expect_platform_told_nothing_wrong(platform);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, RecoveryCrashPoints, support::every_crash_point(), support::crash_point_name);

}  // namespace
}  // namespace corvane::agents::recovery
