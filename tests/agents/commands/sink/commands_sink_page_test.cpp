// The sink's page event in a real web view.

#include <gtest/gtest.h>

#include "agents/commands/sink/commands_sink_fixture.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::commands::testing {
namespace {

class WebViewSinkPageTest : public WebViewSinkTest {
protected:
    framework::AppConfig app_config() override {
        framework::AccessList access;
        for (const char* command : {"report", "plugin:event|listen", "plugin:event|unlisten"})
            access.allow(command, framework::Grant{.windows = {"main"}, .webviews = {}, .context = framework::LocalContext{}});
        return framework::AppConfig{.access = std::move(access),
                                    .content_security_policy = "default-src 'self'",
                                    .asset_root = "/corvane/agents-sink-test"};
    }

    void SetUp() override {
        WebViewSinkTest::SetUp();
        app_->set_command_handler([this](framework::Invocation& call) {
            if (call.command != "report") return framework::Handled::no;
            reports_.emplace_back(call.arguments.at("name").get<std::string>(), call.arguments.at("value"));
            call.reply.resolve(nullptr);
            return framework::Handled::yes;
        });
        auto window = app_->create_window(
            framework::WindowBuilder{.label = "main", .document = framework::Document::asset("page.html")});
        ASSERT_TRUE(window);
        ASSERT_TRUE(support::pump_until([&] { return !reports_.empty(); }));
    }

    std::vector<std::pair<std::string, Json>> reports_;  // GUI thread only
};

TEST_F(WebViewSinkPageTest, APageSeesTheSessionsLines) {
    SinkSetup setup;
    setup.data_dir = data_dir();
    auto with = std::make_shared<WebViewSink>(*app_, std::move(setup));  // the program's own emitter
    auto session = start(with);
    session->journal("tool", {{"output", "hello"}});
    const auto tool = [&]() -> const Json* {
        for (const auto& [name, value] : reports_)
            if (name == "agent:update" && value.at("kind") == "tool") return &value;
        return nullptr;
    };
    ASSERT_TRUE(support::pump_until([&] { return tool() != nullptr; }));
    EXPECT_EQ(tool()->at("payload"), (Json{{"output", "hello"}}));
    EXPECT_EQ(tool()->at("sid"), "s1");
    EXPECT_EQ(tool()->at("private_to_owner"), false);
}

}  // namespace
}  // namespace corvane::agents::commands::testing
