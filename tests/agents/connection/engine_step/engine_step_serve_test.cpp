// The engine-step service in an application with its states, against the
// fake platform: what it sends for an order that is gone, unreadable, on a
// busy account or not runnable here, and that it sends nothing signed out.

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/service.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "agents/broker/registry/registry.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::engine_step {
namespace {

const std::string step = "0123456789abcdef0123456789abcdef";
const std::string claim_route = "/api/corvane/desktop/engine/step";
const std::string part_route = "/api/corvane/desktop/engine/step/part";

// Builds the body of a claim answered with 200. The test cases differ here only in the engine;
// profile "default" is also the account name under which the busy case takes its slot.
std::string order_reply(std::string engine) {
    const Json order{{"step", step},     {"engine", std::move(engine)}, {"profile", "default"}, {"model", "default"},
                     {"system", "s"},    {"prompt", "p"},               {"seconds", 30},        {"answer_max", 100}};
    return Json{{"status", true}, {"data", order}}.dump();
}

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        // The runtime has to exist before the states below, because the sign-in client is made
        // from it and AuthDeps and StateDeps keep its address.
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app_->manage<auth::AuthState>(platform_.origin(), auth::AuthDeps{.runtime = &runtime,
                                                                         .client = std::move(*client),
                                                                         .store = [] { return auth::CredsStore::file; }});
        // This id comes back as machine_uid in the expected part bodies.
        app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1"});
        // The person's own login shell stays out of the test.
        manage_states(*app_, Stores{.data_dir = home_ / "data", .home = home_.path()},
                      StateDeps{.runtime = &runtime, .capture = [home = home_.path().string()] {
                          return shellenv::ShellEnv::degraded(home, "ada", "/bin/sh");
                      }});
        app_->manage<StepTools>();
        app_->manage<broker::BrokerState>(home_ / "data");
        // The tests start signed in; the signed-out test takes this session away again.
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        // Lines logged while the states were built must not count towards a later logged() check.
        logs_.clear();
    }
    void TearDown() override {
        // app_ is still null when App::create failed, since a failed ASSERT ends SetUp but
        // TearDown runs all the same.
        if (app_) app_->state<rt::Runtime>().shutdown();
    }

    void serve_step() {
        support::run_task(app_->state<rt::Runtime>(), serve(*app_, step), std::chrono::seconds{30});
    }
    // Returns the part bodies in the order sent, over the whole life of the fake platform, so a
    // loop has to compare against an earlier count.
    [[nodiscard]] std::vector<std::string> parts() const {
        std::vector<std::string> bodies;
        for (const auto& request : platform_.requests())
            if (request.path() == part_route) bodies.push_back(request.body);
        return bodies;
    }
    [[nodiscard]] bool logged(std::string_view line) {
        // The list is kept in a local so that both iterators belong to the same vector. A line has
        // to match as a whole; a part of it is not enough.
        const auto lines = logs_.take_messages();
        return std::ranges::find(lines, line) != lines.end();
    }

    // Members are destroyed in reverse order, so app_ goes first, while the platform and the home
    // folder its states point to still exist.
    support::TempDir home_;
    support::FakePlatform platform_;
    support::LogCapture& logs_ = support::LogCapture::install();
    std::unique_ptr<framework::App> app_;
};

TEST_F(Serve, SignedOutSendsNothing) {
    auth::set_session(app_->state<auth::AuthState>(), std::nullopt);
    serve_step();
    // Looks at all requests and not just at parts(), so a claim sent while signed out fails the
    // test too.
    EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(Serve, AnOrderGoneBeforeItWasClaimedSendsNoPart) {
    platform_.reply("POST", claim_route, 409, "{}");
    serve_step();
    EXPECT_TRUE(parts().empty());
    EXPECT_TRUE(logged("engine step: the order was gone before it was claimed"));
}

TEST_F(Serve, RefusalsAreOneFailurePart) {
    // Bodies are compared as text, so the key order matters: seq, fail, machine_uid, step.
    const std::string tail = R"(,"machine_uid":"m-1","step":")" + step + R"("})";
    struct Case {
        const char* what;
        std::string engine;
        bool busy;
        std::string part;
        std::string line;
    };
    // The codex order's log line says "an engine" where the other two name theirs. The last case
    // differs from the busy one only in the free slot, and then fails as unsupported because this
    // application has no engine rows.
    const Case cases[] = {
        {"a codex order", "codex", false, R"({"seq":1,"fail":"unsupported")" + tail,
         "engine step: an engine ended without an answer (unsupported) after 0s"},
        {"a busy account", "claude-agent", true, R"({"seq":1,"fail":"busy")" + tail,
         "engine step: claude-agent ended without an answer (busy) after 0s"},
        {"no engine rows yet", "claude-agent", false, R"({"seq":1,"fail":"unsupported")" + tail,
         "engine step: claude-agent ended without an answer (unsupported) after 0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform_.reply("POST", claim_route, 200, order_reply(c.engine));
        platform_.reply("POST", part_route, 200, R"({"status":true,"data":{"go":true}})");
        // Requests of earlier rounds stay in the list: the second case starts at 1 and must end at
        // 2.
        const auto before = parts().size();
        // The test itself occupies the account for the rest of the round, so the service finds it
        // taken.
        auto held = c.busy ? Slot::take("claude-agent", "default") : std::nullopt;
        serve_step();
        const auto sent = parts();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), c.part);
        EXPECT_TRUE(logged(c.line));
        // held is still in scope, so a busy round counts exactly the test's own slot. In the other
        // rounds 0 shows that the service kept none.
        EXPECT_TRUE(busy_accounts().size() == (c.busy ? 1U : 0U)) << "the slot is released";
    }
}

}  // namespace
}  // namespace corvane::agents::engine_step
