// The page bridge in real web views: host facts and stamps, the page API's
// commands and events, drag regions, window controls and the exit hooks.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "popout/page_bridge.h"
#include "popout/shell_window.h"
#include "popout/states.h"
#include "shell_page.h"
#include "support/display.h"
#include "ua/ua.h"

namespace corvane::test {
namespace {

using ::testing::ElementsAre;

Json parse(std::string_view text) { return Json::parse(text); }

TEST(PageBridgeScript, FillsOnlyTheFirstLine) {
    // The template is script source. Its first line carries the four placeholders and the rest is
    // fixed text, so the search that starts after the first line must find none; one further down
    // would stay unfilled in the page.
    const std::string_view source = popout::page_bridge_template();
    const auto first_line = source.substr(0, source.find('\n'));
    for (const char* placeholder : {"@1@", "@2@", "@3@", "@4@"}) {
        SCOPED_TRACE(placeholder);
        EXPECT_NE(first_line.find(placeholder), std::string_view::npos);
        EXPECT_EQ(source.find(placeholder, first_line.size()), std::string_view::npos);
    }
    // A value that looks like a placeholder stays text.
    const Json facts = parse(R"({"platform":"@2@"})");
    // The origin contains @1@ and @3@ and the facts contain @2@. If the placeholders were replaced
    // one after another across the growing line, a later pass would also hit the @3@ inside the
    // origin and put another value into it. The expected line shows every value as it was given.
    const std::string script = popout::page_bridge_script(
        {.api_origin = "@1@@3@", .host_facts = facts, .frameless = true, .headless = false});
    const std::string filled = script.substr(0, script.find('\n'));
    EXPECT_EQ(filled,
              "if (window.top === window) { window.__CORVANE_API_BASE__ = \"@1@@3@\"; window.__CORVANE_SHELL__ = "
              "{\"platform\":\"@2@\"}; window.__CORVANE_SHELL_FRAMELESS__ = true; window.__CORVANE_SHELL_HEADLESS__ = "
              "false; }");
    EXPECT_EQ(script.substr(filled.size()), source.substr(first_line.size()));
}

TEST(PageBridgeScript, LiteralsCannotEndTheStatementOrTheElement) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"https://a.example", R"("https://a.example")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"</script><script>x()</script>", R"("\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e")"},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"line\nbreak & more", R"("line\nbreak \u0026 more")"},
        {"\xff", R"("\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(popout::script_literal(Json(c.text)), c.literal);
    }
}

// calls_ records the commands that pages send, and answers_ sets the reply for a command by name.
// A reply marked hold waits in held_ until the test resolves or rejects it. await takes the
// zero-based index of a report as its last argument, so 1 means the second report of that name
// from that window. settle gives a promise's outcome as ok and value.
class PageBridgeTest : public ShellPageTest {};

TEST_F(PageBridgeTest, HostFactsFollowTheRegisteredStatesAndHeadlessMode) {
    start();
    EXPECT_EQ(popout::host_facts(*app_, false).dump(),
              R"({"platform":"linux","voiceAudioVersion":0,"callsVersion":0,"callsWindow":0,"callsCamera":0,)"
              R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":0,"frames":1,"inspect":0})");
    ASSERT_TRUE(app_->manage<popout::CallsState>(popout::CallsState{.window = true, .camera = true, .screen = false}));
    ASSERT_TRUE(app_->manage<popout::MockupState>(popout::MockupState{.available = true}));
    EXPECT_EQ(popout::host_facts(*app_, false).dump(),
              R"({"platform":"linux","voiceAudioVersion":0,"callsVersion":1,"callsWindow":1,"callsCamera":1,)"
              R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":1,"frames":1,"inspect":0})");
    // Headless mode clears the call facts although CallsState is still registered; mockupWindow
    // stays 1.
    EXPECT_EQ(popout::host_facts(*app_, true).dump(),
              R"({"platform":"linux","voiceAudioVersion":0,"callsVersion":0,"callsWindow":0,"callsCamera":0,)"
              R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":1,"frames":1,"inspect":0})");

    // In the page: only the call facts this platform honours survive, and
    // the headless argument reaches the page API.
    std::vector<std::string> new_windows;
    auto& window = open("main", "probe.html", "https://api.corvane.example",
                        {.on_new_window = [&](const std::string& url) { new_windows.push_back(url); }});
    auto& headless = open("headless", "probe.html", "https://api.corvane.example", {.headless = true});
    await("main", "ready");
    await("headless", "ready");
    // The host facts have callsVersion, callsWindow and callsCamera at 1, as the second dump above
    // shows, but on linux the page lowers the last two to 0. Host facts are therefore an offer
    // that the bridge filters again in the page.
    EXPECT_EQ(eval(window, "window.__CORVANE_SHELL__"),
              parse(R"({"platform":"linux","voiceAudioVersion":0,"callsVersion":1,"callsWindow":0,"callsCamera":0,)"
                    R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":1,"frames":1,"inspect":0})"));
    EXPECT_EQ(eval(window, "[__CORVANE_DESKTOP__.headless, typeof __CORVANE_DESKTOP__.openMockupWindow]"),
              parse(R"([false, "function"])"));
    EXPECT_EQ(eval(headless, "[__CORVANE_DESKTOP__.headless, __CORVANE_SHELL__.callsVersion]"), parse("[true, 0]"));

    // The rest of the builder: the web views' user agent and the caller's
    // new-window handler.
    EXPECT_EQ(eval(window, "navigator.userAgent"), std::string{ua::web_view_ua()});
    eval(window, "window.open('https://example.invalid/next') === null");
    EXPECT_THAT(new_windows, ElementsAre("https://example.invalid/next"));
}

TEST_F(PageBridgeTest, KeepsOnlyHonouredFactsAndStampsTheRoot) {
    start();
    struct Case {
        std::string_view facts;
        std::string_view kept;
        // An empty string means the attribute is present without a value, null that it is absent.
        // data-shell-platform is absent when the platform was not accepted.
        std::string_view stamps;  // data-shell, data-shell-platform, data-shell-frameless
        bool frameless;
    };
    // A numeric fact must be exactly 1 to survive: in the fifth row "1", true, 2 and 1.5 all end
    // as 0. The platform matters too. An unknown one, such as "Linux" with a capital or the
    // 17-letter name, becomes null and takes callsVersion, mockupWindow and frames down with it,
    // while inspect stays. A known linux keeps those but loses the voice, browser, assistant and
    // call window facts that macos keeps. Facts that are no object, like 5, give the defaults
    // throughout.
    const Case cases[] = {
        {R"({"platform":"linux","voiceAudioVersion":1,"callsVersion":1,"callsWindow":1,"callsCamera":1,)"
         R"("callsScreen":1,"browserView":1,"assistant":1,"mockupWindow":1,"frames":1,"inspect":1})",
         R"({"platform":"linux","voiceAudioVersion":0,"callsVersion":1,"callsWindow":0,"callsCamera":0,)"
         R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":1,"frames":1,"inspect":1})",
         R"(["my-corvane","linux",""])", true},
        {R"({"platform":"macos","voiceAudioVersion":1,"callsVersion":1,"callsWindow":1,"callsCamera":1,)"
         R"("callsScreen":1,"browserView":1,"assistant":1,"mockupWindow":1,"frames":1,"inspect":1})",
         R"({"platform":"macos","voiceAudioVersion":1,"callsVersion":1,"callsWindow":1,"callsCamera":1,)"
         R"("callsScreen":1,"browserView":1,"assistant":1,"mockupWindow":1,"frames":1,"inspect":1})",
         R"(["my-corvane","macos",null])", false},
        {R"({"platform":"Linux","callsVersion":1,"mockupWindow":1,"frames":1,"inspect":1})",
         R"({"platform":null,"voiceAudioVersion":0,"callsVersion":0,"callsWindow":0,"callsCamera":0,)"
         R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":0,"frames":0,"inspect":1})",
         R"(["my-corvane",null,""])", true},
        {R"({"platform":"abcdefghijklmnopq","frames":1})",
         R"({"platform":null,"voiceAudioVersion":0,"callsVersion":0,"callsWindow":0,"callsCamera":0,)"
         R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":0,"frames":0,"inspect":0})",
         R"(["my-corvane",null,""])", true},
        {R"({"platform":"linux","callsVersion":"1","mockupWindow":true,"frames":2,"inspect":1.5})",
         R"({"platform":"linux","voiceAudioVersion":0,"callsVersion":0,"callsWindow":0,"callsCamera":0,)"
         R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":0,"frames":0,"inspect":0})",
         R"(["my-corvane","linux",""])", true},
        {R"(5)",
         R"({"platform":null,"voiceAudioVersion":0,"callsVersion":0,"callsWindow":0,"callsCamera":0,)"
         R"("callsScreen":0,"browserView":0,"assistant":0,"mockupWindow":0,"frames":0,"inspect":0})",
         R"(["my-corvane",null,""])", true},
    };
    std::vector<framework::Window*> windows;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Json facts = parse(cases[i].facts);
        // Built here directly, so that the script carries the row's facts instead of ones derived
        // from the app's states. All windows are created before the first wait, so their pages can
        // load side by side.
        windows.push_back(&build(framework::WindowBuilder{
            .label = fmt::format("facts-{}", i),
            .document = framework::Document::asset("probe.html"),
            .initialization_script = popout::page_bridge_script(
                {.api_origin = "https://api.corvane.example", .host_facts = facts, .frameless = cases[i].frameless}),
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].facts);
        auto& window = *windows[i];
        await(window.label(), "ready");
        EXPECT_EQ(eval(window, "window.__CORVANE_SHELL__"), parse(cases[i].kept));
        EXPECT_EQ(eval(window, "['data-shell', 'data-shell-platform', 'data-shell-frameless'].map(function (name) {"
                               " return document.documentElement.getAttribute(name); })"),
                  parse(cases[i].stamps));
        // The member exists only where the filtered fact is 1, not where the host merely sent it:
        // the third row sends mockupWindow 1, keeps 0 and must have no openMockupWindow.
        EXPECT_EQ(eval(window, "typeof __CORVANE_DESKTOP__.openMockupWindow"),
                  Json(parse(cases[i].kept)["mockupWindow"] == 1 ? "function" : "undefined"));
    }

    // The full-screen hook sets and clears its stamp.
    auto& window = *windows[0];
    EXPECT_EQ(eval(window, "(__CORVANE_SHELL__.fullscreen(true),"
                           " document.documentElement.getAttribute('data-shell-fullscreen'))"),
              "");
    EXPECT_EQ(eval(window, "(__CORVANE_SHELL__.fullscreen(0),"
                           " document.documentElement.hasAttribute('data-shell-fullscreen'))"),
              false);
}

TEST_F(PageBridgeTest, ApiOriginArrivesAsTheSameText) {
    start();
    // One origin with the characters that could end the string or the element early: quotes,
    // backslashes, a closing script tag, a comment opening, U+2028 and an ampersand. Escaping may
    // change the source text but not the value the page reads back.
    const std::string origin = "https://x.example/\"quoted\"\\back\\slash</script><!--\u2028&";
    auto& window = open("main", "probe.html", origin);
    await("main", "ready");
    EXPECT_EQ(eval(window, "[window.__CORVANE_API_BASE__, __CORVANE_DESKTOP__.apiBase]"), Json::array({origin, origin}));
}

TEST_F(PageBridgeTest, FramesNeverRunTheBridge) {
    start();
    auto& window = open("main", "frames.html");
    await("main", "ready");
    // The frame may have finished loading before this script runs, and its load event would then
    // not come again, so a complete document is reported at once and the listener serves the other
    // case. typeof is taken on the frame's own window, because globals of the top page say nothing
    // about it.
    window.evaluate_script(R"((function () {
      var frame = document.getElementById('probe');
      function send() {
        var w = frame.contentWindow;
        report('frame', [typeof w.__CORVANE_API_BASE__, typeof w.__CORVANE_SHELL__, typeof w.__CORVANE_DESKTOP__,
                         typeof w.__CORVANE_LEAVING__, typeof w.__CORVANE_SHUTDOWN__,
                         w.document.documentElement.getAttribute('data-shell'),
                         w.document.getElementById('mc-shell-wc') === null]);
      }
      if (frame.contentDocument && frame.contentDocument.readyState === 'complete') send();
      else frame.addEventListener('load', send);
    })())");
    EXPECT_EQ(await("main", "frame"),
              parse(R"(["undefined","undefined","undefined","undefined","undefined",null,true])"));
    // The top document must have what the frame lacks; otherwise the check above would also pass
    // if the bridge had not run at all.
    EXPECT_EQ(eval(window, "[typeof __CORVANE_DESKTOP__, document.documentElement.getAttribute('data-shell')]"),
              parse(R"(["object","my-corvane"])"));
}

TEST_F(PageBridgeTest, MembersSendTheirCommandsWithTheirArguments) {
    answers_["text_size"] = Answer{.value = "large"};
    answers_["notify_show"] = Answer{.value = true};
    answers_["update_apply"] = Answer{.value = parse(R"({"state":"idle"})")};
    start();
    ASSERT_TRUE(app_->manage<popout::MockupState>(popout::MockupState{.available = true}));
    auto& window = open("main", "probe.html");
    await("main", "ready");
    // Sent once at install: the four primes and the MCP list behind `ready`.
    std::vector<std::string> primes;
    for (const auto& call : calls_) primes.push_back(call.command + " " + call.arguments.dump());
    // The order is checked too, so a prime that is added or moved has to be entered here. The list
    // is cleared afterwards so that the table counts only its own calls.
    EXPECT_THAT(primes, ElementsAre("auth_get_token {}", "machine_status {}", "update_status {}", "app_info {}",
                                    "mcp_connections_list {}"));
    calls_.clear();

    struct Case {
        std::string_view expression;
        std::string_view command;    // empty: nothing may be sent
        std::string_view arguments;  // compact JSON
        std::string_view outcome;    // the settled promise
    };
    // Arguments are converted in the page before they are sent. Ids become numbers, so '3' goes
    // out as 3. A badge count is cut to a whole number and held at 0 or more: 2.7 gives 2, and
    // both -3 and 'many' give 0. notify fills in all its fields: title 7 becomes "7", elsewhere 1
    // becomes true, and a missing field becomes null, except for an empty title and a false
    // elsewhere. Applying, snoozing and checking for updates share update_apply and differ in the
    // action.
    const Case cases[] = {
        {"__CORVANE_DESKTOP__.getTextSize()", "text_size", "{}", R"({"ok":true,"value":"large"})"},
        {"__CORVANE_DESKTOP__.setTextSize('extra')", "text_size", R"({"size":"extra"})",
         R"({"ok":true,"value":"large"})"},
        {"__CORVANE_DESKTOP__.windowControl('minimize')", "window_control", R"({"action":"minimize"})",
         R"({"ok":true,"value":true})"},
        {"__CORVANE_DESKTOP__.openItemWindow('3', 4)", "open_item_window", R"({"group":3,"item":4})",
         R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.openMockupWindow(5, '6')", "open_mockup_window", R"({"group":5,"mockup":6})",
         R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.notify({title: 'T', body: 'B'})", "notify_show",
         R"({"title":"T","body":"B","route":null,"elsewhere":false,"target":null})", R"({"ok":true,"value":true})"},
        {"__CORVANE_DESKTOP__.notify()", "notify_show",
         R"({"title":"","body":null,"route":null,"elsewhere":false,"target":null})", R"({"ok":true,"value":true})"},
        {"__CORVANE_DESKTOP__.notify({title: 7, route: '/r', elsewhere: 1, target: 'main'})", "notify_show",
         R"({"title":"7","body":null,"route":"/r","elsewhere":true,"target":"main"})", R"({"ok":true,"value":true})"},
        {"__CORVANE_DESKTOP__.setBadge(-3)", "notify_badge", R"({"count":0})", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.setBadge('many')", "notify_badge", R"({"count":0})", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.setBadge(2.7)", "notify_badge", R"({"count":2})", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.mcpConnections.install('claude-code')", "mcp_connection_install",
         R"({"clientId":"claude-code"})", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.mcpConnections.install('cursor')", "", "",
         R"({"ok":false,"value":"Unknown local AI tool."})"},
        {"__CORVANE_DESKTOP__.mcpConnections.list()", "mcp_connections_list", "{}", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.signOut()", "auth_sign_out", "{}", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.applyUpdate()", "update_apply", R"({"action":"install"})",
         R"({"ok":true,"value":{"state":"idle"}})"},
        {"__CORVANE_DESKTOP__.snoozeUpdate()", "update_apply", R"({"action":"later"})",
         R"({"ok":true,"value":{"state":"idle"}})"},
        // Nobody touched the page yet, and a script's click is no person's.
        {"(document.body.click(), __CORVANE_DESKTOP__.checkForUpdates())", "update_apply", R"({"action":"auto"})",
         R"({"ok":true,"value":{"state":"idle"}})"},
        {"__CORVANE_DESKTOP__.checkForUpdates({automatic: true})", "update_apply", R"({"action":"auto"})",
         R"({"ok":true,"value":{"state":"idle"}})"},
        {"__CORVANE_DESKTOP__.getNotifyStatus()", "notify_status", "{}", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.requestNotifications()", "notify_request", "{}", R"({"ok":true,"value":null})"},
        {"__CORVANE_DESKTOP__.openNotificationSettings()", "notify_open_settings", "{}",
         R"({"ok":true,"value":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        calls_.clear();
        // settle returns once the promise has settled, so by then a command that was sent is in
        // calls_. For install('cursor') the page refuses the id by itself, which is why the list
        // must stay empty.
        EXPECT_EQ(settle(window, c.expression), parse(c.outcome));
        std::vector<std::string> sent;
        for (const auto& call : calls_) sent.push_back(call.command + " " + call.arguments.dump());
        if (c.command.empty()) {
            EXPECT_THAT(sent, ElementsAre());
        } else {
            EXPECT_THAT(sent, ElementsAre(fmt::format("{} {}", c.command, c.arguments)));
        }
    }
    // No answer was set for update_status, so the idle state can only come from the replies to
    // update_apply: the page keeps such a reply as its current update status.
    EXPECT_EQ(eval(window, "__CORVANE_DESKTOP__.getUpdateStatus()"), parse(R"({"state":"idle"})"));
    EXPECT_EQ(eval(window, "window.__logs"), Json::array());
}

TEST_F(PageBridgeTest, FailuresResolveFailureValuesAndAreLogged) {
    for (const char* command : {"text_size", "window_control", "open_item_window", "open_mockup_window",
                                "notify_show", "notify_badge", "update_apply", "auth_sign_out", "notify_status"})
        answers_[command] = Answer{.ok = false, .value = "boom"};
    // The failure text decides the result of a sign-in: this one, which starts with "offline",
    // resolves to "offline", while the different text set at the end of the test resolves to
    // "failed".
    answers_["auth_begin_sign_in"] = Answer{.ok = false, .value = "offline: no network"};
    start();
    ASSERT_TRUE(app_->manage<popout::MockupState>(popout::MockupState{.available = true}));
    auto& window = open("main", "probe.html");
    await("main", "ready");

    struct Case {
        std::string_view expression;
        std::string_view outcome;
        std::string_view logged;  // empty: nothing
    };
    // Three behaviours are fixed here. Most members resolve with null or false and log the cause,
    // so page code needs no catch. openMockupWindow and getNotifyStatus reject with the cause and
    // log nothing, which leaves the report to the caller. signOut does both, rejecting and
    // logging. When converting an argument throws, the thrown text takes the place of the
    // command's failure text.
    const Case cases[] = {
        {"__CORVANE_DESKTOP__.getTextSize()", R"({"ok":true,"value":null})",
         "error: [my-corvane] text size failed: boom"},
        {"__CORVANE_DESKTOP__.setTextSize('large')", R"({"ok":true,"value":null})",
         "error: [my-corvane] text size failed: boom"},
        {"__CORVANE_DESKTOP__.windowControl('close')", R"({"ok":true,"value":false})",
         "error: [my-corvane] window control failed: boom"},
        {"__CORVANE_DESKTOP__.openItemWindow(1, 2)", R"({"ok":true,"value":null})",
         "error: [my-corvane] open item window failed: boom"},
        {"__CORVANE_DESKTOP__.openMockupWindow(1, 2)", R"({"ok":false,"value":"boom"})", ""},
        {"__CORVANE_DESKTOP__.notify({title: 'x'})", R"({"ok":true,"value":false})",
         "error: [my-corvane] notify failed: boom"},
        {"__CORVANE_DESKTOP__.setBadge(1)", R"({"ok":true,"value":null})", "error: [my-corvane] badge failed: boom"},
        {"__CORVANE_DESKTOP__.applyUpdate()", R"({"ok":true,"value":null})",
         "error: [my-corvane] update install failed: boom"},
        {"__CORVANE_DESKTOP__.signOut()", R"({"ok":false,"value":"boom"})",
         "error: [my-corvane] sign-out failed: boom"},
        {"__CORVANE_DESKTOP__.getNotifyStatus()", R"({"ok":false,"value":"boom"})", ""},
        {"__CORVANE_DESKTOP__.signIn()", R"({"ok":true,"value":"offline"})",
         "error: [my-corvane] sign-in failed: offline: no network"},
        // Arguments that cannot even be converted fail the same way.
        {"__CORVANE_DESKTOP__.setBadge({valueOf: function () { throw 'no number'; }})", R"({"ok":true,"value":null})",
         "error: [my-corvane] badge failed: no number"},
        {"__CORVANE_DESKTOP__.windowControl({toString: function () { throw 'no text'; }})",
         R"({"ok":true,"value":false})", "error: [my-corvane] window control failed: no text"},
        {"__CORVANE_DESKTOP__.openItemWindow({valueOf: function () { throw 'no id'; }}, 1)",
         R"({"ok":true,"value":null})", "error: [my-corvane] open item window failed: no id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        eval(window, "(window.__logs = [], null)");
        EXPECT_EQ(settle(window, c.expression), parse(c.outcome));
        const Json logs = eval(window, "window.__logs");
        if (c.logged.empty()) {
            EXPECT_EQ(logs, Json::array());
        } else {
            EXPECT_EQ(logs, Json::array({c.logged}));
        }
    }
    answers_["auth_begin_sign_in"] = Answer{.ok = false, .value = "the browser could not be opened"};
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.signIn(true)"), parse(R"({"ok":true,"value":"failed"})"));
}

TEST_F(PageBridgeTest, SignInAndRefreshShareCallsInFlight) {
    answers_["auth_begin_sign_in"] = Answer{.hold = true};
    answers_["auth_refresh"] = Answer{.hold = true};
    start();
    auto& window = open("main", "probe.html");
    await("main", "ready");
    // All seven calls are made in one script while the replies are held. Plain sign-ins share a
    // single command, and signIn('true') counts as plain because the string is not the boolean
    // true. Fresh sign-ins are not shared, and both refreshes share one, so four commands go out:
    // 1 plain, 2 fresh and 1 refresh.
    window.evaluate_script(R"(
      var d = __CORVANE_DESKTOP__;
      settle('plain-1', d.signIn()); settle('plain-2', d.signIn()); settle('plain-3', d.signIn('true'));
      settle('fresh-1', d.signIn(true)); settle('fresh-2', d.signIn(true));
      settle('refresh-1', d.handleUnauthorized()); settle('refresh-2', d.handleUnauthorized());
    )");
    wait_held(4);
    EXPECT_THAT(calls_of("auth_begin_sign_in"), ElementsAre("{}", R"({"fresh":true})", R"({"fresh":true})"));
    EXPECT_THAT(calls_of("auth_refresh"), ElementsAre("{}"));
    // A sign-in command answered with null still makes its promises read "done". The refresh reply
    // is the new token; handleUnauthorized itself resolves to null and leaves the token for
    // getToken, as the checks below show.
    for (auto& held : held_) held.reply.resolve(held.command == "auth_refresh" ? Json("tok-r") : Json(nullptr));
    for (const char* name : {"plain-1", "plain-2", "plain-3", "fresh-1", "fresh-2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(await("main", name), parse(R"({"ok":true,"value":"done"})"));
    }
    EXPECT_EQ(await("main", "refresh-1"), parse(R"({"ok":true,"value":null})"));
    EXPECT_EQ(await("main", "refresh-2"), parse(R"({"ok":true,"value":null})"));
    EXPECT_EQ(eval(window, "__CORVANE_DESKTOP__.getToken()"), "tok-r");

    // Settled calls are not shared any more; a failed refresh starts an
    // ordinary sign-in.
    held_.clear();
    calls_.clear();
    window.evaluate_script("settle('refresh-3', __CORVANE_DESKTOP__.handleUnauthorized())");
    wait_held(1);
    held_[0].reply.reject("refresh token expired");
    EXPECT_EQ(await("main", "refresh-3"), parse(R"({"ok":true,"value":null})"));
    // held_ was not cleared after the rejection, so the count of 2 stands for the refresh at index
    // 0 and the sign-in it led to at index 1. refresh-3 has settled while that sign-in is still
    // unanswered: handleUnauthorized does not wait for it to finish.
    wait_held(2);
    EXPECT_THAT(calls_of("auth_refresh"), ElementsAre("{}"));
    EXPECT_THAT(calls_of("auth_begin_sign_in"), ElementsAre("{}"));
    held_[1].reply.resolve(nullptr);
}

TEST_F(PageBridgeTest, EventsWinOverLatePrimes) {
    for (const char* command : {"auth_get_token", "machine_status", "update_status"})
        answers_[command] = Answer{.hold = true};
    start();
    auto& window = open("main", "probe.html");
    await("main", "ready");
    // All three primes must be in flight before the first event; an event sent earlier would not
    // test the race.
    wait_held(3);
    app_->emit("update:changed", parse(R"({"from":"event"})"));
    app_->emit("auth:changed", nullptr);  // a sign-out publishes a null machine status
    app_->emit("auth:changed", "tok-event");
    EXPECT_EQ(await("main", "event:update-changed"), parse(R"({"from":"event"})"));
    EXPECT_EQ(await("main", "event:machine-changed"), nullptr);
    EXPECT_EQ(await("main", "event:auth-changed", 1), parse(R"({"signedIn":true})"));
    for (auto& held : held_) {
        if (held.command == "auth_get_token") held.reply.resolve("tok-prime");
        else held.reply.resolve(parse(R"({"from":"prime"})"));
    }
    EXPECT_EQ(settle(window, "__CORVANE_DESKTOP__.ready"), parse(R"({"ok":true,"value":null})"));
    // The token stays tok-event and not tok-prime. The machine status stays null although its
    // prime said otherwise, so a null from an event counts as a known value, not as one still to
    // be filled.
    EXPECT_EQ(eval(window, "[__CORVANE_DESKTOP__.getToken(), __CORVANE_DESKTOP__.getMachineStatus(),"
                           " __CORVANE_DESKTOP__.getUpdateStatus()]"),
              parse(R"(["tok-event",null,{"from":"event"}])"));
    // The one report came from the sign-out; the late prime must not dispatch a second.
    EXPECT_EQ(count("main", "event:machine-changed"), 1u);
}

TEST_F(PageBridgeTest, NativeEventsBecomeDomEvents) {
    answers_["machine_status"] = Answer{.value = parse(R"({"online":true})")};
    answers_["app_info"] = Answer{.value = parse(R"({"version":"1.2.3"})")};
    start();
    auto& window = open("main", "probe.html");
    await("main", "ready");
    EXPECT_EQ(eval(window, "[__CORVANE_DESKTOP__.getMachineStatus(), __CORVANE_DESKTOP__.getAppInfo()]"),
              parse(R"([{"online":true},{"version":"1.2.3"}])"));
    // The primes may already have dispatched reports of these names, so later indexes are counted
    // from here.
    const std::size_t machine_before = count("main", "event:machine-changed");
    const std::size_t updates = count("main", "event:update-changed");

    // Payloads that dispatch nothing go first: the first event seen after
    // them must be the one that dispatches.
    app_->emit("text-size:changed", "");
    app_->emit("text-size:changed", 3);
    app_->emit("text-size:changed", "large");
    app_->emit("notify:changed", "not an object");
    app_->emit("notify:changed", parse(R"({"allowed":true})"));
    app_->emit("notify:clicked", parse(R"({"route":""})"));
    app_->emit("notify:clicked", parse(R"({"route":"/w/1","extra":2})"));
    app_->emit("machine:changed", 5);
    app_->emit("machine:changed", parse(R"({"online":false})"));
    app_->emit("update:changed", "nope");
    app_->emit("update:changed", parse(R"({"available":"2.0.0"})"));
    // Bad payloads are treated in two ways. For text size and the notify events they are dropped:
    // "" and 3 give no report, so the first one is "large". For machine and update status they
    // count as no status: 5 gives a report with null, followed by the real object at the next
    // index. The click report carries only the route; extra is left out.
    EXPECT_EQ(await("main", "event:text-size-changed"), "large");
    EXPECT_EQ(await("main", "event:notify-changed"), parse(R"({"allowed":true})"));
    EXPECT_EQ(await("main", "event:notify-clicked"), parse(R"({"route":"/w/1"})"));
    EXPECT_EQ(await("main", "event:machine-changed", machine_before), nullptr);
    EXPECT_EQ(await("main", "event:machine-changed", machine_before + 1), parse(R"({"online":false})"));
    EXPECT_EQ(await("main", "event:update-changed", updates), nullptr);
    EXPECT_EQ(await("main", "event:update-changed", updates + 1), parse(R"({"available":"2.0.0"})"));
    EXPECT_EQ(eval(window, "__CORVANE_DESKTOP__.getUpdateStatus()"), parse(R"({"available":"2.0.0"})"));
    // The update events were emitted last and have arrived, so a report for a dropped payload
    // would be here by now.
    EXPECT_EQ(count("main", "event:text-size-changed"), 1u);
    EXPECT_EQ(count("main", "event:notify-changed"), 1u);
    EXPECT_EQ(count("main", "event:notify-clicked"), 1u);
}

TEST_F(PageBridgeTest, SignInAndSignOutReloadTheRightDocuments) {
    start();
    auto& asker = open("asker", "probe.html");
    open("other", "probe.html");
    open("call", "call.html");
    for (const char* label : {"asker", "other", "call"}) await(label, "ready");
    // Asking to sign in is what makes this document the one that reloads when the token comes. The
    // promise is awaited so that the request is complete before the token is announced.
    EXPECT_EQ(settle(asker, "__CORVANE_DESKTOP__.signIn()"), parse(R"({"ok":true,"value":"done"})"));

    // Signed in from the browser: the document that asked boots again, the
    // others only hear of it.
    answers_["auth_get_token"] = Answer{.value = "tok-1"};
    app_->emit("auth:changed", "tok-1");
    // A ready report at index 1 is the second load of the page. The reloaded page asks for
    // auth_get_token anew, which is why the answer was changed before the event went out.
    await("asker", "ready", 1);
    EXPECT_EQ(await("other", "event:auth-changed"), parse(R"({"signedIn":true})"));
    EXPECT_EQ(await("call", "event:auth-changed"), parse(R"({"signedIn":true})"));
    EXPECT_EQ(count("asker", "event:auth-changed"), 0u);
    EXPECT_EQ(settle(asker, "__CORVANE_DESKTOP__.ready.then(function () {"
                            " return __CORVANE_DESKTOP__.getToken(); })"),
              parse(R"({"ok":true,"value":"tok-1"})"));

    // Another token replaces the first: nobody reloads.
    app_->emit("auth:changed", "tok-2");
    EXPECT_EQ(await("asker", "event:auth-changed"), parse(R"({"signedIn":true})"));
    EXPECT_EQ(await("other", "event:auth-changed", 1), parse(R"({"signedIn":true})"));

    // Signed out: every document reloads except the call, which hears of it.
    answers_["auth_get_token"] = Answer{.value = nullptr};
    app_->emit("auth:changed", nullptr);
    // The asker is now on its third load, after the first and the one for sign-in, and the other
    // window on its second. The call has had three events, for tok-1, tok-2 and the sign-out, but
    // must have loaded only once.
    await("asker", "ready", 2);
    await("other", "ready", 1);
    EXPECT_EQ(await("call", "event:auth-changed", 2), parse(R"({"signedIn":false})"));
    EXPECT_EQ(count("call", "ready"), 1u);
}

TEST_F(PageBridgeTest, DragRegionsRefuseClickablesAndWarnOnce) {
    start();
    auto& drag = open("drag", "drag.html");
    auto& standin = open("standin", "standin.html");
    await("drag", "ready");
    await("standin", "ready");
    // Gives true or false for a marked or unmarked element, and null where the page has no such
    // id, so one expression serves both pages and also the time before "late" is added.
    const std::string marks =
        "['button', 'surface', 'mc-top', 'topbar', 'late'].map(function (id) {"
        " var e = document.getElementById(id); return e ? e.hasAttribute('data-corvane-drag-region') : null; })";
    EXPECT_EQ(eval(drag, marks), parse("[false, true, false, null, null]"));
    EXPECT_EQ(eval(drag, "document.getElementById('surface').style.userSelect"), "none");
    // Changes to the document mark new surfaces and never warn again.
    for (int i = 0; i < 3; ++i) eval(drag, "(document.body.appendChild(document.createElement('p')), null)");
    // Three paragraphs and this surface make four changes to the document. The refused button is
    // still in the page each time, so a warning repeated per change would show in the logs.
    eval(drag, "(function () { var e = document.createElement('div'); e.id = 'late';"
               " e.setAttribute('data-shell-drag', ''); document.body.appendChild(e); return null; })()");
    EXPECT_EQ(eval(drag, marks), parse("[false, true, false, null, true]"));
    const Json logs = eval(drag, "window.__logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0].get<std::string>(),
                ::testing::StartsWith("warn: [my-corvane] data-shell-drag on a clickable element is refused (BUTTON"));

    // The same id is treated differently in the two pages: mc-top carries the mark here but not in
    // the drag page, and topbar stays unmarked beside it.
    EXPECT_EQ(eval(standin, marks), parse("[null, null, true, false, null]"));
    EXPECT_EQ(eval(standin, "window.__logs"), Json::array());
}

TEST_F(PageBridgeTest, WindowControlsComeBackAndSendTheirAction) {
    start();
    auto& window = open("main", "probe.html");
    auto& framed = build(framework::WindowBuilder{
        .label = "framed",
        .document = framework::Document::asset("probe.html"),
        .initialization_script = popout::page_bridge_script(
            {.api_origin = "https://api.corvane.example", .host_facts = Json::object(), .frameless = false}),
    });
    await("main", "ready");
    await("framed", "ready");
    // Yields null unless the box, the strip and the style element are all there; otherwise the
    // strip's drag mark, followed by the class, title and label of each button. One comparison
    // thus covers presence, order and accessible names.
    const std::string controls =
        "(function () { var box = document.getElementById('mc-shell-wc');"
        " var strip = document.getElementById('mc-shell-wc-strip');"
        " if (!box || !strip || !document.getElementById('mc-shell-wc-style')) return null;"
        " return [strip.hasAttribute('data-corvane-drag-region')].concat(Array.prototype.map.call(box.children,"
        " function (b) { return [b.className, b.title, b.getAttribute('aria-label')]; })); })()";
    const Json expected = parse(R"([true,["mc-shell-wc-close","Close","Close"],["mc-shell-wc-min","Minimize","Minimize"],)"
                                R"(["mc-shell-wc-max","Maximize","Maximize"]])");
    EXPECT_EQ(eval(window, controls), expected);
    EXPECT_EQ(eval(framed, controls), nullptr);

    // A page may redraw its whole body, so a removal has to be noticed. First only the box goes,
    // then the body is replaced by an empty one; each time the complete set must be back by the
    // next evaluation.
    eval(window, "(document.getElementById('mc-shell-wc').remove(), null)");
    EXPECT_EQ(eval(window, controls), expected);
    eval(window, "(document.documentElement.replaceChild(document.createElement('body'), document.body), null)");
    EXPECT_EQ(eval(window, controls), expected);

    // The buttons at this point are the ones that came back after the body was replaced, so the
    // clicks prove that they still work. One command per click also shows that no handler was
    // attached twice.
    for (const char* which : {"close", "min", "max"})
        eval(window, fmt::format("(document.querySelector('.mc-shell-wc-{}').click(), null)", which));
    // One more round trip to the page, which gives the command of the last click time to arrive.
    eval(window, "null");
    EXPECT_THAT(calls_of("window_control"),
                ElementsAre(R"({"action":"close"})", R"({"action":"minimize"})", R"({"action":"toggle_maximize"})"));
}

TEST_F(PageBridgeTest, ExitHooksLeaveOnceAndShowTheirTexts) {
    start();
    auto& window = open("main", "probe.html");
    await("main", "ready");
    // Called twice on purpose: the count at the end of the test, taken after the shutdown calls as
    // well, must still be 1.
    eval(window, "(__CORVANE_LEAVING__(), __CORVANE_LEAVING__(), null)");
    EXPECT_EQ(await("main", "event:leaving"), nullptr);

    struct Case {
        std::string_view arguments;
        Json card;  // text, or null when there is no card
    };
    // The arguments are the numbers of agents and sessions. The verb follows the total: 1 agent
    // finishes, but 2 agents and 1 session finish. A missing or undefined count is left out of the
    // text, as 0 is. The rows run in order on one page, so the "0, 0" row also checks that the
    // card from the row before is taken away.
    const Case cases[] = {
        {"1, 0", "Quitting when 1 agent finishes. Quit again to quit now or cancel."},
        {"2, 1", "Quitting when 2 agents and 1 session finish. Quit again to quit now or cancel."},
        {"3", "Quitting when 3 agents finish. Quit again to quit now or cancel."},
        {"0, 1", "Quitting when 1 session finishes. Quit again to quit now or cancel."},
        {"undefined, 4", "Quitting when 4 sessions finish. Quit again to quit now or cancel."},
        {"0, 0", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(eval(window, fmt::format("(__CORVANE_SHUTDOWN_WAITING__({}), (function () {{"
                                           " var card = document.getElementById('mc-shutdown-waiting');"
                                           " return card ? card.textContent : null; }})())",
                                           c.arguments)),
                  c.card);
    }
    EXPECT_EQ(eval(window, "(__CORVANE_SHUTDOWN_WAITING__(1), document.getElementById('mc-shutdown-waiting')"
                           ".getAttribute('role'))"),
              "status");

    // Two calls must leave one dialog. dispatchEvent returns false when a handler has prevented a
    // cancelable event, so the false in the result means that a cancel request, such as the Escape
    // key, does not close the dialog. The last entry is null because shutdown takes away the
    // waiting card shown just before.
    const Json dialog = eval(window, R"((__CORVANE_SHUTDOWN__(), __CORVANE_SHUTDOWN__(), (function () {
      var d = document.getElementById('mc-shutdown');
      var cancel = new Event('cancel', { cancelable: true });
      return [document.querySelectorAll('dialog').length, d.open, d.getAttribute('aria-labelledby'),
              d.getAttribute('aria-describedby'), document.getElementById('mc-shutdown-title').textContent,
              document.getElementById('mc-shutdown-detail').textContent,
              d.querySelectorAll('.mc-shutdown-mark span').length, d.dispatchEvent(cancel),
              document.getElementById('mc-shutdown-waiting')];
    })()))");
    EXPECT_EQ(dialog, Json::array({1, true, "mc-shutdown-title", "mc-shutdown-detail", "Shutting down\u2026",
                                   "Give us a moment to close your agents and sync their status. This window will "
                                   "close automatically.",
                                   4, false, nullptr}));
    EXPECT_EQ(count("main", "event:leaving"), 1u);
}

class ShippedPagesTest : public ShellPageTest {};

TEST_F(ShippedPagesTest, EveryDocumentGetsTheBridgeAndItsExitHooks) {
    start(web_pages);
    const char* pages[] = {"index.html", "session.html#/w/1/session/s-1", "item.html#/w/1?item=2", "call.html",
                           "mockup.html#/w/1?mockup=3"};
    std::vector<framework::Window*> windows;
    for (std::size_t i = 0; i < std::size(pages); ++i)
        windows.push_back(&open(fmt::format("page-{}", i), fmt::format("redezidid/{}", pages[i])));
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        SCOPED_TRACE(pages[i]);
        auto& window = *windows[i];
        // The last prime of the bridge: the document's page API is installed.
        ASSERT_TRUE(support::pump_until([&] {
            // calls_ holds the commands of all five windows, so the window label has to match as
            // well.
            for (const auto& call : calls_)
                if (call.window == window.label() && call.command == "app_info") return true;
            return false;
        }));
        // The script sends its report through __CORVANE_IPC__ directly, so it needs no helper in
        // the page. It waits for the load to finish because the controls and the .bar element must
        // be in the document; on a page without .bar the lookup would throw and no report would
        // come.
        window.evaluate_script(R"((function () {
          function send() {
            __CORVANE_IPC__.invoke('report', { name: 'page', value: [
              typeof __CORVANE_LEAVING__, typeof __CORVANE_SHUTDOWN_WAITING__, typeof __CORVANE_SHUTDOWN__,
              typeof __CORVANE_DESKTOP__, document.documentElement.getAttribute('data-shell'),
              document.documentElement.getAttribute('data-shell-frameless'),
              document.getElementById('mc-shell-wc') !== null,
              document.querySelector('.bar').hasAttribute('data-corvane-drag-region')] });
          }
          if (document.readyState === 'complete') send();
          else window.addEventListener('load', send);
        })())");
        // The same result is required from all five pages, the call page included. The empty
        // string is the frameless stamp, and the last two entries stand for the window controls
        // and a .bar marked as a drag region.
        EXPECT_EQ(await(window.label(), "page"),
                  parse(R"(["function","function","function","object","my-corvane","",true,true])"));
    }
}

}  // namespace
}  // namespace corvane::test
