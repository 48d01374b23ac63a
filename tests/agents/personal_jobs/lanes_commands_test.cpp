// The lane settings commands through the program's own router, against the
// fake platform, over the real receipts file.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/personal_jobs/records/store.h"
#include "app/local_call.h"
#include "app/program.h"
#include "app/router.h"
#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"

namespace corvane::agents::personal_jobs {
namespace {

// Held at namespace scope so that the call runs with the other static initialisers, before main
// starts any test; the reference itself is never read.
[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

// The signed-in user's id, which also enters the scope and so the place of the receipts file.
constexpr std::uint64_t owner = 42;
constexpr std::string_view host_path = "/api/corvane/my-agent/host";
constexpr std::string_view inbox_path = "/api/corvane/desktop/agent/inbox";

// What a command's reply callback delivered. The defaults, a refusal with a null value, are what
// `call` returns when no reply came in time.
struct Answer {
    bool ok = false;
    Json value;
};

// Runs a whole program per test, signed in as `owner` and pointed at the fake platform. Tests send
// commands through the router, then judge three things: the answer, the receipts file on disk and
// the requests the platform recorded.
class LaneCommands : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        // Covers requests a test does not script, such as those of a poll, with an empty success;
        // the tests override single paths with `reply`.
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        auto params = test::quiet_params(home_.path(), opened_);
        // Has to be the same origin that `scope` and `source` use, or the sign-in a page claims
        // would not match the program's.
        params.api_base = platform_.origin();
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        auth::set_session(app(), auth::Session{.token = "lanes-token", .user = Json{{"id", owner}}});
    }
    // The program goes here, while the platform and the home folder it works with still exist.
    void TearDown() override { program_.reset(); }

    framework::App& app() { return program_->app(); }
    Scope scope() { return Scope{platform_.origin(), owner, app().state<machine::MachineState>().machine_uid()}; }
    std::filesystem::path file() { return Store::path_of(home_ / "data", scope()); }
    // The sign-in a page says it was opened under. The defaults match the session made in SetUp; a
    // test changes one argument to play a page from another sign-in.
    Json source(std::uint64_t epoch = 0, std::uint64_t who = owner) {
        return Json{{"ownership_epoch", epoch}, {"origin", platform_.origin()}, {"owner", who}};
    }
    // Two results differ in the revision alone, so comparing an answer with `config(n + 1)` shows
    // that a save raised the revision by one and kept the rest.
    static Config config(std::uint64_t revision) {
        Config config = Config::defaults();
        config.revision = revision;
        config.lanes["quick"] = LaneConfig{.enabled = true, .engine = "grok", .profile = "default",
                                           .model = "grok-4", .effort = std::nullopt};
        return config;
    }
    // Puts the file in place without going through the store, so a test can start from any
    // revision or set of receipts. The folder may not exist yet, hence the create_directories.
    void write(const Data& data) {
        std::filesystem::create_directories(file().parent_path());
        support::write_file(file(), compact(to_json(data)).value());
    }
    Data stored(std::uint64_t revision) {
        return Data{.version = 1, .scope = scope(), .config = config(revision), .receipts = {}};
    }

    Answer call(std::string command, Json arguments) {
        std::optional<Answer> answer;
        auto invocation = test::local_call(std::move(command), std::move(arguments), "main",
                                           [&](bool ok, Json value) { answer = Answer{ok, std::move(value)}; });
        // The router only reports that it took the command; the answer comes through the callback,
        // so the loop is pumped until it has arrived.
        EXPECT_EQ(app::router::route(app(), invocation), framework::Handled::yes);
        EXPECT_TRUE(support::pump_until([&] { return answer.has_value(); }));
        return answer.value_or(Answer{});
    }
    // `expected` is separate from the revision inside `edited`, so that a test can make the two
    // disagree.
    Answer set(Config edited, std::uint64_t expected, Json from) {
        return call("my_agent_lanes_set", Json{{"source", std::move(from)}, {"config", to_json(edited)},
                                              {"expected", expected}});
    }
    Answer get(Json from) { return call("my_agent_lanes_get", Json{{"source", std::move(from)}}); }
    // Filters by path alone: for `host_path` both the GET and the POST come back, in recorded
    // order.
    std::vector<support::RecordedRequest> sent(std::string_view path) {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }

    // Members are destroyed in reverse order, so the program, declared last, would go before the
    // folder, platform and page list even without TearDown.
    support::TempDir home_{"lanes-commands"};
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
};

TEST_F(LaneCommands, OnlyThePagesOwnSignInReadsOrSaves) {
    // One wrong ownership epoch with the right owner, then the right epoch with a wrong owner:
    // either mismatch alone is enough to be refused.
    for (const auto& from : {source(1), source(0, 7)}) {
        SCOPED_TRACE(from.dump());
        EXPECT_EQ(get(from).value, "The private settings sign-in changed.");
        EXPECT_EQ(set(config(0), 0, from).value, "The private settings sign-in changed.");
    }
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(sent(host_path).empty());
}

TEST_F(LaneCommands, ASaveNeedsTheRevisionItWasEditedFrom) {
    // The request contradicts itself, revision 3 against an expected 4, and is refused even though
    // no file exists to compare with.
    const auto unchanged = set(config(3), 4, source());
    EXPECT_FALSE(unchanged.ok);
    EXPECT_EQ(unchanged.value, "The local lane settings changed.");
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Now the request agrees with itself at 4 but the file has moved on to 5, which gives a
    // different message.
    write(stored(5));
    const auto moved = set(config(4), 4, source());
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.value, "The local lane configuration changed.");
    EXPECT_TRUE(sent(host_path).empty());
}

TEST_F(LaneCommands, ASaveConfirmsThisComputerAsTheHostAndAsksForOnePoll) {
    write(stored(4));
    platform_.reply("GET", std::string{host_path}, 200, R"({"status":true,"data":{"host_epoch":9}})");
    platform_.reply("POST", std::string{host_path}, 200, R"({"status":true,"data":{}})");
    const auto saved = set(config(4), 4, source());
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value, to_json(config(5)));
    // The save is answered without waiting for the poll, so the inbox request has to be pumped for
    // separately.
    ASSERT_TRUE(support::pump_until([&] { return !sent(inbox_path).empty(); }));
    EXPECT_EQ(sent(inbox_path).size(), 1u);
    // The poll's private-jobs pass reads the host selection too; only the
    // save confirms it, after its own read.
    const auto host = sent(host_path);
    const auto confirm = std::ranges::find(host, "POST", &support::RecordedRequest::method);
    ASSERT_NE(confirm, host.end());
    EXPECT_EQ(std::ranges::count(host, "POST", &support::RecordedRequest::method), 1);
    // Searches only the requests before the POST, so a GET made later by the poll cannot satisfy
    // it.
    EXPECT_NE(std::ranges::find(host.begin(), confirm, "GET", &support::RecordedRequest::method), confirm);
    // Compared as text, so the order of the keys counts too; the 9 is the epoch the scripted GET
    // gave. Doubled braces are fmt's escape for a single one.
    EXPECT_EQ(confirm->body, fmt::format(R"({{"machine_uid":"{}","host_epoch":9}})", scope().machine_uid));
    EXPECT_EQ(confirm->header("Authorization"), "Bearer lanes-token");
    EXPECT_EQ(read_data(support::read_file(file()))->config.revision, 5u);
}

// The file holds paid usage as on and the request has no such key. The stored `true` must not be
// carried over: a missing key counts as off.
TEST_F(LaneCommands, ASettingsPageThatLeavesOutPaidUsageSavesItOff) {
    Data paid = stored(4);
    paid.config.allow_paid_usage = true;
    write(paid);
    platform_.reply("GET", std::string{host_path}, 200, R"({"status":true,"data":{"host_epoch":9}})");
    platform_.reply("POST", std::string{host_path}, 200, R"({"status":true,"data":{}})");
    Json edited = to_json(config(4));
    edited.erase("allow_paid_usage");
    const auto saved = call("my_agent_lanes_set", Json{{"source", source()}, {"config", edited}, {"expected", 4}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(saved.value, to_json(config(5)));
    EXPECT_FALSE(read_data(support::read_file(file()))->config.allow_paid_usage);
}

// The local save comes before any talk with the platform, so each case answers with an error and
// still leaves a raised revision behind.
TEST_F(LaneCommands, APlatformFailureAfterTheSaveKeepsIt) {
    struct Case {
        std::string_view name;
        int get_status;
        std::string_view get_body;
        int post_status;  // 0: never asked
        std::string_view answer;
    };
    const Case cases[] = {
        {"the host cannot be read", 500, "{}", 0, "The private agent service is unavailable."},
        {"the host record has no epoch", 200, R"({"status":true,"data":{"host_epoch":-1}})", 0,
         "The selected computer could not be read."},
        {"the host cannot be confirmed", 200, R"({"status":true,"data":{"host_epoch":3}})", 503,
         "Settings were saved locally; the selected computer could not be confirmed. Retry when online."},
    };
    // With no file yet, the first save is edited from revision 0. The cases share one file, so
    // they save 0, 1 and 2 in turn and leave 1, 2 and 3.
    std::uint64_t revision = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_.reply("GET", std::string{host_path}, c.get_status, std::string{c.get_body});
        if (c.post_status != 0) platform_.reply("POST", std::string{host_path}, c.post_status, "{}");
        const auto answer = set(config(revision), revision, source());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.answer);
        ++revision;
        // Reads back through the command, since the failed answer itself does not tell the new
        // revision.
        const auto read = get(source());
        ASSERT_TRUE(read.ok) << read.value.dump();
        EXPECT_EQ(read.value.at("config").at("revision"), revision);
    }
}

TEST_F(LaneCommands, AReadGivesTheSettingsThePoliciesAndTheFirstTwentyRefusedResults) {
    Data data = stored(2);
    for (unsigned job = 1; job <= 26; ++job) {
        const bool refused = job != 3;  // 25 refused
        // Zero padding to twelve digits makes the ids sort as text in the same order as their
        // numbers, which the checks on the first and last entry rely on.
        Receipt receipt{.binding = {fmt::format("00000000-0000-4000-8000-{:012}", job), 1,
                                    fmt::format("00000000-0000-4000-9000-{:012}", job), 1, "quick", 2, "s-1"},
                        .policy = "ask",
                        .prompt = "p",
                        .acknowledged = true,
                        .dispatch_intent = true,
                        .final_result = Final{FinalState::completed, "done", nullptr},
                        .delivery_refused = refused};
        data.receipts.emplace(receipt.binding.job, std::move(receipt));
    }
    write(data);
    const auto read = get(source());
    ASSERT_TRUE(read.ok) << read.value.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : read.value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "policies", "refused_results"}));
    EXPECT_EQ(read.value.at("config"), to_json(config(2)));
    const auto& refused = read.value.at("refused_results");
    // 25 receipts qualify and 20 are given. Job 3 is skipped, so the twentieth refused one is job
    // 21, not job 20.
    ASSERT_EQ(refused.size(), 20u);
    EXPECT_EQ(refused.front(), to_json(data.receipts.begin()->second));
    EXPECT_EQ(refused.back().at("binding").at("job"), "00000000-0000-4000-8000-000000000021");
    for (const auto& [engine, words] : read.value.at("policies").items())
        EXPECT_EQ(words, engine == "grok" ? Json::array({"full"}) : Json::array({"ask", "auto", "full"})) << engine;

    // Unreadable JSON must give an error rather than pass for a computer with default settings and
    // no receipts.
    support::write_file(file(), "{");
    EXPECT_EQ(get(source()).value, "ReDezidid's saved execution receipts need recovery.");
}

}  // namespace
}  // namespace corvane::agents::personal_jobs
