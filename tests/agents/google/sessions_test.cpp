// A helper session's Google servers, from connected accounts whose keys
// rest in a real keyring on a private bus.

#include "agents/google/sessions.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "rt/random_id.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/google_account.h"
#include "support/keyring.h"
#include "support/log_capture.h"

namespace corvane::agents::google {
namespace {

using Json = nlohmann::ordered_json;

// Must stay above the keyring environment, which is built from this reference: variables of one
// file are initialised in the order they are declared.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
// Nothing reads this reference; it exists so that its initialiser registers the environment before
// the tests start.
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

// The sign-in used both to connect the accounts and to prepare the servers, so every account made
// here belongs to the one asking.
constexpr std::string_view origin = "https://api.example.com";
constexpr std::uint64_t owner = 42;

// One row is enough, even an empty object, since the rows themselves are not judged here. An empty
// list, an object in its place, a missing member and settings that are no object all answer no
// instead of throwing.
TEST(GoogleSessions, OnlyALaunchWithAccountRowsCarriesAccounts) {
    EXPECT_TRUE(carries_accounts(Json{{"google_accounts", Json::array({Json::object()})}}));
    for (const auto& settings : {Json{{"google_accounts", Json::array()}}, Json{{"google_accounts", Json::object()}},
                                 Json::object(), Json::array()})
        EXPECT_FALSE(carries_accounts(settings)) << settings.dump();
}

class GoogleServers : public ::testing::Test {
protected:
    // The keys lie in the keyring, not in the temporary folder, so they would outlast the test.
    // The result is dropped because a test may have removed a key already.
    void TearDown() override {
        for (const auto& local : locals_) static_cast<void>(Keychain{}.remove(local));
    }
    std::string connected() {
        // Noted before the account is connected, so TearDown clears its key even when connecting
        // fails halfway.
        locals_.push_back(rt::random_hex());
        support::connect_google_account(data_, locals_.back(), origin, owner);
        return locals_.back();
    }
    // Each row gets the same id, so the tests tell accounts apart by local and name alone.
    static Json row(const std::string& local, std::string name, std::string state = "ready") {
        return Json{{"local", local}, {"name", std::move(name)}, {"state", std::move(state)}, {"id", 3}};
    }
    std::vector<std::string> names(const std::vector<Json>& servers) const {
        std::vector<std::string> out;
        for (const auto& server : servers) out.push_back(server["name"].get<std::string>());
        return out;
    }
    bool warned(std::string_view line) {
        const auto lines = logs_.take_messages();
        return std::ranges::find(lines, line) != lines.end();
    }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir home_{"corvane-google-sessions"};
    // Built from home_, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    std::filesystem::path data_ = home_ / "data";
    std::vector<std::string> locals_;
};

// Of six rows two are attached. "work" clashes with the earlier "Work", as names are compared
// without regard to case and the first row holds; the others fall out for a missing key, a state
// other than ready, and not being an object.
TEST_F(GoogleServers, ReadyAccountsWithCopyAndKeyAreAttachedOncePerName) {
    const auto work = connected();
    const auto home = connected();
    const auto twin = connected();
    const auto keyless = connected();
    const auto waiting = connected();
    // Takes away just the key; the copy and the record stay, so the missing key alone sets this
    // account apart.
    ASSERT_TRUE(Keychain{}.remove(keyless));
    const Json settings{{"google_accounts", Json::array({row(work, "Work"), row(home, "home"), row(twin, "work"),
                                                         row(keyless, "keyless"), row(waiting, "later", "needs_sign_in"),
                                                         Json("stray")})}};
    const auto shell = support::node_shell(home_.path());
    const auto servers = prepare_servers(data_, settings, shell, origin, owner);
    EXPECT_EQ(names(servers), (std::vector<std::string>{"Work", "home"}));
    EXPECT_TRUE(warned(name_clash));

    // Stops the test here if nothing was attached, since servers[0] below would then be out of
    // range.
    ASSERT_FALSE(servers.empty());
    const auto copy = *account_dir(data_, work);
    // Objects of ordered_json compare in member order, so this pins the order of the members as
    // well as their values. The command comes from the same shell that was passed in.
    const Json expected{
        {"name", "Work"},
        {"command", node_of(shell)->string()},
        {"args", Json::array({(copy / "dist/index.js").string()})},
        {"env", Json::array({Json{{"name", "GEMINI_CLI_WORKSPACE_FORCE_FILE_STORAGE"}, {"value", "true"}},
                             Json{{"name", "WORKSPACE_FEATURE_OVERRIDES"}, {"value", default_switch_list()}},
                             Json{{"name", "BROWSER"}, {"value", "www-browser"}}})},
    };
    EXPECT_EQ(servers[0], expected);
    // Preparing the servers moves the key from the keyring into a file of the account copy, where
    // it was not asked for by this test in any other way.
    EXPECT_TRUE(std::filesystem::is_regular_file(copy / key_file_name));

    // The account without a key needs a new sign-in; one the platform does
    // not report ready is left as it is.
    EXPECT_TRUE(recorded(data_, keyless, SignIn::needs_sign_in));
    EXPECT_TRUE(recorded(data_, waiting, SignIn::ready));
    // The clash cost this account its server, not its sign-in.
    EXPECT_TRUE(recorded(data_, twin, SignIn::ready));
}

// Pairs a good account with one that lacks its key, to show that missing Node stops both the
// attaching and the marking of lost sign-ins.
TEST_F(GoogleServers, WithoutNodeNothingIsAttachedAndNothingRecorded) {
    const auto work = connected();
    const auto keyless = connected();
    ASSERT_TRUE(Keychain{}.remove(keyless));
    const Json settings{{"google_accounts", Json::array({row(work, "Work"), row(keyless, "keyless")})}};
    // The search path names one folder that is not created here, so no Node can be found whatever
    // the computer has installed.
    shellenv::ShellEnv bare{.path = {home_ / "empty"}, .home = home_.path().string()};
    EXPECT_TRUE(prepare_servers(data_, settings, bare, origin, owner).empty());
    EXPECT_TRUE(warned(no_node));
    // With Node present this account would be marked needs_sign_in, as in the test above; here it
    // keeps the state that connecting gave it.
    EXPECT_TRUE(recorded(data_, keyless, SignIn::ready));
    // The keys were put in place all the same.
    EXPECT_TRUE(std::filesystem::is_regular_file(*account_dir(data_, work) / key_file_name));
}

}  // namespace
}  // namespace corvane::agents::google
