#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/router.h"
#include "framework/app.h"
#include "notify/notify.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/display.h"
#include "local_call.h"

namespace corvane {
namespace {

using json = nlohmann::ordered_json;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // GNOME's settings from a file of the test's own, set before any thread.
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        display_ = std::make_unique<support::Display>();
    }
    void TearDown() override { display_.reset(); }

private:
    support::TempDir config_{"corvane-gsettings"};
    std::unique_ptr<support::Display> display_;
};
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

struct Answer {
    bool ok = false;
    json value;
};

class NotifyCommands : public ::testing::Test {
protected:
    void start(notify::Mode mode) {
        auto created = framework::App::create(framework::AppConfig{});
        ASSERT_TRUE(created) << framework::to_message(created.error());
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
        auto deps = notify::app_deps(*app_);
        deps.service.control_center = "/nonexistent/gnome-control-center";
        app_->manage<notify::NotifyState>(std::move(deps));
        app_->state<notify::NotifyState>().init(mode);
        server_.reply("GetServerInformation", support::DbusReply::value("('scripted', 'corvane', '1.0', '1.2')"));
        server_.reply("Notify", support::DbusReply::value("(uint32 3,)"));
    }
    void TearDown() override {
        if (!app_) return;
        app_->state<rt::Runtime>().shutdown();
        app_.reset();
    }

    Answer call(std::string command, json arguments) {
        const std::size_t before = size();
        auto invocation = test::local_call(std::move(command), std::move(arguments), "main", [this](bool ok, json value) {
            std::lock_guard lock{mutex_};
            answers_.push_back(Answer{ok, std::move(value)});
        });
        EXPECT_EQ(app::router::route(*app_, invocation), framework::Handled::yes);
        EXPECT_TRUE(support::wait_until([&] { return size() > before; }));
        std::lock_guard lock{mutex_};
        return answers_.size() > before ? answers_.back() : Answer{};
    }

    std::size_t size() {
        std::lock_guard lock{mutex_};
        return answers_.size();
    }

    support::ScriptedService server_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications"};
    std::unique_ptr<framework::App> app_;
    std::mutex mutex_;
    std::vector<Answer> answers_;  // guarded by mutex_
};

TEST_F(NotifyCommands, AnswerAndRefuseAsThePagesExpect) {
    start(notify::Mode::desktop);
    struct Case {
        std::string_view command, arguments;
        bool ok;
        std::string_view value;  // the reply as JSON
    };
    const Case cases[] = {
        {"notify_show", R"({"title":" \r\n "})", false, R"("empty title")"},
        {"notify_show", R"({"title":"Done","body":null,"elsewhere":true,"target":"assistant"})", true, "true"},
        {"notify_badge", R"({"count":3})", true, "null"},
        {"notify_status", R"({})", true,
         R"({"platform":"linux","bundled":true,"authorization":"authorized","alert_style":"banner","banners":"ok","can_open_settings":true})"},
        {"notify_request", R"({})", true,
         R"({"platform":"linux","bundled":true,"authorization":"authorized","alert_style":"banner","banners":"ok","can_open_settings":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto answer = call(std::string{c.command}, json::parse(c.arguments));
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.value.dump(), c.value);
    }
    EXPECT_TRUE(support::wait_until([&] { return server_.calls("Notify").size() == 1; }));
    EXPECT_EQ(app_->state<notify::NotifyState>().badge(), 3u);

    const auto settings = call("notify_open_settings", json::object());
    EXPECT_FALSE(settings.ok);
    EXPECT_TRUE(settings.value.get<std::string>().starts_with("could not open Settings: ")) << settings.value.dump();

    server_.reply("GetServerInformation", support::DbusReply::error("org.freedesktop.DBus.Error.ServiceUnknown", "gone"));
    const auto missing = call("notify_status", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "no notification service on the session bus");
}

TEST_F(NotifyCommands, HeadlessAnswersTheInertStatus) {
    start(notify::Mode::headless);
    EXPECT_EQ(call("notify_show", json::parse(R"({"title":"Done","elsewhere":true})")).value, false);
    const auto status = call("notify_status", json::object());
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.value.dump(),
              R"({"platform":"linux","bundled":false,"authorization":"unknown","alert_style":"unknown","banners":"unknown","can_open_settings":true,"reason":"no bundle identifier"})");
    EXPECT_TRUE(server_.calls().empty());
}

}  // namespace
}  // namespace corvane
