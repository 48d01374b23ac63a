// Plans carried out in the program assembled through its setup: the fake
// platform takes the results, the extension's stand-in on the published MCP
// SDK runs the tools of an account connected here, and the account's plan
// ledger answers a plan seen before without running it again.

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../reading/raw_mail.h"
#include "agents/connection/group_probe.h"
#include "agents/google/extension.h"
#include "agents/mail/watch/plan_ledger.h"
#include "agents/mail/watch/plans.h"
#include "app/program.h"
#include "app/setup.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/google_account.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::watch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

constexpr std::string_view register_path = "/api/corvane/machine/register";
constexpr std::string_view result_target = "/api/corvane/desktop/google/watch/result";
constexpr std::uint64_t owner = 42;

constexpr std::string_view message =
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Lunch\r\n\r\nSee you.\r\n";

class PlansRun : public ::testing::Test {
protected:
    void SetUp() override {
        agents::testing::become_subreaper();
        support::use_private_homes(home_.path());
        std::filesystem::create_directories(data_);
        support::write_file(data_ / "machine_uid", "uid-1");
        platform_.reply("POST", std::string{register_path}, 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
        auto params = corvane::test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        params.capture = [shell = support::node_shell(home_.path())] { return shell; };
        program_ = std::make_unique<corvane::test::Program>(corvane::test::ProgramOptions{.asset_root = std::string{corvane::test::e2e_pages}},
                                                   std::move(params));
        static_cast<void>(support::connect_google_account(data_, local_, platform_.origin(), owner,
                                                          std::string("k\0y", 3), std::string{support::sample_token},
                                                          support::KeyIn::direct_copy));
        auth::set_session(app(), auth::Session{.token = "t-1", .user = Json{{"id", owner}}});
        ASSERT_TRUE(support::pump_until([&] { return !sent(register_path).empty(); }));
    }
    void TearDown() override {
        for (const auto& start : scenario_.starts())
            EXPECT_TRUE(agents::testing::group_gone(start["pid"].get<pid_t>()));
        program_.reset();
    }

    framework::App& app() { return program_->app(); }

    void run(const Json& plans) {
        auto context = app().state<auth::AuthState>().context().value();
        auto done = support::start(app().state<rt::Runtime>(),
                                   run_plans(plans_of(&plans, local_), app(), local_, std::move(context), owner));
        ASSERT_TRUE(support::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
        done.get();
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    [[nodiscard]] std::vector<std::string> results() const {
        std::vector<std::string> out;
        for (const auto& request : sent(result_target)) out.push_back(request.body);
        return out;
    }
    [[nodiscard]] std::vector<std::string> tools() const {
        std::vector<std::string> out;
        for (const auto& request : scenario_.requests())
            if (request.value("method", "") == "tools/call")
                out.push_back(request["params"]["name"].get<std::string>() + " " +
                              request["params"]["arguments"].dump());
        return out;
    }
    [[nodiscard]] Json plan(std::uint64_t id, Json extra) const {
        Json out{{"id", id}, {"account", local_}, {"message_ids", {"m1"}}};
        for (auto& [key, value] : extra.items()) out[key] = value;
        return out;
    }
    [[nodiscard]] std::filesystem::path ledger() const { return *plans_file(data_, local_); }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir home_{"corvane-plans"};
    std::filesystem::path data_ = home_ / "data";
    std::string local_ = rt::random_hex();
    support::FakePlatform platform_;
    corvane::test::OpenedPages opened_;
    support::GoogleScenario scenario_{home_.path()};
    std::unique_ptr<corvane::test::Program> program_;
};

TEST_F(PlansRun, RefusedPlansAreToldWithoutStartingTheExtension) {
    const auto stranger = rt::random_hex();
    run(Json::array({plan(1, {{"kind", "archive"}, {"account", stranger}}), plan(2, Json::object()),
                     Json{{"id", 0}, {"kind", "archive"}}}));
    EXPECT_EQ(results(), (std::vector<std::string>{R"({"id":1,"ok":false,"error":"bad_args","machine_uid":"uid-1"})",
                                                   R"({"id":2,"ok":false,"error":"bad_args","machine_uid":"uid-1"})"}));
    EXPECT_TRUE(scenario_.starts().empty());
    EXPECT_FALSE(std::filesystem::exists(ledger()));
}

TEST_F(PlansRun, AReplyIsSentOnceAndAnsweredFromTheLedgerAfter) {
    scenario_.set(Json{{"tools",
                        {{"gmail_get",
                          {{"id", "m1"},
                           {"threadId", "t1"},
                           {"labelIds", {"INBOX"}},
                           {"raw", watch::test::gmail_raw(message)},
                           {"subject", "Lunch"}}},
                         {"gmail_createDraft", {{"id", "d1"}}},
                         {"gmail_sendDraft", {{"id", "s1"}}}}}});
    const auto plans = Json::array({plan(5, {{"kind", "reply"}, {"thread_id", "t1"}, {"text", "Yes"}}),
                                    plan(6, {{"kind", "label"}, {"label", "inbox"}}),
                                    plan(7, {{"kind", "archive"}})});
    run(plans);
    const std::vector<std::string> calls = {
        R"(gmail_get {"messageId":"m1","format":"raw"})",
        R"(gmail_get {"messageId":"m1","format":"metadata"})",
        R"(gmail_createDraft {"to":["ann@example.org"],"subject":"Re: Lunch","body":"Yes","threadId":"t1"})",
        R"(gmail_sendDraft {"draftId":"d1"})",
        R"(gmail_batchModify {"messageIds":["m1"],"removeLabelIds":["INBOX"]})",
    };
    EXPECT_EQ(tools(), calls);
    const std::vector<std::string> told = {R"({"id":5,"ok":true,"machine_uid":"uid-1"})",
                                           R"({"id":6,"ok":false,"error":"system_label","machine_uid":"uid-1"})",
                                           R"({"id":7,"ok":true,"machine_uid":"uid-1"})"};
    EXPECT_EQ(results(), told);
    const auto starts = scenario_.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["env"]["WORKSPACE_FEATURE_OVERRIDES"], *google::overrides_on("gmail.write"));
    struct stat info {};
    ASSERT_EQ(::stat(ledger().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(support::read_file(ledger()).starts_with(R"({"version":1,"plans":[{"id":5,)"));

    // The same plans again: answered as before, nothing started or sent.
    run(plans);
    EXPECT_EQ(tools(), calls);
    EXPECT_EQ(scenario_.starts().size(), 1u);
    auto twice = told;
    twice.insert(twice.end(), told.begin(), told.end());
    EXPECT_EQ(results(), twice);
}

TEST_F(PlansRun, APlanCutOffWhileRunningIsNeverRunAgain) {
    PlanLedger marked;
    marked.mark_running(9, 1);
    ASSERT_TRUE(save_plans(ledger(), marked, 1).has_value());
    const auto stranger = rt::random_hex();
    run(Json::array({plan(9, {{"kind", "archive"}})}));
    EXPECT_EQ(results(),
              std::vector<std::string>{R"({"id":9,"ok":false,"error":"interrupted_unknown","machine_uid":"uid-1"})"});
    EXPECT_TRUE(scenario_.starts().empty());
    const auto stored = read_plans(ledger());
    ASSERT_TRUE(stored && stored->find(9) && stored->find(9)->result);
    EXPECT_EQ(*stored->find(9)->result, failed("interrupted_unknown"));

    // A ledger that cannot be read runs nothing and tells nothing.
    support::write_file(ledger(), "{");
    run(Json::array({plan(10, {{"kind", "archive"}})}));
    EXPECT_EQ(results().size(), 1u);
    EXPECT_TRUE(scenario_.starts().empty());
    static_cast<void>(stranger);
}

TEST_F(PlansRun, ARunThatCannotStartFailsEveryPlanWithItsWord) {
    // An account not connected here is no one's: the run refuses it whole.
    const auto stranger = rt::random_hex();
    Json plans = Json::array({Json{{"id", 3}, {"account", stranger}, {"message_ids", {"m1"}}, {"kind", "archive"}},
                              Json{{"id", 4}, {"account", stranger}, {"message_ids", {"m1"}}}});
    auto context = app().state<auth::AuthState>().context().value();
    auto done = support::start(app().state<rt::Runtime>(),
                               run_plans(plans_of(&plans, stranger), app(), stranger, std::move(context), owner));
    ASSERT_TRUE(support::pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(results(), (std::vector<std::string>{R"({"id":3,"ok":false,"error":"not_owner","machine_uid":"uid-1"})",
                                                   R"({"id":4,"ok":false,"error":"not_owner","machine_uid":"uid-1"})"}));
    EXPECT_TRUE(scenario_.starts().empty());
}

}  // namespace
}  // namespace corvane::agents::watch
