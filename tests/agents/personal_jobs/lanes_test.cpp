// The private lanes' steps on the application: reading a job attempt from
// the platform, a lane's launch permit and whether a poll owes the
// private-jobs pass.

#include "agents/personal_jobs/lanes.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display_environment.h"
#include "support/recording_sink.h"

namespace corvane::agents::personal_jobs {
namespace {

constexpr std::string_view job = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view attempt = "00000000-0000-4000-8000-00000000000b";

Json reply_of(std::string_view sid) {
    return Json{{"job", job}, {"revision", 3},         {"attempt", attempt}, {"host_epoch", 7},
                {"lane", "deep"}, {"config_revision", 2}, {"sid", sid},         {"state", "running"}};
}

TEST(LaneBindings, AReplyNamesTheAttemptForTheGivenSession) {
    const Binding ours{std::string{job}, 3, std::string{attempt}, 7, "deep", 2, "s-1"};
    // The reply's own sid is never copied.
    EXPECT_EQ(binding_from(reply_of("s-9"), "s-1").value(), ours);

    struct Case {
        std::string_view name;
        std::function<void(Json&)> change;
        std::string_view refusal;
    };
    const Case refused[] = {
        {"a revision as text", [](Json& r) { r["revision"] = "3"; }, binding_unreadable},
        {"a negative epoch", [](Json& r) { r["host_epoch"] = -7; }, binding_unreadable},
        {"no configuration revision", [](Json& r) { r.erase("config_revision"); }, binding_missing},
        {"not an object", [](Json& r) { r = Json::array(); }, binding_missing},
        {"revision 0", [](Json& r) { r["revision"] = 0; }, binding_incomplete},
        {"another lane name", [](Json& r) { r["lane"] = "Deep"; }, binding_incomplete},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Json reply = reply_of("s-1");
        c.change(reply);
        EXPECT_EQ(binding_from(reply, "s-1").error(), c.refusal);
    }

    EXPECT_TRUE(matches_reply(reply_of("s-1"), ours));
    EXPECT_FALSE(matches_reply(reply_of("s-2"), ours));
    Json no_sid = reply_of("s-1");
    no_sid.erase("sid");
    EXPECT_FALSE(matches_reply(no_sid, ours));
    Json older = reply_of("s-1");
    older["revision"] = 2;
    EXPECT_FALSE(matches_reply(older, ours));
}

class LaneApp : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "lanes"});
        app_->manage<auth::AuthState>(std::string{origin});
        app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1"});
        manage_states(*app_, Stores{.data_dir = data_.path()}, StateDeps{.runtime = &app_->state<rt::Runtime>()});
    }
    void TearDown() override {
        if (app_) app_->state<rt::Runtime>().shutdown();
    }
    void sign_in(std::uint64_t user) {
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = Json{{"id", user}}});
    }
    AgentsState& state() { return app_->state<AgentsState>(); }
    SessionsState& sessions() { return app_->state<SessionsState>(); }
    static LaneProof proof(std::string lane, std::uint64_t owner = 42) {
        return LaneProof{.scope = {std::string{origin}, owner, "m-1"}, .host_epoch = 1, .lane = std::move(lane),
                         .config_revision = 1, .policy = "ask"};
    }
    void write(const Data& data) {
        const auto path = Store::path_of(data_.path(), data.scope);
        std::filesystem::create_directories(path.parent_path());
        support::write_file(path, compact(to_json(data)).value());
    }

    static constexpr std::string_view origin = "https://api.example.com";
    support::TempDir data_{"lanes-app"};
    std::unique_ptr<framework::App> app_;
};

TEST_F(LaneApp, ALaneStartsOnceAtATime) {
    auto first = reserve(state_of(*app_), sessions(), proof("quick"));
    ASSERT_TRUE(first);
    EXPECT_EQ(reserve(state_of(*app_), sessions(), proof("quick")).error(), lane_busy);
    // Another lane, or the same lane of another owner, is free.
    EXPECT_TRUE(reserve(state_of(*app_), sessions(), proof("deep")));
    EXPECT_TRUE(reserve(state_of(*app_), sessions(), proof("quick", 43)));
    // A permit moved to another task still holds; dropped, it frees the lane.
    auto moved = std::move(*first);
    EXPECT_FALSE(reserve(state_of(*app_), sessions(), proof("quick")));
    { [[maybe_unused]] auto dropped = std::move(moved); }
    EXPECT_TRUE(reserve(state_of(*app_), sessions(), proof("quick")));

    // A live session of the lane holds it; once it exited it does not.
    auto made = support::make_session();
    made.sink->script([](support::RecordingSink::Script& s) { s.personal_lane = proof("quick"); });
    sessions().sessions.with([&](auto& map) { map.insert_or_assign(made.session->sid, made.session); });
    made.session->set_state(session::State::running);
    EXPECT_EQ(reserve(state_of(*app_), sessions(), proof("quick")).error(), lane_busy);
    EXPECT_TRUE(reserve(state_of(*app_), sessions(), proof("deep")));
    made.session->set_state(session::State::exited);
    EXPECT_TRUE(reserve(state_of(*app_), sessions(), proof("quick")));
    sessions().sessions.with([](auto& map) { map.clear(); });
}

TEST_F(LaneApp, APollOwesThePassOnceLanesWereSavedOrReceiptsWait) {
    EXPECT_FALSE(should_poll(*app_));  // signed out
    sign_in(42);
    EXPECT_FALSE(should_poll(*app_));  // a fresh scope
    const Scope scope{std::string{origin}, 42, "m-1"};
    Data data{.version = 1, .scope = scope, .config = Config::defaults(), .receipts = {}};
    const Receipt waiting{.binding = {std::string{job}, 1, std::string{attempt}, 1, "quick", 1, "s-1"},
                          .policy = "ask",
                          .prompt = "p",
                          .acknowledged = false,
                          .dispatch_intent = false,
                          .final_result = std::nullopt,
                          .delivery_refused = false};
    data.receipts.emplace(std::string{job}, waiting);
    write(data);
    EXPECT_TRUE(should_poll(*app_));
    data.receipts.clear();
    data.config.revision = 1;
    write(data);
    EXPECT_TRUE(should_poll(*app_));
    sign_in(43);  // another person's scope has nothing saved
    EXPECT_FALSE(should_poll(*app_));
    sign_in(42);
    support::write_file(Store::path_of(data_.path(), scope), "{");
    EXPECT_FALSE(should_poll(*app_));
}

}  // namespace
}  // namespace corvane::agents::personal_jobs
