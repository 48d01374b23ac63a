// The capacity cache as the program assembles itself: a snapshot saved by an
// earlier run is what the account row shows before any check has run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "app/router.h"
#include "app/setup.h"
#include "framework/app.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "local_call.h"
#include "program.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

// Initialised before main runs, so the call is made before the first test starts; nothing reads
// the reference afterwards.
[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

constexpr std::int64_t day = 86'400;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The home folder and the opened pages outlive the program: program_ is declared last and TearDown
// drops it first, so what it was started with still exists while it shuts down.
class CapacityCache : public ::testing::Test {
protected:
    void SetUp() override { support::use_private_homes(home_.path()); }
    void TearDown() override { program_.reset(); }

    // Kept out of SetUp so that a test can put files into the home folder first; what the program
    // loads at start-up has to be there before this call.
    void start() {
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   test::quiet_params(home_.path(), opened_));
    }
    // The engine rows as the pages get them.
    Json engines() {
        // The reply callback fills this local by reference, possibly after route has returned,
        // hence the pumping below. If no answer comes in time, the expectation fails and a null
        // value is returned.
        std::optional<Json> answer;
        auto invocation = test::local_call("agent_engines", Json::object(), "main", [&](bool ok, Json value) {
            EXPECT_TRUE(ok) << value.dump();
            answer = std::move(value);
        });
        EXPECT_EQ(app::router::route(program_->app(), invocation), framework::Handled::yes);
        EXPECT_TRUE(support::pump_until([&] { return answer.has_value(); }));
        return answer.value_or(Json());
    }

    support::TempDir home_{"corvane-capacity-app"};
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
};

TEST_F(CapacityCache, ASavedSnapshotIsTheAccountRowsCapacityAfterARestart) {
    const auto checked = now_seconds() - 6 * day;
    // One window object serves the current limits, the history entry and the expected values, so a
    // change made to it on its way through the program shows as a mismatch.
    const Json window{{"info", {{"rateLimitType", "five_hour"}, {"utilization", 42.0}}}, {"at", checked}};
    // The entry key joins the engine id and the profile id, matching the account registered below.
    // The file says saved is false, state is ok and an attempt was made; the checks further down
    // expect other values for these three.
    const Json file{{"version", 1},
                    {"entries",
                     {{"claude-agent/work",
                       {{"identity", nullptr},
                        {"snapshot",
                         {{"revision", 12},
                          {"limits", {{"five_hour", window}}},
                          {"checked_at", checked},
                          {"last_attempt_at", checked},
                          {"state", "ok"},
                          {"error", nullptr},
                          {"saved", false},
                          {"history", Json::array({{{"at", checked}, {"limits", {{"five_hour", window}}}}})}}}}}}}};
    // A Claude account as an earlier run registered it, and its cache.
    auto registry = agents::profiles::Profiles::load(home_ / "data/agents/profiles.json");
    ASSERT_TRUE(registry.add_at_limit(home_ / "data", "claude-agent", "Work", "work", 1,
                                      agents::profiles::Profiles::Limit::skip));
    ASSERT_TRUE(registry.save(home_ / "data/agents/profiles.json"));
    support::write_file(home_ / "data/agents/capacity.json", file.dump());
    start();

    std::optional<Json> capacity;
    for (const auto& row : engines())
        if (row.at("id") == "claude-agent")
            for (const auto& account : row.at("profiles"))
                if (account.at("id") == "work") capacity = account.at("capacity");
    // Stays empty if no claude-agent row has a profile with the id work, so the test must stop
    // here before dereferencing it.
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->at("saved"), true);
    EXPECT_EQ(capacity->at("state"), "not_reported");
    EXPECT_EQ(capacity->at("checked_at"), checked);
    EXPECT_EQ(capacity->at("limits"), (Json{{"five_hour", window}}));
    EXPECT_EQ(capacity->at("history").size(), 1u);
    EXPECT_EQ(capacity->at("last_attempt_at"), nullptr);

    // The reconciliation at start-up saved it back, still the same facts.
    const auto saved = Json::parse(support::read_file(home_ / "data/agents/capacity.json"));
    const auto& snapshot = saved.at("entries").at("claude-agent/work").at("snapshot");
    // The test itself wrote false here, so true shows that the program rewrote the file on disk.
    EXPECT_EQ(snapshot.at("saved"), true);
    EXPECT_EQ(snapshot.at("limits"), (Json{{"five_hour", window}}));
}

}  // namespace
}  // namespace corvane
