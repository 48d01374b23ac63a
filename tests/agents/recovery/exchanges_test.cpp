// The two exchanges of restart recovery and context refresh against the
// fake platform: what is sent, how replies are checked and classified, the
// one token refresh after a 401, and the machine's shared client under
// them (its reply cap and the process-wide back-off after a 429).

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/queue/context_refresh/api.h"
#include "agents/recovery/recovery_wire/wire.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace rw = recovery_wire;

const std::string reconcile_route = "/api/corvane/desktop/agent/reconcile";
const std::string refresh_route = "/api/corvane/desktop/session/refresh";
// Hands out "tok2" where the fixture signs in with "tok", so a later Authorization header shows
// which of the two tokens a request carried.
const std::string refreshed_token = R"({"status":true,"data":{"access_token":"tok2"}})";

// Throws instead of returning an empty optional, so a fixture or test without a client stops
// during setup. A smaller body_limit lets a test reach the reply cap with a short body.
std::optional<net::HttpClient> shared_client(rt::Runtime& runtime, std::size_t body_limit = machine::reply_body_limit) {
    auto client = machine::shared_client(runtime, body_limit);
    if (!client) throw std::runtime_error("no client");
    return std::move(*client);
}

// Signs user 7 in against the fake platform with token "tok" and a stored refresh token, and gives
// both exchanges one machine state on a manual clock. Time moves only when a test advances that
// clock, so a back-off started by one call holds the following ones until then.
class Exchanges : public ::testing::Test {
protected:
    // The config home points at the temporary directory before any sign-in state is built or
    // written, and the final 1 replaces a value inherited from the environment. The credentials
    // use the file store, so this order matters.
    Exchanges() {
        ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
        auto client = auth::sign_in_client(runtime_);
        if (!client) throw std::runtime_error("no client");
        auth_ = std::make_unique<auth::AuthState>(
            platform_.origin(), auth::AuthDeps{.runtime = &runtime_,
                                               .client = std::move(*client),
                                               .store = [] { return auth::CredsStore::file; }});
        auth::set_session(*auth_, auth::Session{.token = "tok", .user = {{"id", 7}}});
        // The one token refresh after a 401 starts from a stored sign-in, so a failed write ends
        // the setup here rather than showing up later as a wrong classification.
        if (!auth::write_stored(auth_->creds(), auth::StoredCreds{.refresh_token = "r1",
                                                                  .api_base = platform_.origin(), .email = {}}))
            throw std::runtime_error("no stored sign-in");
    }
    // The sign-in's background refresh runs on the runtime and reads the
    // state: the runtime stops before the members it reads are destroyed.
    ~Exchanges() override { runtime_.shutdown(); }

    // Agrees with the signed-in user 7 and with epoch 3 in `identity`. Tests change one side of
    // that match to see a question turned down before it is sent.
    [[nodiscard]] session::AgentProvenance owner() const {
        return {.ownership_epoch = 3, .origin = platform_.origin(), .owner = 7};
    }

    // Runs the exchange as a task on the runtime and returns its result to the test thread, so
    // requests can be counted as soon as this returns. `stop` is the word that a cancel may carry
    // to the platform.
    std::expected<rw::Receipt, rw::Error> reconcile(rw::Identity identity, rw::ReconcileAction action,
                                                    std::optional<std::string> stop = std::nullopt) {
        return support::run_task(runtime_, rw::reconcile_stopped(rw::Platform{.auth = *auth_, .machine = machine_,
                                                                              .runtime = runtime_},
                                                                 owner(), std::move(identity), std::move(action),
                                                                 std::move(stop)));
    }

    std::expected<Json, context_refresh::RefreshFailure> refresh(const refresh_store::Operation& operation) {
        return refresh(operation, machine_);
    }
    // Takes the machine as an argument so that a test can bring a client with another reply limit
    // while keeping the fixture's sign-in.
    std::expected<Json, context_refresh::RefreshFailure> refresh(const refresh_store::Operation& operation,
                                                                 machine::MachineState& machine) {
        return support::run_task(
            runtime_, context_refresh::api(context_refresh::RefreshPlatform{.auth = *auth_, .machine = machine},
                                           operation, "prepare"));
    }

    // The heartbeat waits out the back-off before its next call: held
    // `secs` on the manual clock, and not a moment less.
    ::testing::AssertionResult holds_the_beat_for(std::chrono::seconds secs) {
        // The wait starts before the deadline is worked out, which is harmless because the manual
        // clock stands still until advanced. Seeing next_wake() equal to that deadline proves that
        // the task is already asleep and for exactly `secs`; advancing earlier could move the time
        // before the wait had read it.
        auto waited = support::start(runtime_, machine::wait_out_throttle(machine_));
        const auto until = clock_.monotonic_now() + secs;
        if (!support::wait_until([&] { return clock_.next_wake() == until; }))
            return ::testing::AssertionFailure() << "the beat is not held " << secs.count() << "s";
        // With 7s the clock first moves 6s, where the wait must still be pending, and then the
        // last second, which must release it. The 10s below is real time, a bound on how long the
        // runtime may take to finish the task.
        clock_.advance(secs - 1s);
        if (waited.wait_for(0s) == std::future_status::ready)
            return ::testing::AssertionFailure() << "the beat went early";
        clock_.advance(1s);
        if (waited.wait_for(10s) != std::future_status::ready)
            return ::testing::AssertionFailure() << "the beat is still held";
        // Success leaves the clock `secs` further on, so the back-off is over for the next
        // exchange in the same test.
        return ::testing::AssertionSuccess();
    }

    // Copies the requests for one route in the order recorded. The list covers the whole test, so
    // callers compare sizes before and after a step, and may use back() only once something was
    // sent.
    [[nodiscard]] std::vector<support::RecordedRequest> sent(const std::string& route) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == route) out.push_back(request);
        return out;
    }

    // Order matters here: machine_ is initialised from runtime_ and clock_, so both must be
    // declared above it. Members are destroyed in reverse, so machine_ goes before the clock it
    // points to.
    support::TempDir config_home_;
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "test"}};
    rt::ManualClock clock_;
    support::FakePlatform platform_;
    std::unique_ptr<auth::AuthState> auth_;
    machine::MachineState machine_{
        machine::MachineDeps{.machine_uid = "m-1", .client = shared_client(runtime_), .clock = &clock_}};
};

// The question that the canned replies answer: reply() and interruption() repeat its request 9 and
// attempt "a1", and epoch 3 is the one in owner(). Changing a value here means changing those too.
const rw::Identity identity{.sid = "s1", .attempt = "a1", .request = 9, .group = 4, .agent = 5, .ownership_epoch = 3};

// Builds an interruption record that fits `identity`. The target_sid key is left out altogether
// when no target is given, rather than being sent as null.
Json interruption(std::string phase, std::string dispatch, std::uint64_t turn, std::string source = "s1",
                  std::optional<std::string> target = std::nullopt) {
    Json out = {{"version", 1}, {"request", 9},  {"attempt", "a1"},           {"agent", 5},
                {"ownership_epoch", 3}, {"source_sid", source}, {"machine", 2}, {"turn", turn},
                {"phase", phase}, {"dispatch", dispatch}};
    if (target) out["target_sid"] = *target;
    return out;
}

// Wraps a receipt in the platform's envelope. The default empty object stands for "no
// interruption" and is accepted for a status question, while a null or a missing key is refused,
// so the default must stay an object.
Json reply(std::string state, std::string bound, std::uint64_t turn, Json interruption_record = Json::object()) {
    return {{"status", true},
            {"data",
             {{"recovery",
               {{"turn", turn}, {"request", 9}, {"attempt", "a1"}, {"state", state}, {"bound_sid", bound},
                {"interruption", std::move(interruption_record)}}}}}};
}

TEST(ReconcileWire, BodiesRefuseQuestionsThatCannotBeAsked) {
    const auto unsent = [](std::string target) { return rw::ReconcileAction{rw::Unsent{.target_sid = target, .turn = 2}}; };
    const auto ok = rw::body("m-1", identity, unsent("s2"));
    ASSERT_TRUE(ok);
    // The dump is compared as text, which works because ordered_json keeps keys in insertion
    // order. The order of the fields is therefore pinned along with their values.
    EXPECT_EQ(ok->dump(),
              R"({"machine_uid":"m-1","source_sid":"s1","request":9,"attempt":"a1","group":4,"agent":5,)"
              R"("ownership_epoch":3,"action":"unsent","turn":2,"target_sid":"s2"})");
    // In turn: the source session itself, a trailing space, 65 characters, a path and an empty
    // name. Each is turned down with kind 4, and the 64-character name below shows that the limit
    // itself is allowed.
    for (const std::string& target : std::vector<std::string>{"s1", "s2 ", std::string(65, 'x'), "../x", ""})
        EXPECT_EQ(rw::body("m-1", identity, unsent(target)), std::unexpected(rw::Error{.kind = 4})) << target;
    EXPECT_TRUE(rw::body("m-1", identity, unsent(std::string(64, 'x'))));
    EXPECT_FALSE(rw::body(" m", identity, rw::Status{}));
    auto no_request = identity;
    no_request.request = 0;
    EXPECT_FALSE(rw::body("m-1", no_request, rw::Status{}));
    // The session asked from may be any text of 64 characters.
    auto wide = identity;
    wide.sid = "";
    // Each "é" takes two bytes in UTF-8, so 64 of them are 128 bytes and still pass. The 65th is
    // refused, which shows that the limit counts characters and not bytes.
    for (int i = 0; i < 64; ++i) wide.sid += "é";
    EXPECT_TRUE(rw::body("m-1", wide, rw::Status{}));
    wide.sid += "é";
    EXPECT_FALSE(rw::body("m-1", wide, rw::Status{}));

    // Starts from an empty object, so the dump shows exactly what stamp_stop added. Only a cancel
    // with "owner" or "quit" gains a key; the word "restart", or a status question with "owner",
    // leaves the object as it was.
    const auto stamped = [](const rw::ReconcileAction& action, std::optional<std::string> word) {
        Json out = Json::object();
        rw::stamp_stop(out, action, word);
        return out.dump();
    };
    EXPECT_EQ(stamped(rw::Cancel{.turn = 1}, "owner"), R"({"stop":"owner"})");
    EXPECT_EQ(stamped(rw::Cancel{.turn = 1}, "quit"), R"({"stop":"quit"})");
    EXPECT_EQ(stamped(rw::Cancel{.turn = 1}, "restart"), "{}");
    EXPECT_EQ(stamped(rw::Status{}, "owner"), "{}");
}

TEST(ReconcileWire, OnlyAReceiptThatEchoesTheQuestionIsUsed) {
    struct Case {
        std::string_view name;
        Json reply;
        rw::ReconcileAction action;
        bool accepted;
    };
    const rw::ReconcileAction status = rw::Status{};
    // A status question about s1 accepts a receipt bound to s1 and refuses one bound to s9. For an
    // unsent question the bound session must instead be the target, s2. Turn 0 is the special
    // number: its record keeps turn 0 while the receipt says 1, so 1 is accepted and 2 is not. A
    // cancel needs a final state, so "withdrawn" passes and "running" does not.
    const Case cases[] = {
        {"status, no interruption", reply("running", "s1", 1), status, true},
        {"status false", [] { auto r = reply("running", "s1", 1); r["status"] = false; return r; }(), status, false},
        {"no interruption key", [] { auto r = reply("running", "s1", 1); r["data"]["recovery"].erase("interruption"); return r; }(),
         status, false},
        {"null interruption", reply("running", "s1", 1, nullptr), status, false},
        {"another attempt", [] { auto r = reply("running", "s1", 1); r["data"]["recovery"]["attempt"] = "a2"; return r; }(),
         status, false},
        {"an unknown state", reply("lost", "s1", 1), status, false},
        {"a bound session that is not a plain name", reply("running", "../s1", 1), status, false},
        {"bound elsewhere", reply("running", "s9", 1), status, false},
        {"rebound to this session", reply("running", "s1", 1, interruption("rebound", "unsent", 1, "s0", "s1")), status,
         true},
        {"cancel, final, no interruption", reply("withdrawn", "s1", 4), rw::Cancel{.turn = 4}, true},
        {"cancel, not final", reply("running", "s1", 4), rw::Cancel{.turn = 4}, false},
        {"unsent needs an interruption", reply("running", "s2", 1), rw::Unsent{.target_sid = "s2", .turn = 1}, false},
        {"unsent, rebound turn 0 answered as 1",
         reply("delivered", "s2", 1, interruption("rebound", "unsent", 0, "s1", "s2")),
         rw::Unsent{.target_sid = "s2", .turn = 0}, true},
        {"rebound turn 0 with a receipt turn 2",
         reply("delivered", "s2", 2, interruption("rebound", "unsent", 0, "s1", "s2")),
         rw::Unsent{.target_sid = "s2", .turn = 0}, false},
        {"uncertain, dispatched", reply("running", "s1", 3, interruption("uncertain", "dispatched", 3)),
         rw::Uncertain{.turn = 3}, true},
        {"uncertain, dispatch unknown", reply("running", "s1", 3, interruption("uncertain", "unknown", 3)),
         rw::Uncertain{.turn = 3}, false},
        {"an interruption of another version",
         reply("running", "s1", 3, [] { auto i = interruption("uncertain", "dispatched", 3); i["version"] = 2; return i; }()),
         rw::Uncertain{.turn = 3}, false},
        {"a negative machine",
         reply("running", "s1", 3, [] { auto i = interruption("uncertain", "dispatched", 3); i["machine"] = -2; return i; }()),
         rw::Uncertain{.turn = 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row is read against the same identity, so only the reply and the action decide. A
        // refusal is kind 1 whatever the mismatch was.
        const auto parsed = rw::parse(c.reply, identity, c.action);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), (rw::Error{.kind = 1}));
        }
    }
}

TEST(ReconcileWire, ReceiptPredicates) {
    // Goes through parse() rather than filling in a receipt by hand, so the predicates see a
    // record as the wire delivers it. The dereference relies on this reply being accepted for an
    // unsent question to s2.
    const auto rebound = *rw::parse(reply("running", "s2", 1, interruption("rebound", "unsent", 1, "s1", "s2")),
                                    identity, rw::Unsent{.target_sid = "s2", .turn = 1});
    EXPECT_TRUE(rw::can_dispatch_to(rebound, "s2"));
    EXPECT_FALSE(rw::can_dispatch_to(rebound, "s1"));
    EXPECT_FALSE(rw::terminal(rebound));
    EXPECT_FALSE(rw::dispatched_or_stopped(rebound));
    rw::Receipt expired{.state = rw::Receipt::State::expired};
    EXPECT_TRUE(rw::terminal(expired));
    EXPECT_TRUE(rw::dispatched_or_stopped(expired));
    // The state "answered" does not count as dispatched by itself. The same receipt counts once
    // its interruption says "dispatched", whereas "expired" above needs no interruption at all.
    rw::Receipt answered{.state = rw::Receipt::State::answered};
    EXPECT_FALSE(rw::dispatched_or_stopped(answered));
    answered.interruption = {{"dispatch", "dispatched"}};
    EXPECT_TRUE(rw::dispatched_or_stopped(answered));
}

TEST_F(Exchanges, ReconcileClassifiesStatusesAndRefreshesOnce) {
    struct Case {
        std::vector<support::FakeReply> replies;
        std::expected<rw::Receipt, rw::Error> answer;
        std::size_t requests;
    };
    // The expected receipt is parsed from the same reply that the platform will send, so the
    // comparison covers the whole receipt and not just success.
    const auto receipt = *rw::parse(reply("running", "s1", 1), identity, rw::Status{});
    // Only kind 0 keeps the HTTP status, as in 404 or a second 401. The other kinds leave it at 0,
    // so a 503 and a 429 give equal errors.
    const auto fail = [](std::uint16_t kind, std::uint16_t status = 0) {
        return std::unexpected(rw::Error{.kind = kind, .status = status});
    };
    const Case cases[] = {
        {{{.status = 200, .body = reply("running", "s1", 1).dump()}}, receipt, 1},
        {{{.status = 404}}, fail(0, 404), 1},
        {{{.status = 503}}, fail(2), 1},
        {{{.status = 200, .body = "<html>"}}, fail(1), 1},
        {{{.status = 401}, {.status = 200, .body = reply("running", "s1", 1).dump()}}, receipt, 2},
        {{{.status = 401}, {.status = 401}}, fail(0, 401), 2},
        // Last: its back-off holds every later question back.
        {{{.status = 429}}, fail(2), 1},
    };
    for (const auto& c : cases) {
        // The platform remembers requests across rows, so each row is judged by the difference.
        const auto before = sent(reconcile_route).size();
        for (const auto& r : c.replies) {
            platform_.reply("POST", reconcile_route, r);
            // Each 401 gets a token reply of its own, so in the row with two of them a second
            // refresh would not fail for want of an answer. The count of 2 is what shows that the
            // exchange gives up after one retry.
            if (r.status == 401) platform_.reply("POST", "/api/refresh_token", 200, refreshed_token);
        }
        EXPECT_EQ(reconcile(identity, rw::Status{}), c.answer) << c.replies.front().status;
        const auto requests = sent(reconcile_route);
        EXPECT_EQ(requests.size() - before, c.requests);
    }
    // This is the request answered 429, sent after the rows with a 401. It carries "tok2", so the
    // refreshed token was kept for later calls and not used for the retry alone.
    const auto last = sent(reconcile_route).back();
    EXPECT_EQ(last.header("Authorization"), "Bearer tok2");
    EXPECT_EQ(last.body,
              R"({"machine_uid":"m-1","source_sid":"s1","request":9,"attempt":"a1","group":4,"agent":5,)"
              R"("ownership_epoch":3,"action":"status"})");
}

TEST_F(Exchanges, ReconcileSendsNothingItCannotAskOrForAnotherOwner) {
    // Three refusals before sending: a target equal to the source and an epoch of 4 against the
    // owner's 3 both give kind 4, and a session of user 8 against owner 7 gives kind 3.
    EXPECT_EQ(reconcile(identity, rw::Unsent{.target_sid = "s1", .turn = 1}), std::unexpected(rw::Error{.kind = 4}));
    auto other_epoch = identity;
    other_epoch.ownership_epoch = 4;
    EXPECT_EQ(reconcile(other_epoch, rw::Status{}), std::unexpected(rw::Error{.kind = 4}));
    auth::set_session(*auth_, auth::Session{.token = "tok", .user = {{"id", 8}}});
    EXPECT_EQ(reconcile(identity, rw::Status{}), std::unexpected(rw::Error{.kind = 3}));
    EXPECT_TRUE(sent(reconcile_route).empty());

    // A cancel stopped by the owner says so.
    auth::set_session(*auth_, auth::Session{.token = "tok", .user = {{"id", 7}}});
    platform_.reply("POST", reconcile_route, 200, reply("withdrawn", "s1", 2).dump());
    EXPECT_TRUE(reconcile(identity, rw::Cancel{.turn = 2}, "owner"));
    // The stop word comes last, after the turn, which lets ends_with check the tail without
    // repeating the identity fields.
    EXPECT_TRUE(sent(reconcile_route).back().body.ends_with(R"("action":"cancel","turn":2,"stop":"owner"})"));
}

// The origin is a parameter so that a test can name another server. The epoch and the owner match
// the fixture's sign-in, and record() below echoes the sessions, the agent and the epoch.
refresh_store::Operation operation_of(const std::string& origin) {
    refresh_store::Operation operation;
    operation.operation = "op1";
    operation.source_sid = "s1";
    operation.target_sid = "s2";
    operation.group = 4;
    operation.agent = 5;
    operation.source = {.ownership_epoch = 3, .origin = origin, .owner = 7};
    operation.phase = refresh_store::Phase::preparing;
    return operation;
}

// Gives a good refresh reply, then lets `changes` replace or add single fields, so a bad row
// differs from the good one in just what it names. The expiry of 12.2 is a fraction on purpose:
// its lease is 13.
Json record(Json changes = Json::object()) {
    Json refresh = {{"version", 1},     {"operation", "op1"}, {"source_sid", "s1"}, {"target_sid", "s2"},
                    {"agent", 5},       {"ownership_epoch", 3}, {"phase", "standby"}, {"expires", 12.2}};
    for (auto& [key, value] : changes.items()) refresh[key] = value;
    return {{"status", true}, {"data", {{"refresh", refresh}}}};
}

TEST_F(Exchanges, RefreshClassifiesRepliesAndRefreshesOnce) {
    using context_refresh::RefreshFailure;
    struct Case {
        std::string_view name;
        std::vector<support::FakeReply> replies;
        std::optional<RefreshFailure> failure;
        std::size_t requests;
    };
    // An HTTP refusal such as 409 or a repeated 401 is "refused" and 404 has its own class. A 503
    // is "unavailable", and so is a 200 whose body is not usable: wrong version, a successor other
    // than s2, an agent sent as "5" instead of 5, or broken JSON.
    const Case cases[] = {
        {"good", {{.status = 200, .body = record().dump()}}, std::nullopt, 1},
        {"no refresh there", {{.status = 404}}, RefreshFailure::not_found, 1},
        {"refreshed", {{.status = 401}, {.status = 200, .body = record().dump()}}, std::nullopt, 2},
        {"still unauthorized", {{.status = 401}, {.status = 401}}, RefreshFailure::refused, 2},
        {"busy", {{.status = 503}}, RefreshFailure::unavailable, 1},
        {"conflict", {{.status = 409}}, RefreshFailure::refused, 1},
        {"version 2", {{.status = 200, .body = record({{"version", 2}}).dump()}}, RefreshFailure::unavailable, 1},
        {"another operation's successor", {{.status = 200, .body = record({{"target_sid", "s3"}}).dump()}},
         RefreshFailure::unavailable, 1},
        {"an agent as text", {{.status = 200, .body = record({{"agent", "5"}}).dump()}}, RefreshFailure::unavailable, 1},
        {"not JSON", {{.status = 200, .body = "{"}}, RefreshFailure::unavailable, 1},
    };
    const auto operation = operation_of(platform_.origin());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sent(refresh_route).size();
        for (const auto& r : c.replies) {
            platform_.reply("POST", refresh_route, r);
            if (r.status == 401) platform_.reply("POST", "/api/refresh_token", 200, refreshed_token);
        }
        const auto answer = refresh(operation);
        if (c.failure) {
            EXPECT_EQ(answer, std::unexpected(*c.failure));
        } else {
            // ASSERT ends the test at once, so the answer is not dereferenced when there is none.
            ASSERT_TRUE(answer);
            EXPECT_EQ(context_refresh::lease_expiry(*answer), 13U);
        }
        EXPECT_EQ(sent(refresh_route).size() - before, c.requests);
    }
    const auto last = sent(refresh_route).back();
    EXPECT_EQ(last.header("Authorization"), "Bearer tok2");
    EXPECT_EQ(last.body,
              R"({"machine_uid":"m-1","action":"prepare","operation":"op1","source_sid":"s1","target_sid":"s2",)"
              R"("group":4,"agent":5,"ownership_epoch":3})");

    // Another server's operation, or signed out: nothing is sent.
    const auto before = sent(refresh_route).size();
    // A foreign origin is refused for good, while being signed out counts as unavailable. Signing
    // out comes last because the session is not restored afterwards.
    EXPECT_EQ(refresh(operation_of("https://elsewhere.example")), std::unexpected(RefreshFailure::refused));
    auth::set_session(*auth_, std::nullopt);
    EXPECT_EQ(refresh(operation), std::unexpected(RefreshFailure::unavailable));
    EXPECT_EQ(sent(refresh_route).size(), before);
}

TEST_F(Exchanges, A429ToEitherExchangeHoldsEveryCallOfTheProgramBack) {
    using context_refresh::RefreshFailure;
    auto& logs = support::LogCapture::install();
    logs.clear();
    // take_messages() hands over what was logged since the last call, so each use counts one
    // back-off only. The whole text is compared, including the 7s that comes from the Retry-After
    // header.
    const auto backoff_lines = [&logs] {
        return std::ranges::count(
            logs.take_messages(),
            std::string{"machine: Corvane asked this computer to slow down (HTTP 429) — its own requests wait 7s"});
    };
    const support::FakeReply slow_down{.status = 429, .headers = {{"Retry-After", "7"}}};
    const auto operation = operation_of(platform_.origin());

    // A refresh answered 429 keeps its own class and starts the back-off;
    // while it lasts neither exchange asks, and each fails as passing.
    platform_.reply("POST", refresh_route, slow_down);
    EXPECT_EQ(refresh(operation), std::unexpected(RefreshFailure::refused));
    // No second reply is queued. The answer changes from refused to unavailable because the call
    // is held back locally, and the total of one request over all routes confirms it.
    EXPECT_EQ(refresh(operation), std::unexpected(RefreshFailure::unavailable));
    EXPECT_EQ(reconcile(identity, rw::Status{}), std::unexpected(rw::Error{.kind = 2}));
    EXPECT_EQ(platform_.requests().size(), 1U);
    // Besides checking the length, this moves the clock past the back-off. Without it the
    // reconcile below would be held back and its 429 never fetched.
    EXPECT_TRUE(holds_the_beat_for(7s));
    EXPECT_EQ(backoff_lines(), 1);

    // The same for a reconcile, once that back-off has passed.
    platform_.reply("POST", reconcile_route, slow_down);
    // A reconcile answered 429 and one held back both give kind 2, so the result cannot tell them
    // apart. The request counts below show that this one was sent and the refresh after it was
    // not.
    EXPECT_EQ(reconcile(identity, rw::Status{}), std::unexpected(rw::Error{.kind = 2}));
    EXPECT_EQ(refresh(operation), std::unexpected(RefreshFailure::unavailable));
    EXPECT_EQ(sent(reconcile_route).size(), 1U);
    EXPECT_EQ(platform_.requests().size(), 2U);
    EXPECT_TRUE(holds_the_beat_for(7s));
    EXPECT_EQ(backoff_lines(), 1);

    // With the second back-off over as well, an ordinary refresh goes through again, so a hold
    // leaves nothing behind.
    platform_.reply("POST", refresh_route, 200, record().dump());
    EXPECT_TRUE(refresh(operation));
}

TEST_F(Exchanges, ARefreshReplyPastTheSharedClientsLimitIsNoAnswer) {
    EXPECT_EQ(machine::reply_body_limit, std::size_t{4} * 1024 * 1024);
    // Three reads of libcurl's 16 KiB buffer and a bit: the body is gathered
    // across reads, as one at the program's limit is.
    constexpr std::size_t limit = 3 * 16 * 1024 + 5;
    // A machine state of its own carries the small limit of 49157 bytes, while the sign-in,
    // runtime and clock stay the fixture's.
    machine::MachineState held{
        machine::MachineDeps{.machine_uid = "m-1", .client = shared_client(runtime_, limit), .clock = &clock_}};
    std::string body = record().dump();
    // JSON allows trailing spaces, so the padded body still parses. The two replies differ only in
    // length: 49157 bytes is accepted and 49158 is not, which makes the limit inclusive.
    body.resize(limit, ' ');
    platform_.reply("POST", refresh_route, 200, body);
    platform_.reply("POST", refresh_route, 200, body + " ");
    const auto operation = operation_of(platform_.origin());
    EXPECT_TRUE(refresh(operation, held));
    EXPECT_EQ(refresh(operation, held), std::unexpected(context_refresh::RefreshFailure::unavailable));
}

TEST(RefreshLease, IsTheExpiryRoundedUpWhenItIsAPositiveNumber) {
    struct Case {
        Json expires;
        std::optional<std::uint64_t> lease;
    };
    // A fraction is rounded up, 12.2 to 13, and a whole 12 stays 12. The last two rows sit at the
    // edge of 64 bits: the largest integer becomes 2^64 as a double, one too many to fit, so it
    // gives no lease. The literal 1.8446744073709550e19 is stored as 2^64 - 2048, the largest
    // double below that edge, and is kept exactly.
    const Case cases[] = {
        {12.2, 13U}, {12, 12U}, {0, std::nullopt}, {-1, std::nullopt}, {"5", std::nullopt},
        {18446744073709551615ULL, std::nullopt}, {1.8446744073709550e19, 18446744073709549568ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(context_refresh::lease_expiry({{"expires", c.expires}}), c.lease) << c.expires;
    // A record without the key gives no lease either, the same as an expiry that is zero, negative
    // or text.
    EXPECT_EQ(context_refresh::lease_expiry(Json::object()), std::nullopt);
}

}  // namespace
}  // namespace corvane::agents
