// Google account connections by machine order, in the program assembled
// through its setup: the fake platform's heartbeat hands out the orders,
// serves the extension's release and takes the answers; the extension's
// stand-in on the published MCP SDK signs the person in and leaves its
// token and key; the key goes into a real keyring on a private bus.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/google/connect.h"
#include "agents/google/direct.h"
#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "app/program.h"
#include "app/setup.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "rt/random_id.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/google_account.h"
#include "support/keyring.h"
#include "support/log_capture.h"
#include "support/tasks.h"
#include "text/digest.h"

namespace corvane::agents::google {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

constexpr std::string_view register_path = "/api/corvane/machine/register";
constexpr std::string_view heartbeat_path = "/api/corvane/machine/heartbeat";
constexpr std::string_view agents_path = "/api/corvane/workspace/agents";
constexpr std::string_view result_path = "/api/corvane/machine/order/result";
constexpr std::string_view archive_path = "/release/google-workspace.tar.gz";
constexpr std::string_view uid = "m-1";
constexpr std::uint64_t owner = 42;
// A key holding a zero byte, as the extension writes it.
constexpr std::string_view key_hex = "00a1ff0002";

enum class Node { found, missing };

class ConnectOrders : public ::testing::Test {
protected:
    void SetUp() override {
        agents::testing::become_subreaper();
        support::use_private_homes(home_.path());
        fs::create_directories(data_);
        support::write_file(data_ / "machine_uid", uid);
        platform_.reply("POST", std::string{register_path}, 200,
                        R"({"status":true,"data":{"machine":{"id":41,"name":"desk"}}})");
        // As the platform does, every order goes out again with each beat
        // until its answer came.
        platform_.respond("POST", std::string{heartbeat_path}, [this](const support::RecordedRequest&) {
            std::lock_guard lock{mutex_};
            Json open = Json::array();
            for (auto& order : orders_)
                if (!answered(order["id"].get<std::uint64_t>())) open.push_back(std::move(order));
            orders_ = std::move(open);
            Json data = Json::object();
            if (!orders_.empty()) data["orders"] = orders_;
            handed_out_ = orders_.size();
            return support::FakeReply{.status = 200, .body = Json{{"status", true}, {"data", data}}.dump()};
        });
        const Json agent{{"id", 2}, {"is_owner", true}, {"owner", {{"id", owner}}}, {"engine", "gemini"},
                         {"ownership_epoch", 0}};
        platform_.respond("GET", std::string{agents_path}, [agent](const support::RecordedRequest&) {
            return support::FakeReply{
                .status = 200, .body = Json{{"status", true}, {"data", {{"agents", Json::array({agent})}}}}.dump()};
        });
        const auto archive = support::google_release();
        platform_.respond("GET", std::string{archive_path},
                          [archive](const support::RecordedRequest&) { return support::FakeReply{.body = archive}; });
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true})"});
    }
    void TearDown() override {
        for (const auto& start : scenario_.starts())
            EXPECT_TRUE(agents::testing::group_gone(start["pid"].get<pid_t>()));
        program_.reset();
        // The keyring outlives the test; its item must not leak into the next.
        Keychain keys;
        static_cast<void>(keys.remove(local_));
    }

    void start(Node node = Node::found) {
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        if (node == Node::found)
            params.capture = [shell = support::node_shell(home_.path())] { return shell; };
        else
            params.capture = [shell = test::bare_shell(home_.path())] { return shell; };
        params.google_release =
            Release{.url = platform_.url(archive_path), .sha256 = text::sha256_hex(support::google_release())};
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
        auth::set_session(app(), auth::Session{.token = "t-1", .user = Json{{"id", owner}}});
        ASSERT_TRUE(support::pump_until([&] { return !sent(register_path).empty(); }));
    }

    framework::App& app() { return program_->app(); }
    Host& host() { return app().state<Host>(); }

    // The next beat's reply carries the order; returns once it was handed out.
    void order(std::uint64_t id, std::string kind, Json args) {
        {
            std::lock_guard lock{mutex_};
            orders_.push_back(Json{{"id", id}, {"kind", std::move(kind)}, {"args", std::move(args)}});
            handed_out_ = 0;
        }
        machine::kick_now(app());
        ASSERT_TRUE(support::pump_until([&] {
            std::lock_guard lock{mutex_};
            return handed_out_ != 0;
        }));
    }
    // Called by the fake's thread with `mutex_` held.
    [[nodiscard]] bool answered(std::uint64_t id) const {
        return std::ranges::any_of(sent(result_path),
                                   [&](const auto& request) { return Json::parse(request.body)["id"] == id; });
    }
    void connect(std::uint64_t id) {
        order(id, "google_connect",
              Json{{"group", 1}, {"agent", 2}, {"ownership_epoch", 0}, {"account", 3}, {"local", local_},
                   {"mode", "here"}});
    }
    void disconnect(std::uint64_t id) { order(id, "google_disconnect", Json{{"account", 3}, {"local", local_}}); }

    // The posted answer of order `id`, once there is one, without its uid.
    std::string answer(std::uint64_t id, std::chrono::milliseconds limit = 20s) {
        std::string found;
        const bool posted = support::pump_until(
            [&] {
                for (const auto& request : sent(result_path)) {
                    auto body = Json::parse(request.body);
                    if (body["id"] != id) continue;
                    body.erase("uid");
                    body.erase("id");
                    found = body.dump();
                    return true;
                }
                return false;
            },
            limit);
        if (!posted) {
            for (auto& line : logs_.take_messages()) messages_.push_back(std::move(line));
            ADD_FAILURE() << "order " << id << " was not answered; logged:\n" << fmt::format("{}", fmt::join(messages_, "\n"));
        }
        return found;
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == path) out.push_back(std::move(request));
        return out;
    }
    [[nodiscard]] std::optional<Entry> entry() const {
        const auto states = States::load(states_file(data_));
        const auto found = states.accounts.find(local_);
        if (found == states.accounts.end()) return std::nullopt;
        return found->second;
    }
    [[nodiscard]] std::optional<std::string> keychain_item() const {
        Keychain keys;
        auto item = keys.get(local_);
        EXPECT_TRUE(item) << item.error();
        return item ? *item : std::nullopt;
    }
    // Whether a line logged so far holds `text`.
    bool logged(std::string_view text) {
        for (auto& line : logs_.take_messages()) messages_.push_back(std::move(line));
        return std::ranges::any_of(messages_, [&](const std::string& line) { return line.contains(text); });
    }
    static Json profile(std::string_view address) {
        return Json{{"emailAddresses", Json::array({Json{{"value", address}, {"metadata", {{"primary", true}}}}})}};
    }
    // The person signs in after `delay`, leaving a token and, unless told
    // otherwise, the key.
    void signs_in(std::chrono::milliseconds delay = 0ms, bool key = true) {
        Json plan{{"token", support::sample_token}, {"delay_ms", delay.count()}};
        if (key) plan["key_hex"] = key_hex;
        scenario_.set(Json{{"sign_in", plan}, {"tools", {{"people_getMe", profile("ann@x.org")}}}});
    }
    [[nodiscard]] fs::path account_copy() const { return *account_dir(data_, local_); }
    [[nodiscard]] fs::path direct_copy() const { return *direct_dir(data_, local_); }

    support::LogCapture& logs_ = support::LogCapture::install();
    std::vector<std::string> messages_;
    support::TempDir home_{"corvane-connect"};
    fs::path data_ = home_ / "data";
    std::string local_ = rt::random_hex();
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    support::GoogleScenario scenario_{home_.path()};
    std::unique_ptr<test::Program> program_;
    std::mutex mutex_;
    Json orders_ = Json::array();  // guarded by mutex_
    std::size_t handed_out_ = 0;    // guarded by mutex_
};

TEST_F(ConnectOrders, ASignInIsAnsweredLaterWithTheAddressAndASecondOrderMeanwhileIsRefused) {
    start();
    // Past the 5 s a beat keeps after the one before, which hands out 12.
    signs_in(7000ms);
    connect(11);
    connect(12);
    EXPECT_EQ(answer(12), R"({"ok":false,"error":"connect_in_progress"})");
    EXPECT_EQ(answer(11), R"({"ok":true,"result":{"email":"ann@x.org"}})");

    EXPECT_EQ(support::read_file(states_file(data_)),
              fmt::format(R"({{"accounts":{{"{}":{{"origin":"{}","owner":42,"state":"ready","email":"ann@x.org"}}}}}})",
                          local_, platform_.origin()));
    // The key rests only in the keychain, byte for byte.
    EXPECT_EQ(keychain_item(), std::string("\x00\xa1\xff\x00\x02", 5));
    EXPECT_FALSE(fs::exists(account_copy() / key_file_name));
    EXPECT_FALSE(fs::exists(direct_copy() / key_file_name));
    EXPECT_EQ(support::read_file(direct_copy() / token_file_name), support::sample_token);
    EXPECT_TRUE(copy_present(direct_copy()));
    EXPECT_TRUE(logged("google: connect order 11 answered ready"));

    // The sign-in run: no browser set, only chat switched off.
    const auto starts = scenario_.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(scenario_.log().front()["run"], fs::canonical(account_copy()).string());
    EXPECT_FALSE(starts[0]["env"].contains("BROWSER"));
    EXPECT_EQ(starts[0]["env"]["WORKSPACE_FEATURE_OVERRIDES"], "chat.read:off,chat.write:off");
    EXPECT_EQ(starts[0]["env"]["GEMINI_CLI_WORKSPACE_FORCE_FILE_STORAGE"], "true");

    // Once answered, the account may be connected again.
    signs_in();
    connect(13);
    EXPECT_EQ(answer(13), R"({"ok":true,"result":{"email":"ann@x.org"}})");
}

TEST_F(ConnectOrders, EveryFailureIsAnsweredAndRecordsNeedsSignIn) {
    start();
    // The person never finishes: the budget ends the run and its group.
    host().sign_in_budget = 1s;
    host().exit_budget = 200ms;
    scenario_.set(Json{{"sign_in", {{"never", true}}}});
    connect(21);
    EXPECT_EQ(answer(21), R"({"ok":false,"error":"sign_in_timeout"})");
    EXPECT_EQ(entry()->state, SignIn::needs_sign_in);

    // Signed in, but the extension left no key.
    host().sign_in_budget = sign_in_deadline;
    signs_in(0ms, false);
    connect(22);
    EXPECT_EQ(answer(22), R"({"ok":false,"error":"sign_in_failed"})");
    EXPECT_TRUE(logged("google: the sign-in left no account key"));
    EXPECT_TRUE(logged("google: connect order 22 answered sign_in_failed"));
    EXPECT_EQ(entry()->state, SignIn::needs_sign_in);
    EXPECT_EQ(keychain_item(), std::nullopt);
}

TEST_F(ConnectOrders, NoNodeIsAnsweredNodeMissing) {
    start(Node::missing);
    connect(31);
    EXPECT_EQ(answer(31), R"({"ok":false,"error":"node_missing"})");
    EXPECT_EQ(entry(), (Entry{.origin = platform_.origin(), .owner = owner, .state = SignIn::needs_sign_in}));
}

TEST_F(ConnectOrders, AnotherPersonsAccountIsRefusedAndLeftAlone) {
    start();
    const auto theirs = support::connect_google_account(data_, local_, platform_.origin(), 99, "k",
                                                        std::string{support::sample_token}, support::KeyIn::direct_copy);
    const auto before = support::read_file(states_file(data_));
    connect(41);
    EXPECT_EQ(answer(41), R"({"ok":false,"error":"not_owner"})");
    EXPECT_EQ(support::read_file(states_file(data_)), before);
    EXPECT_EQ(support::read_file(direct_copy() / key_file_name), "k");
    EXPECT_EQ(support::read_file(account_copy() / token_file_name), support::sample_token);
    EXPECT_TRUE(scenario_.starts().empty());
}

TEST_F(ConnectOrders, ADisconnectionDuringTheSignInCancelsTheConnection) {
    start();
    // Past the 5 s a beat keeps after the one before, which hands out 52.
    signs_in(8000ms);
    connect(51);
    // The person is signing in.
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& request : scenario_.requests())
            if (request.value("method", "") == "tools/call") return true;
        return false;
    }));
    disconnect(52);
    EXPECT_EQ(answer(52), R"({"ok":true,"result":{}})");
    EXPECT_EQ(answer(51), R"({"ok":false,"error":"cancelled"})");
    EXPECT_EQ(entry(), std::nullopt);
    EXPECT_FALSE(fs::exists(account_copy()));
    EXPECT_FALSE(fs::exists(direct_copy()));
    EXPECT_EQ(keychain_item(), std::nullopt);
}

// A disconnection names a person as well as an account: another person's,
// as an order after a change of sign-in would run it, is refused and leaves
// the connection under way alone, whether it comes while the extension is
// still fetched (nothing of the account recorded yet) or while the person
// signs in.
TEST_F(ConnectOrders, AnotherPersonsDisconnectionLeavesTheConnectionAlone) {
    const auto archive = support::google_release();
    platform_.respond("GET", std::string{archive_path}, [archive](const support::RecordedRequest&) {
        return support::FakeReply{.body = archive, .delay = 1500ms};
    });
    start();
    const auto theirs = [&] {
        auto task = google::disconnect(app(), local_, platform_.origin(), 99);
        return support::run_task(app().state<rt::Runtime>(), std::move(task), 20s);
    };
    signs_in();
    connect(81);
    ASSERT_TRUE(support::pump_until([&] { return !sent(archive_path).empty(); }));
    EXPECT_EQ(theirs(), std::optional<std::string>{not_owner});
    EXPECT_EQ(answer(81), R"({"ok":true,"result":{"email":"ann@x.org"}})");

    signs_in(3000ms);
    connect(82);
    ASSERT_TRUE(support::pump_until([&] {
        return std::ranges::count_if(scenario_.requests(), [](const Json& request) {
                   return request.value("method", "") == "tools/call";
               }) == 2;
    }));
    EXPECT_EQ(theirs(), std::optional<std::string>{not_owner});
    EXPECT_EQ(answer(82), R"({"ok":true,"result":{"email":"ann@x.org"}})");
    EXPECT_EQ(entry()->state, SignIn::ready);
    EXPECT_EQ(keychain_item(), std::string("\x00\xa1\xff\x00\x02", 5));
}

TEST_F(ConnectOrders, AReadyThatCannotBeRecordedFailsTheOrder) {
    start();
    signs_in();
    // A folder where the record should be: no save of it can land.
    fs::create_directories(states_file(data_));
    connect(61);
    EXPECT_EQ(answer(61), R"({"ok":false,"error":"record_failed"})");
    EXPECT_TRUE(logged("google: could not save the accounts record"));
}

TEST_F(ConnectOrders, ReadingOrdersReachTheMailWatch) {
    start();
    const auto ready = support::connect_google_account(data_, local_, platform_.origin(), owner, "k",
                                                       std::string{support::sample_token}, support::KeyIn::direct_copy);
    // Connected, yet no watch runs for the account on this computer.
    order(71, "google_check_now", Json{{"account", local_}});
    EXPECT_EQ(answer(71), R"({"ok":false,"error":"not_homed_here"})");
}

}  // namespace
}  // namespace corvane::agents::google
