// Energy checks in the program assembled through its setup: a check in a
// heartbeat reply reaches the energy ledger, is claimed with this
// computer's id and answered on the platform.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "program.h"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;

// Called for its effect while the namespace's variables are initialised; the test never reads the
// reference, hence maybe_unused.
[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

// The same id goes into the heartbeat reply, the claim reply and both expected bodies, so an
// answer for any other check fails the comparison.
constexpr std::string_view request = "00000000-0000-4000-8000-000000000041";
constexpr std::string_view claim_path = "/api/corvane/desktop/agent/energy/claim";
constexpr std::string_view complete_path = "/api/corvane/desktop/agent/energy/complete";

TEST(ProgramEnergy, AHeartbeatsCheckIsClaimedAndAnswered) {
    support::TempDir home{"corvane-energy"};
    support::use_private_homes(home.path());
    support::FakePlatform platform;
    platform.reply("POST", "/api/corvane/machine/register", 200,
                   R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
    // json::array fixes the outer level as a list holding one check; bare braces around a single
    // value can collapse into that value.
    platform.reply("POST", "/api/corvane/machine/heartbeat", 200,
                   json{{"status", true},
                        {"data", {{"energy_checks", json::array({json{{"agent", 11}, {"request", request}}})}}}}
                       .dump());
    platform.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
    // A configured source without a binding on this computer.
    platform.reply("POST", std::string{claim_path}, 200,
                   json{{"status", true},
                        {"data", {{"request", request}, {"agent", 11}, {"group", 5}, {"owner", 7},
                                  {"ownership_epoch", 3}, {"source", "configured"}, {"engine", "gemini"},
                                  {"profile", "default"}, {"deadline", 4'000'000'000}}}}
                       .dump());
    platform.reply("POST", std::string{complete_path}, 200, R"({"status":true,"data":{"accepted":true}})");

    test::OpenedPages opened;
    auto params = test::quiet_params(home.path(), opened);
    params.api_base = platform.origin();
    // The address must be set before params is moved in here. opened is declared earlier, so it is
    // destroyed after the program.
    test::Program program{test::ProgramOptions{.asset_root = std::string{test::e2e_pages}}, std::move(params)};
    auto& app = program.app();
    auth::set_session(app, auth::Session{.token = "energy-token", .user = json{{"id", 7}}});
    // Later calls must find the same requests again, so moving them out in the loop relies on
    // requests() handing over a list of its own.
    const auto sent = [&](std::string_view path) {
        std::vector<support::RecordedRequest> out;
        for (auto& recorded : platform.requests())
            if (recorded.path() == path) out.push_back(std::move(recorded));
        return out;
    };
    // Waiting for the registration puts it ahead of the beat kicked below.
    ASSERT_TRUE(support::pump_until([&] { return !sent("/api/corvane/machine/register").empty(); }));
    machine::kick_now(app);
    // This wait also guarantees that index 0 of the complete_path list exists in the checks below.
    ASSERT_TRUE(support::pump_until([&] { return !sent(complete_path).empty(); }));

    const std::string uid = support::read_file(home / "data" / "machine_uid");
    // One claim exactly: this guards the index below and catches a check claimed twice by the time
    // its answer is seen.
    ASSERT_EQ(sent(claim_path).size(), 1u);
    // The bodies are compared as text, so the order of the keys and the explicit null reading are
    // part of what is checked.
    EXPECT_EQ(sent(claim_path)[0].body,
              R"({"agent":11,"request":")" + std::string{request} + R"(","machine_uid":")" + uid + R"("})");
    EXPECT_EQ(sent(complete_path)[0].body, R"({"agent":11,"request":")" + std::string{request} +
                                               R"(","machine_uid":")" + uid +
                                               R"(","outcome":"failed","reason":"source_changed","reading":null})");
    EXPECT_EQ(sent(complete_path)[0].header("Authorization"), "Bearer energy-token");
}

}  // namespace
}  // namespace corvane
