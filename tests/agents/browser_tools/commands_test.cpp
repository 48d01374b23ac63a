// The pages' browser commands and the program's bindings of the browser
// tools, through the program as it assembles itself, against the fake
// platform, over the real sites file.

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/browser_tools/browser_app/app.h"
#include "agents/browser_tools/state.h"
#include "agents/session/records/session.h"
#include "app/local_call.h"
#include "app/program.h"
#include "app/router.h"
#include "app/setup.h"
#include "auth/state.h"
#include "browser_view/registry.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::agents::browser_app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

struct Answer {
    bool ok = false;
    Json value;
};

class BrowserCommands : public ::testing::Test {
protected:
    void SetUp() override {
        support::use_private_homes(home_.path());
        start({});
    }
    // The program, its browser views made by `make_view` (by default none are).
    void start(browser_view::ViewMaker make_view) {
        program_.reset();
        auto params = test::quiet_params(home_.path(), opened_);
        params.api_base = platform_.origin();
        params.browser_views.make_view = std::move(make_view);
        program_ = std::make_unique<test::Program>(test::ProgramOptions{.asset_root = std::string{test::e2e_pages}},
                                                   std::move(params));
    }
    void TearDown() override { program_.reset(); }
    void sign_in() { auth::set_session(app(), auth::Session{.token = "browser-token", .user = Json{{"id", 3}}}); }

    framework::App& app() { return program_->app(); }
    Answer call(std::string command, Json arguments) {
        std::optional<Answer> answer;
        auto invocation = test::local_call(std::move(command), std::move(arguments), "main",
                                           [&](bool ok, Json value) { answer = Answer{ok, std::move(value)}; });
        EXPECT_EQ(app::router::route(app(), invocation), framework::Handled::yes);
        EXPECT_TRUE(support::pump_until([&] { return answer.has_value(); }));
        return answer.value_or(Answer{});
    }
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return support::run_task(app().state<rt::Runtime>(), std::move(task), 20s);
    }
    std::filesystem::path sites_file() { return home_ / "data" / "agents" / "browser_sites.json"; }
    // The last request to `path`; the program talks to the platform of its own accord too.
    support::RecordedRequest last(std::string_view path) {
        std::optional<support::RecordedRequest> found;
        for (auto& request : platform_.requests())
            if (request.path() == path) found = std::move(request);
        EXPECT_TRUE(found) << path;
        return found.value_or(support::RecordedRequest{});
    }

    support::TempDir home_{"browser-commands"};
    support::FakePlatform platform_;
    test::OpenedPages opened_;
    std::unique_ptr<test::Program> program_;
};

TEST_F(BrowserCommands, WithoutARecordTheControlsRefuseAndTheStateIsNull) {
    sign_in();
    EXPECT_EQ(call("agent_browser_state", Json{{"gid", 5}}).value, nullptr);
    // An unknown session is refused before the browser tools are asked.
    EXPECT_EQ(call("agent_browser_control", Json{{"sid", "s1"}, {"action", "stop"}}).value, "unknown session");
    EXPECT_EQ(call("agent_browser_sites", Json{{"gid", 5}, {"op", "list"}}).value, Json::array());
    EXPECT_FALSE(std::filesystem::exists(sites_file()));
}

TEST_F(BrowserCommands, TheSitesCommandKeepsTheWorkspacesFile) {
    const auto signed_out = call("agent_browser_sites", Json{{"gid", 5}, {"op", "list"}});
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.value, "sign in to choose or start an agent account");
    sign_in();
    EXPECT_EQ(call("agent_browser_sites", Json{{"gid", 5}, {"op", "remove"}}).value, "which site?");
    EXPECT_EQ(call("agent_browser_sites", Json{{"gid", 5}, {"op", "LIST"}}).value, "unknown sites operation");
    const auto cleared = call("agent_browser_sites", Json{{"gid", 5}, {"op", "clear"}});
    ASSERT_TRUE(cleared.ok) << cleared.value.dump();
    EXPECT_EQ(cleared.value, Json::array());
    EXPECT_EQ(support::read_file(sites_file()), "{\n  \"v\": 2,\n  \"sites\": {}\n}");
    struct stat info{};
    ASSERT_EQ(::stat(sites_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(BrowserCommands, TheViewsOfThisPlatformRefuseToOpen) {
    AppViews views{app()};
    for (int round = 0; round < 2; ++round) {
        auto made = run(views.agent("s1", "init"));
        EXPECT_EQ(made, std::unexpected(std::string{browser_view::creation_refused}));
    }
    EXPECT_EQ(run(views.agent("s.1", "init")), std::unexpected(std::string{unknown_session}));
    // Each refused creation still took its number.
    EXPECT_EQ(app().state<browser_view::BrowserHost>().next_agent_view(), 3u);
    EXPECT_FALSE(views.exists("agent-view-1"));
    EXPECT_EQ(views.status("agent-view-1"), std::nullopt);
    EXPECT_EQ(views.navigate("agent-view-1", boost::urls::url{"https://h/"}),
              std::unexpected(std::string{browser_closed}));
    EXPECT_EQ(run(views.eval("agent-view-1", "1", true)), std::unexpected(std::string{browser_closed}));
    EXPECT_EQ(views.typed("ftp://h/").error(), "only http and https addresses open in the browser view");
    views.present(browser_view::panel_label);
    EXPECT_EQ(app().state<browser_view::BrowserHost>().presented(), browser_view::panel_label);
}

TEST_F(BrowserCommands, AViewWithoutItsWindowAsksForTheMainWindowByItsCodeNotItsWords) {
    using browser_view::ViewRefusal;
    std::vector<ViewRefusal> refusals{{ViewRefusal::Code::no_host_window, "no web view"},
                                      {ViewRefusal::Code::failed, "the main window would not take a view"}};
    start([&refusals](std::string_view, std::string_view) -> std::expected<void, ViewRefusal> {
        auto next = refusals.front();
        refusals.erase(refusals.begin());
        return std::unexpected(std::move(next));
    });
    AppViews views{app()};
    EXPECT_EQ(run(views.agent("s1", "init")), std::unexpected(std::string{open_main_window}));
    EXPECT_EQ(run(views.agent("s1", "init")), std::unexpected(std::string{"the main window would not take a view"}));
}

TEST_F(BrowserCommands, MockupsAndPassesComeFromThePlatform) {
    AppEnv env{app()};
    EXPECT_EQ(run(env.mockup_sites(5)), std::unexpected(std::string{"sign in to choose or start an agent account"}));
    sign_in();
    platform_.reply("GET", "/api/corvane/mockup", 200,
                    R"({"data":[{"url":"http://m.example:8080/a","site":{"id":7}},{"url":"http://m.example:8080/b","site":8},)"
                    R"({"url":"https://n.example/","site":9},{"url":"https://o.example/","site":{"x":1}},{"url":5,"site":1}]})");
    const auto rows = run(env.mockup_sites(5));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<browser_tools::MockupSite>{{"m.example:8080", 7}, {"n.example:443", 9}}));
    const auto sent = last("/api/corvane/mockup");
    EXPECT_EQ(sent.target, "/api/corvane/mockup?group=5&graph=default&size=100");
    EXPECT_EQ(sent.header("Authorization"), "Bearer browser-token");
    platform_.reply("GET", "/api/corvane/mockup", 200, "not json");
    EXPECT_EQ(run(env.mockup_sites(5)), std::vector<browser_tools::MockupSite>{});
    platform_.reply("GET", "/api/corvane/mockup", 503, "{}");
    EXPECT_EQ(run(env.mockup_sites(5)), std::unexpected(std::string{"the mockups could not be read (HTTP 503)"}));

    platform_.reply("POST", "/api/sites/gate/pass", 200, R"({"url":"http://m.example:8080/__gate/enter"})");
    EXPECT_EQ(run(env.gate_pass(7, "m.example:8080", "/p?q=1")), "http://m.example:8080/__gate/enter");
    EXPECT_EQ(last("/api/sites/gate/pass").body, R"({"site":7,"h":"m.example:8080","next":"/p?q=1"})");
    platform_.reply("POST", "/api/sites/gate/pass", 200, R"({"data":{}})");
    EXPECT_EQ(run(env.gate_pass(7, "m", "/")), std::unexpected(std::string{"the mockup pass was refused (HTTP 200)"}));
}

TEST(AgentName, FromTheLabelTitleOrEngine) {
    struct Case {
        std::optional<std::string> label, title;
        std::string engine, name;
    };
    const Case cases[] = {
        {"  Ada  ", "Title", "grok", "Ada"},
        {"   ", "Title", "grok", "Grok"},
        {std::nullopt, "Title", "grok", "Title"},
        {std::nullopt, std::nullopt, "gemini", "Gemini (Antigravity)"},
        {std::nullopt, std::nullopt, "Codex", "The agent"},
        {std::string(70, 'x'), std::nullopt, "codex", std::string(60, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session::SessionSummary summary;
        summary.label = c.label;
        summary.title = c.title;
        summary.engine = c.engine;
        EXPECT_EQ(agent_name(summary), c.name);
    }
}

}  // namespace
}  // namespace corvane::agents::browser_app
