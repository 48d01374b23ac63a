// The user agents, the start-up decisions that are plain functions, and
// where the page hooks send the web views: which addresses stay in the main
// window and which go to the person's browser (a recording `xdg-open` on
// PATH stands in for the browser).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents/recovery/marked/marked.h"
#include "app/page_hooks.h"
#include "app/run.h"
#include "app/setup.h"
#include "auth/state.h"
#include "auth/system_browser.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "main_nav/main_nav.h"
#include "popout/app_document.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "program.h"
#include "support/bus.h"
#include "support/log_capture.h"
#include "ua/ua.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(UserAgents, CarryTheVersionAndTarget) {
    EXPECT_EQ(ua::ua(), "ReDezidid/0.63.1 (linux x86_64)");
    EXPECT_EQ(ua::web_view_ua(),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) ReDezidid/0.63.1 (linux x86_64)");
}

TEST(StartUp, WindowStateFilterLeavesOutAssistantAndBrowserViews) {
    struct Case {
        std::string_view label;
        bool tracked;
    };
    const Case cases[] = {
        {"main", true},          {"session-1", true},        {"assistant", false},   {"assistants", true},
        {"assistant-2", true},   {"assistant-browser", false}, {"panel-browser", false}, {"agent-view-7", false},
        {"agent-view-", false},  {"agent-view", true},       {"call", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(app::window_state_filter(c.label), c.tracked);
    }
}

TEST(StartUp, HeadlessCommandsNeedHeadlessAndRunFirstInOrder) {
    using app::HeadlessCommand;
    struct Case {
        headless::Flags flags;
        std::optional<HeadlessCommand> command;
    };
    const Case cases[] = {
        {{.headless = false, .install_service = true}, std::nullopt},
        {{.headless = true}, std::nullopt},
        {{.headless = true, .sign_in = true}, std::nullopt},
        {{.headless = true, .install_service = true, .uninstall_service = true}, HeadlessCommand::uninstall_service},
        {{.headless = true, .install_service = true, .install_indicator = true}, HeadlessCommand::install_service},
        {{.headless = true, .install_indicator = true}, HeadlessCommand::install_indicator},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(app::headless_command(cases[i].flags), cases[i].command);
    }
}

class Environment {
public:
    Environment(const char* name, std::optional<std::string> value) : name_{name} {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~Environment() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(ApiBase, PrefersAnHttpOriginFromTheEnvironment) {
    auto& logs = support::LogCapture::install();
    struct Case {
        std::optional<std::string> api_base, url;
        std::string origin;
        bool warns;
    };
    const std::string built_in = auth::api_base_from_env();  // neither variable set by ctest
    const Case cases[] = {
        {"  HTTPS://Api.Example:443/x?y  ", "https://other.example/", "https://api.example", false},
        {"ftp://api.example", "http://127.0.0.1:8080/app", "http://127.0.0.1:8080", true},
        {"", "   ", built_in, false},
        {std::nullopt, "file:///tmp/index.html", built_in, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        Environment api_base{"MY_CORVANE_API_BASE", c.api_base};
        Environment url{"MY_CORVANE_URL", c.url};
        logs.clear();
        EXPECT_EQ(auth::api_base_from_env(), c.origin);
        const auto lines = logs.take_messages();
        EXPECT_EQ(!lines.empty(), c.warns);
        if (c.warns) {
            EXPECT_EQ(lines.front(), "auth: MY_CORVANE_API_BASE is not an http(s) origin; ignoring");
        }
    }
    EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
}

TEST(AppPages, AreTheProgramsOwnOriginsAndTheOutsideDocumentsOrigin) {
    const auto embedded = *popout::AppDocument::resolve(std::nullopt);
    const auto remote = *popout::AppDocument::resolve("https://app.example:8443/start");
    const auto file = *popout::AppDocument::resolve("file:///srv/app/index.html");
    struct Case {
        std::string_view url;
        bool embedded, remote;
    };
    const Case cases[] = {
        {"corvane-asset://localhost/redezidid/index.html", true, true},
        {"CORVANE-ASSET://localhost/redezidid/index.html#x", true, true},
        {"corvane-asset://localhostx/redezidid/index.html", false, false},
        {"about:blank", true, true},
        {"data:text/html,hi", true, true},
        {"blob:https://elsewhere.example/0a1b", true, true},
        {"http://localhost/redezidid/index.html", false, false},
        {"https://app.example:8443/other?x=1", false, true},
        {"https://APP.example:8443/", false, true},
        {"https://app.example/", false, false},
        {"http://app.example:8443/", false, false},
        {"https://evil.example/?u=https://app.example:8443/", false, false},
        {"file:///srv/app/index.html", false, false},
        {"mailto:someone@example.com", false, false},
        {"not a url", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(main_nav::is_app_page(c.url, embedded), c.embedded);
        EXPECT_EQ(main_nav::is_app_page(c.url, remote), c.remote);
        // An opaque document origin matches nothing, not even itself.
        EXPECT_EQ(main_nav::is_app_page(c.url, file), c.embedded);
    }
}

// A port of 127.0.0.1 that refuses connections: one the system just gave
// out and took back. (WebKit never connects to the well-known closed ports
// such as 9: it shows an empty page there instead.)
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A recording xdg-open first on PATH, and no desktop handlers anywhere, so
// every browser opening reaches it.
class BrowserTest : public testing::Test {
protected:
    BrowserTest() : logs_{support::LogCapture::install()} {
        std::filesystem::create_directories(home_ / "bin");
        const auto script = home_ / "bin" / "xdg-open";
        support::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$CORVANE_TEST_RECORD\"\n");
        ::chmod(script.c_str(), 0755);
        ::setenv("CORVANE_TEST_RECORD", record_.c_str(), 1);
        ::setenv("PATH", ((home_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        // The system folders hold the settings schemas GTK needs, but may
        // also hold a browser's desktop entry: keep only the schemas.
        ::setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 0);
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_CACHE_HOME"}) {
            std::filesystem::create_directories(home_ / name);
            ::setenv(name, (home_ / name).c_str(), 1);
        }
    }

    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::error_code error;
        if (!std::filesystem::exists(record_, error)) return lines;
        const std::string text = support::read_file(record_);
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Pumps the GUI loop until `count` openings were recorded.
    bool await_opened(std::size_t count) {
        return support::pump_until([&] { return opened().size() >= count; }, 20s);
    }

    support::LogCapture& logs_;
    support::TempDir home_{"corvane-hooks"};
    std::filesystem::path record_ = home_ / "opened";
};

TEST_F(BrowserTest, NewWindowRequestsOpenOnlyWebAddressesInTheBrowser) {
    for (std::string_view url : {"javascript:alert(1)", "file:///etc/passwd", "corvane-asset://localhost/x.html",
                                 "about:blank", "mailto:a@example.com"})
        app::deny_new_window(std::string{url});
    app::deny_new_window("HTTP://127.0.0.1:9/Popup?q=1#part");
    // Escapes stay as the page wrote them: decoding %26 or %2F changes the address.
    app::deny_new_window("https://Example.TEST/s%2Fo?q=a%26b%23c&r=%2Fx%20y#f%2F");
    ASSERT_TRUE(await_opened(2));
    // Only the web addresses went out, in their normalised form; the two
    // openers may finish in either order.
    auto lines = opened();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"http://127.0.0.1:9/Popup?q=1#part",
                                               "https://example.test/s%2Fo?q=a%26b%23c&r=%2Fx%20y#f%2F"}));
    EXPECT_TRUE(logs_.take_messages().empty());
}

TEST_F(BrowserTest, SystemBrowserRefusesAnythingButHttpWithAHost) {
    for (std::string_view url : {"https://", "http:/path", "https://a.example/\x07", "https://a.example/\xc2\x85",
                                 "ftp://a.example/", "relative/path", ""}) {
        SCOPED_TRACE(url);
        auto opened_url = auth::open_in_system_browser(url);
        ASSERT_FALSE(opened_url);
        EXPECT_EQ(auth::to_message(opened_url.error()), "only HTTP(S) browser links are supported");
    }
    // The refusal of a web address inside a new-window request is logged.
    app::deny_new_window("http:/no-host");
    EXPECT_EQ(logs_.take_messages(), std::vector<std::string>{"window.open: system browser could not open the link"});
}

[[maybe_unused]] support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// The navigation guard on the main window of the program assembled through
// its own setup.
class GuardTest : public BrowserTest {
protected:
    // `document`: the main window's outside document; none for the test
    // pages' main page.
    void start(std::optional<std::string> document) {
        test::OpenedPages opened;
        auto params = test::quiet_params(home_.path(), opened);
        params.document = std::move(document);
        program_ = std::make_unique<test::Program>(
            test::ProgramOptions{.asset_root = "/corvane/app-hooks-test",
                                 .runtime = rt::RuntimeOptions{.workers = 1, .blocking_threads = 2}},
            std::move(params));
        app_ = &program_->app();
        // Watches the loads the program's own page-load hook saw first.
        app_->on_page_load([this](framework::Window& window, const framework::PageLoad& load) {
            if (window.label() == "main" && load.stage == framework::PageLoadStage::finished)
                finished_.push_back(load.url);
        });
        main_ = &program_->main();
    }

    [[nodiscard]] std::optional<std::string> last_app_page() const {
        return app_->state<main_nav::MainNav>().last_app_page();
    }

    void TearDown() override { program_.reset(); }

    // Pumps until the main window has finished loading `url` once more.
    bool await_finished(const std::string& url) {
        const auto seen = std::count(finished_.begin(), finished_.end(), url);
        return support::pump_until([&] { return std::count(finished_.begin(), finished_.end(), url) > seen; });
    }

    std::unique_ptr<test::Program> program_;
    framework::App* app_ = nullptr;
    framework::Window* main_ = nullptr;
    std::vector<std::string> finished_;
};

TEST_F(GuardTest, MainGoesBackToTheAppPageAndTheOutsidePageOpensInTheBrowser) {
    const std::string page = framework::asset_url("redezidid/index.html");
    start(std::nullopt);
    ASSERT_TRUE(support::pump_until([&] { return std::count(finished_.begin(), finished_.end(), page) == 1; }));
    EXPECT_EQ(last_app_page(), page);
    const std::string back = "navigation: main was sent outside the app; the app page is back";

    // An address nothing serves: the load fails before any response.
    const std::string outside = fmt::format("http://127.0.0.1:{}/outside", closed_port());
    main_->navigate(outside);
    ASSERT_TRUE(await_finished(page));
    ASSERT_TRUE(await_opened(1));
    EXPECT_EQ(opened().front(), outside);
    auto lines = logs_.take_messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), back), 1);

    // Not a web address: nothing opens, main stays on the app page.
    main_->navigate("mailto:someone@example.com");
    ASSERT_TRUE(await_finished(page));
    lines = logs_.take_messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), back), 1);
    EXPECT_EQ(opened().size(), 1u);
    const std::size_t before = 1;

    // window.open from the page: the browser gets it, no window appears.
    main_->evaluate_script("window.open('https://127.0.0.1:9/popup', '_blank')");
    ASSERT_TRUE(await_opened(before + 1));
    EXPECT_EQ(opened().back(), "https://127.0.0.1:9/popup");
    EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
}

// The main window on an outside document, the platform's own web host: each
// way a page has of sending main to another site ends before anything of
// that site is shown or runs, and the browser gets each address once.
TEST_F(GuardTest, AnOutsideSiteNeverShowsInMainAndOpensInTheBrowserOnce) {
    support::FakePlatform host;
    support::FakePlatform outside;
    // Another site, not only another port: WebKit loads it in a new web process.
    const std::string elsewhere = fmt::format("http://localhost:{}", outside.port());
    const std::vector<std::pair<std::string, std::string>> html{{"Content-Type", "text/html"}};
    const std::string app = host.url("/app/index.html");
    const std::string page = R"(<!doctype html><title>app</title><a id="out" href="{}/linked.html">out</a>)";
    host.reply("GET", "/app/index.html",
               support::FakeReply{.status = 200, .body = fmt::format(fmt::runtime(page), elsewhere), .headers = html});
    host.reply("GET", "/app/away",
               support::FakeReply{.status = 302, .headers = {{"Location", elsewhere + "/redirected.html"}}});
    // Shown anywhere, the outside page would ask its server for its script.
    outside.set_default_reply(support::FakeReply{
        .status = 200,
        .body = R"(<!doctype html><title>outside</title><script src="/ran.js"></script>)",
        .headers = html});
    start(app);
    const auto finished_app = [&] { return std::count(finished_.begin(), finished_.end(), app); };
    ASSERT_TRUE(support::pump_until([&] { return finished_app() == 1; }));

    struct Case {
        std::string_view how;
        std::string script;
        std::string address;
    };
    const Case cases[] = {
        {"a followed link", "document.getElementById('out').click()", elsewhere + "/linked.html"},
        {"a redirect", "location.href = '/app/away'", elsewhere + "/redirected.html"},
        {"a location change", fmt::format("location.assign('{}/moved.html')", elsewhere), elsewhere + "/moved.html"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const auto before = finished_app();
        main_->evaluate_script(c.script);
        expected.push_back(c.address);
        // The ended load finishes on the page main kept.
        ASSERT_TRUE(support::pump_until([&] { return opened().size() >= expected.size() && finished_app() > before; }))
            << "opened: " << fmt::format("{}", fmt::join(opened(), " ")) << "; main finished: "
            << fmt::format("{}", fmt::join(finished_, " "));
        EXPECT_EQ(opened(), expected);
        EXPECT_EQ(main_->url(), app);
    }
    for (const auto& request : outside.requests()) EXPECT_NE(request.path(), "/ran.js");
    for (const auto& url : finished_) EXPECT_EQ(url, app);
    // Kept, not loaded again.
    const auto requests = host.requests();
    const auto app_loads = std::count_if(requests.begin(), requests.end(), [](const support::RecordedRequest& request) {
        return request.path() == "/app/index.html";
    });
    EXPECT_EQ(app_loads, 1);
}

// The launch catch-up, and the agent tasks started after it, wait for the
// main page: the start-up's hold stays until its first load has finished,
// and then goes.
TEST_F(GuardTest, LaunchCatchUpWaitsForTheMainPagesFirstLoad) {
    const std::string page = framework::asset_url("redezidid/index.html");
    start(std::nullopt);
    const auto cleanup = agents::marked::launch_cleanup();
    EXPECT_EQ(cleanup->holds(), 1u);
    ASSERT_TRUE(support::pump_until([&] { return cleanup->holds() == 0; }));
    EXPECT_EQ(std::count(finished_.begin(), finished_.end(), page), 1);
}

TEST_F(GuardTest, AnOutsideFirstPageStaysWithAWarning) {
    start(std::nullopt);
    // An outside load before the first app page has loaded: put to the
    // guard directly, before the loop runs the main window's own load.
    EXPECT_EQ(main_nav::on_main_frame_load(*app_, *main_, "http://127.0.0.1:9/first"),
              framework::NavigationPolicy::allow);
    ASSERT_TRUE(await_opened(1));
    EXPECT_EQ(opened().front(), "http://127.0.0.1:9/first");
    // The guard's first word is the warning; what WebKit loads after the
    // refused connection is its own affair.
    std::vector<std::string> lines;
    const std::string_view warning = "navigation: main left the app before any app page loaded";
    ASSERT_TRUE(support::pump_until([&] {
        for (auto& line : logs_.take_messages())
            if (line.starts_with("navigation:")) lines.push_back(std::move(line));
        return std::find(lines.begin(), lines.end(), warning) != lines.end();
    }));
    EXPECT_EQ(lines.front(), warning);
}

}  // namespace
}  // namespace corvane
