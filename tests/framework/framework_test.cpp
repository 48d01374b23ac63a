/*
 * Tests the framework from the inside out: first the pure checks on labels, URLs, asset paths and
 * messages, then real windows with WebKit pages on a display of their own. In the window tests a
 * script makes the page call a command, the access list judges the call, and a granted one is
 * answered by the framework or by the fixture's handler. The page sends what it got back through
 * the "report" command, and the test pumps the GUI loop until that report arrives. The last test
 * covers a thread that waits for the GUI loop while the loop stands still.
 */
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "framework/access.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/assets.h"
#include "framework/gui_call.h"
#include "framework/message.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"
#include "support/page_server.h"

namespace corvane::framework {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Handed to the app in start() and compared later with the header that a page sees on a fetched
// asset.
constexpr std::string_view policy = "default-src 'self'; script-src 'self'";

// A grant for the program's own asset pages, by window label; the labels may be globs.
Grant local(std::vector<std::string> windows) {
    return Grant{.windows = std::move(windows), .webviews = {}, .context = LocalContext{}};
}

// The pattern has to parse, because the result is dereferenced without a check.
Grant remote(std::vector<std::string> windows, std::string_view pattern) {
    return Grant{.windows = std::move(windows), .webviews = {}, .context = RemoteContext{*UrlPattern::parse(pattern)}};
}

// ctest itself gives every test what `make test` used to export, so a bare
// `ctest --test-dir build-asan` runs a GTK test as `make test` does.
TEST(TestEnvironment, ComesFromCtestItself) {
    // A std::string must not be built from a null pointer, so an unset variable turns into a text
    // that the checks can compare and print.
    const auto value = [](const char* name) {
        const char* found = std::getenv(name);
        return found != nullptr ? std::string{found} : std::string{"(unset)"};
    };
    EXPECT_EQ(value("NO_AT_BRIDGE"), "1");
    EXPECT_NE(value("CORVANE_BINARY_DIR"), "(unset)");
    EXPECT_NE(value("CORVANE_SOURCE_DIR"), "(unset)");
    EXPECT_THAT(value("LSAN_OPTIONS"), ::testing::HasSubstr("tests/lsan.supp"));
    if (::geteuid() == 0) {
        EXPECT_EQ(value("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"), "1");
    }
}

TEST(GlobMatch, MatchesWholeLabels) {
    struct Case {
        std::string_view pattern, label;
        bool matches;
    };
    // A star may stand for nothing, so "item-*" takes "item-", but the dash itself is required.
    // "*-x" against "a-x-x" needs a second try: the first "-x" leaves text over, and only the last
    // one ends the label.
    const Case cases[] = {
        {"main", "main", true},     {"main", "mainx", false},        {"main", "xmain", false},
        {"item-*", "item-", true},  {"item-*", "item-42", true},     {"item-*", "item", false},
        {"*", "", true},            {"a*b*c", "aXbYc", true},        {"a*b*c", "aXbY", false},
        {"mockup-*", "mockup", false}, {"assistant", "assistant-browser", false}, {"*-x", "a-x-x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.pattern} + " / " + std::string{c.label});
        EXPECT_EQ(glob_match(c.pattern, c.label), c.matches);
    }
}

// Grants for one key add up, here a local and a remote one for "cmd". A denial outweighs even a
// grant for "*".
TEST(AccessList, ChecksLabelsContextAndDenyList) {
    AccessList access;
    access.allow("cmd", local({"main", "item-*"}));
    access.allow("cmd", remote({"main"}, "https://corvane.example/*"));
    access.allow("views", Grant{.windows = {}, .webviews = {"panel"}, .context = LocalContext{}});
    access.allow("blocked", local({"*"}));
    access.deny("blocked", local({"call"}));

    const std::string local_page = asset_url("redezidid/index.html");
    struct Case {
        std::string_view key, window, webview;
        PageKind kind;
        std::string_view url;
        bool allowed;
    };
    // An origin has to agree in scheme, host and port: capitals in the host and an explicit 443
    // for https make no difference, while 8443, http or a subdomain do. "cmd" is granted remotely
    // to main alone, so item-1 is refused there although its local pages are allowed. "views" goes
    // by the webview label, so swapping window and webview refuses it. Command names are
    // case-sensitive.
    const Case cases[] = {
        {"cmd", "main", "main", PageKind::local, local_page, true},
        {"cmd", "item-", "item-", PageKind::local, local_page, true},
        {"cmd", "mainx", "mainx", PageKind::local, local_page, false},
        {"cmd", "session-1", "session-1", PageKind::local, local_page, false},
        {"cmd", "main", "main", PageKind::remote, "https://corvane.example/app/x?q=1", true},
        {"cmd", "main", "main", PageKind::remote, "https://CORVANE.example:443/", true},
        {"cmd", "main", "main", PageKind::remote, "http://corvane.example/", false},
        {"cmd", "main", "main", PageKind::remote, "https://corvane.example:8443/", false},
        {"cmd", "main", "main", PageKind::remote, "https://sub.corvane.example/", false},
        {"cmd", "main", "main", PageKind::remote, "https://corvane.example.evil/", false},
        {"cmd", "item-1", "item-1", PageKind::remote, "https://corvane.example/", false},
        {"views", "main", "panel", PageKind::local, local_page, true},
        {"views", "panel", "main", PageKind::local, local_page, false},
        {"blocked", "main", "main", PageKind::local, local_page, true},
        {"blocked", "call", "call", PageKind::local, local_page, false},
        {"Cmd", "main", "main", PageKind::local, local_page, false},
        {"", "main", "main", PageKind::local, local_page, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.key} + " from " + std::string{c.window} + " at " + std::string{c.url});
        EXPECT_EQ(access.allows(c.key, Caller{.window = c.window, .webview = c.webview, .kind = c.kind, .url = c.url}),
                  c.allowed);
    }
    EXPECT_EQ(not_allowed_message("plugin:event|listen"), "Command plugin:event|listen not allowed by ACL");
}

TEST(UrlPattern, RefusesPatternsWithoutAnOrigin) {
    EXPECT_EQ(UrlPattern::parse("/relative/*").error(), PatternError::not_absolute);
    EXPECT_EQ(UrlPattern::parse("data:text/plain,x").error(), PatternError::no_host);
    ASSERT_TRUE(UrlPattern::parse("https://corvane.example/api/*"));
    EXPECT_TRUE(UrlPattern::parse("https://corvane.example/api/*")->matches("https://corvane.example/api/v1"));
    EXPECT_FALSE(UrlPattern::parse("https://corvane.example/api/*")->matches("https://corvane.example/other"));
}

TEST(AssetPath, StaysInsideTheBundle) {
    struct Case {
        std::string_view request;
        std::optional<std::string_view> path;
    };
    // Dot segments are judged after percent-decoding: "/sub%2F..%2Fsecret" reads "/sub/../secret"
    // and is refused just like the plain form. An encoded NUL and a bad escape such as "%zz" are
    // refused too.
    const Case cases[] = {
        {"/redezidid/index.html", "/redezidid/index.html"},
        {"/a%20b.txt", "/a b.txt"},
        {"/redezidid/../secret", std::nullopt},
        {"/redezidid/%2e%2e/secret", std::nullopt},
        {"/sub%2F..%2Fsecret", std::nullopt},
        {"/./x", std::nullopt},
        {"/x%00y", std::nullopt},
        {"relative", std::nullopt},
        {"", std::nullopt},
        {"/bad%zz", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.request});
        auto resolved = resolve_asset_path(c.request);
        // ASSERT, because the next step reads the path of the case whenever one was resolved.
        ASSERT_EQ(resolved.has_value(), c.path.has_value());
        if (resolved) {
            EXPECT_EQ(*resolved, *c.path);
        }
    }
    EXPECT_EQ(mime_type_for("/a/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type_for("/a/INDEX.HTML"), "text/html; charset=utf-8");
    // The dot belongs to a folder, so the file has no extension and gets the general type.
    EXPECT_EQ(mime_type_for("/a.d/noext"), "application/octet-stream");
    EXPECT_TRUE(is_asset_url("corvane-asset://localhost/x.html"));
    EXPECT_TRUE(is_asset_url("CORVANE-ASSET://localhost/x.html"));
    // The host has to end where "localhost" ends; a plain prefix comparison would let this one
    // through.
    EXPECT_FALSE(is_asset_url("corvane-asset://localhost.evil/x.html"));
    EXPECT_FALSE(is_asset_url("corvane-asset://localhost:1/x.html"));
    EXPECT_FALSE(is_asset_url("http://localhost/x.html"));
}

TEST(ReadMessage, ChecksTokenAndSizeBeforeParsingAndParsesOnce) {
    const std::string current = "00112233445566778899aabbccddeeff";
    // Two documents are valid at once, and the matching token is the second, so an accepted
    // message has to come back as document 4.
    const std::vector<DocumentToken> valid{{.token = "ffeeddccbbaa99887766554433221100", .document = 3},
                                           {.token = current, .document = 4}};
    // The exact opening every accepted message has, 44 bytes long: 10 up to the token, 32 of
    // token, and the closing quote with its comma.
    const std::string lead = R"({"token":")" + current + R"(",)";
    struct Case {
        std::string text;
        std::optional<MessageFault> fault;  // none: accepted
        std::string answer_or_command;
    };
    // The token has to stand first and without extra spaces, or the message counts as having none;
    // the id has to follow it directly. 18446744073709551616 is 2^64, one more than 64 bits hold.
    // Byte 73 is the first one after 72 bytes of text that break off, and byte 79 is the raw NUL.
    // The long text makes 72 + 8 + 200 + 3 = 283 bytes. With a wrong token even that one is
    // no_token, as the token is checked before the size.
    const Case cases[] = {
        {lead + R"("id":7,"cmd":"echo","args":{"a":[1]}})", std::nullopt, "echo"},
        {lead + R"("id":8,"cmd":"echo"})", std::nullopt, "echo"},
        {R"({"token":"0123456789abcdef0123456789abcdef","id":1,"cmd":"echo","args":{}})", MessageFault::no_token, ""},
        {R"({"id":1,"token":")" + current + R"(","cmd":"echo","args":{}})", MessageFault::no_token, ""},
        {R"({ "token":")" + current + R"(","id":1,"cmd":"echo"})", MessageFault::no_token, ""},
        {"not json", MessageFault::no_token, ""},
        {R"({"token":")" + current.substr(0, 31) + R"(","id":1,"cmd":"echo"})", MessageFault::no_token, ""},
        {lead + R"("cmd":"echo","id":1})", MessageFault::no_call_id, ""},
        {lead + R"("id":1.5,"cmd":"echo"})", MessageFault::no_call_id, ""},
        {lead + R"("id":18446744073709551616,"cmd":"echo"})", MessageFault::no_call_id, ""},
        {lead + R"("id":9,"cmd":"echo","args":{)", MessageFault::malformed,
         "invalid args for command echo: invalid JSON at byte 73"},
        {lead + R"("id":9,"cmd":"echo","args":{"a":1,"a":2}})", MessageFault::malformed,
         "invalid args for command echo: duplicate field `a`"},
        {lead + std::string{R"("id":9,"cmd":"echo","args":{"a":"x)"} + std::string(1, '\0') + R"("}})", MessageFault::malformed,
         "invalid args for command echo: invalid JSON at byte 79"},
        {lead + R"("id":9,"cmd":"e\u0063ho","args":{"a":1,"a":2}})", MessageFault::malformed,
         "invalid message: duplicate field `a`"},
        {lead + R"("id":9,"cmd":5})", MessageFault::malformed, "invalid message: `cmd` must be a string"},
        {lead + R"("id":9,"cmd":"echo","args":[1]})", MessageFault::malformed,
         "invalid args for command echo: expected an object"},
        {lead + R"("id":9,"cmd":"echo","args":{"text":")" + std::string(200, 'x') + R"("}})", MessageFault::too_large,
         "invalid message: 283 bytes is more than the limit of 256 bytes"},
        {R"({"token":"guess","id":9,"cmd":"echo","args":{"text":")" + std::string(200, 'x') + R"("}})",
         MessageFault::no_token, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        nlohmann::ordered_json arguments;
        // A limit of 256 bytes keeps the oversized case short. The arguments come back through the
        // reference, apart from the result.
        auto read = read_message(c.text, valid, arguments, 256);
        if (!c.fault) {
            ASSERT_TRUE(read) << read.error().answer;
            EXPECT_EQ(read->document, 4u);
            EXPECT_EQ(read->command, c.answer_or_command);
            // Holds for the message without "args" as well, so a handler always finds an object.
            EXPECT_TRUE(arguments.is_object());
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().fault, *c.fault);
        EXPECT_EQ(read.error().answer, c.answer_or_command);
        // These faults arise after token and id were read, so the error can say which document and
        // call to answer. The other two have no call to answer, and their text is empty.
        if (*c.fault == MessageFault::malformed || *c.fault == MessageFault::too_large) {
            EXPECT_EQ(read.error().document, 4u);
            EXPECT_EQ(read.error().call, 9u);
        }
    }
}

// What a page told the test. The window label comes from the framework's invocation, not from the
// page's own arguments.
struct Report {
    std::string window;
    std::string name;
    bool ok = false;
    json value;
};

// A granted call that reached the handler, except for "report". Everything is copied, because the
// invocation ends with the call.
struct Call {
    std::string command;
    json arguments;
    std::string window;
    std::string webview;
    PageKind kind;
    std::string origin;
};

// The usual course of a test is start() with the grants, open() a window, await its "ready"
// report, run() a script, and await the report that the script names.
class FrameworkTest : public ::testing::Test {
protected:
    FrameworkTest() : logs_{support::LogCapture::install()} {
        // WebKit's own data and caches stay inside the test's folder.
        support::use_private_homes(home_.path());
    }

    void start(AccessList access) {
        // Each local page may report, whatever its label. A remote page has no such grant unless
        // the test adds one.
        access.allow("report", local({"*"}));
        auto created = App::create(AppConfig{
            .access = std::move(access),
            .content_security_policy = std::string{policy},
            .asset_root = "/corvane/test",
            .version = "9.8.7",
        });
        ASSERT_TRUE(created) << to_message(created.error());
        app_ = std::move(*created);
        // The lambda refers to the fixture's vectors through this; the app is a member of the same
        // fixture, so it does not outlive them.
        app_->set_command_handler([this](Invocation& call) {
            if (call.command == "report") {
                const auto& args = call.arguments;
                reports_.push_back(Report{call.window_label, args.at("name").get<std::string>(),
                                          args.at("ok").get<bool>(), args.at("value")});
                // Answers the report call, so that it does not stay open in the page.
                call.reply.resolve(nullptr);
                return Handled::yes;
            }
            // Recorded before the command is looked at, so a command the handler does not know is
            // in the list too. Refused calls and those that the framework answers itself never get
            // here.
            calls_.push_back(Call{call.command, call.arguments, call.window_label, call.webview_label, call.page_kind,
                                  call.origin.serialize()});
            if (call.command == "echo") {
                call.reply.resolve(call.arguments);
                return Handled::yes;
            }
            if (call.command == "later") {
                // Answered from another thread, as a runtime task would.
                workers_.emplace_back([reply = std::move(call.reply)]() mutable { reply.resolve("from a worker"); });
                return Handled::yes;
            }
            if (call.command == "dropped") return Handled::yes;  // the reply dies with the invocation
            if (call.command == "answer") {
                call.reply.resolve(call.arguments.at("value"));
                return Handled::yes;
            }
            // Makes the framework answer that the command was not found.
            return Handled::no;
        });
    }

    // The app owns the window; the reference is valid only as long as the window exists.
    Window& open(const std::string& label, Document document = Document::asset("page.html")) {
        auto window = app_->create_window(WindowBuilder{.label = label, .document = std::move(document)});
        EXPECT_TRUE(window);
        return **window;
    }

    // nth counts from 0. It stands last in the condition, so only matching reports lower it: with
    // nth 1 the first match takes it to 0 and the second is returned.
    const Report* find(std::string_view window, std::string_view name, std::size_t nth = 0) {
        for (const auto& report : reports_)
            if (report.window == window && report.name == name && nth-- == 0) return &report;
        return nullptr;
    }

    // The report, once it arrived (pumping the loop meanwhile).
    const Report& await(std::string_view window, std::string_view name, std::size_t nth = 0) {
        // The reference returned below points into reports_, which may move when another report
        // arrives. Read what is needed from it before pumping the loop again.
        const bool arrived = support::pump_until([&] { return find(window, name, nth) != nullptr; });
        // A reference cannot say "nothing", so a timeout throws, and the message names the report
        // that was awaited.
        if (!arrived)
            throw std::runtime_error(fmt::format("no report {} #{} from {}", name, nth, window));
        return *find(window, name, nth);
    }

    [[nodiscard]] std::size_t count(std::string_view window, std::string_view name) const {
        std::size_t n = 0;
        for (const auto& report : reports_) n += report.window == window && report.name == name ? 1 : 0;
        return n;
    }

    void run(Window& window, std::string_view script) { window.evaluate_script(script); }

    // GTK opens its display once per process, so the tests of one process
    // share it.
    static void SetUpTestSuite() {
        // A window manager runs here because maximising a window on X11 is its work, and the drag
        // region test waits for that.
        display_ = std::make_unique<support::Display>(support::DisplayOptions{.window_manager = support::WindowManager::openbox});
    }
    static void TearDownTestSuite() { display_.reset(); }

    static std::unique_ptr<support::Display> display_;
    // Declared before app_, so it is destroyed after it, and the folder is still there while the
    // app shuts down.
    support::TempDir home_{"corvane-framework"};
    support::LogCapture& logs_;
    std::unique_ptr<App> app_;
    std::vector<Report> reports_;
    std::vector<Call> calls_;
    // Declared last and so destroyed first: the jthreads are joined before the app goes away, and
    // no worker answers into a destroyed app.
    std::vector<std::jthread> workers_;
};

std::unique_ptr<support::Display> FrameworkTest::display_;

// Tells apart the ways a call can end: answered by the handler, answered by the framework, refused
// without a grant, granted but unknown, and granted but dropped without an answer.
TEST_F(FrameworkTest, GrantedCallsReachTheHandlerAndOthersAreRefusedFirst) {
    AccessList access;
    access.allow("echo", local({"main"}));
    // Granted although the handler does not know it; without the grant the answer would be the
    // refusal and not "not found".
    access.allow("unknown_cmd", local({"main"}));
    access.allow("plugin:app|version", local({"main"}));
    access.allow("later", local({"main"}));
    access.allow("dropped", local({"main"}));
    start(std::move(access));
    Window& main = open("main");
    Window& mainx = open("mainx");
    await("main", "ready");
    await("mainx", "ready");

    run(main, R"(testInvoke("echo", "echo", {"a": [1, "two"]}))");
    run(main, R"(testInvoke("secret", "secret", {}))");
    run(main, R"(testInvoke("unknown", "unknown_cmd", {}))");
    run(main, R"(testInvoke("version", "plugin:app|version"))");
    run(mainx, R"(testInvoke("echo", "echo", {}))");
    // This is the second "echo@main" in the list below.
    run(main, R"(testHashThenInvoke("hash", "#moved"))");
    run(main, R"(testInvoke("later", "later", {}))");
    run(main, R"(testInvoke("dropped", "dropped", {}))");

    const Report& echo = await("main", "echo");
    EXPECT_TRUE(echo.ok);
    EXPECT_EQ(echo.value, json::parse(R"({"a": [1, "two"]})"));
    const Report& secret = await("main", "secret");
    EXPECT_FALSE(secret.ok);
    EXPECT_EQ(secret.value, "Command secret not allowed by ACL");
    EXPECT_EQ(await("main", "unknown").value, "command unknown_cmd not found");
    EXPECT_EQ(await("main", "version").value, "9.8.7");
    const Report& refused = await("mainx", "echo");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Command echo not allowed by ACL");
    // A same-document navigation keeps the document's token.
    EXPECT_EQ(await("main", "hash").value, json::parse(R"({"hash": "#moved"})"));
    EXPECT_EQ(await("main", "later").value, "from a worker");
    const Report& dropped = await("main", "dropped");
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.value, "command dropped ended without an answer");

    // Refused calls never reached the handler; granted ones carry the caller
    // as the framework knows it.
    std::vector<std::string> commands;
    for (const auto& call : calls_) commands.push_back(call.command + "@" + call.window);
    // The version call is missing because the framework answers it, and mainx's echo because it
    // was refused.
    EXPECT_THAT(commands, ::testing::UnorderedElementsAre("echo@main", "unknown_cmd@main", "echo@main", "later@main",
                                                          "dropped@main"));
    EXPECT_EQ(calls_[0].webview, "main");
    EXPECT_EQ(calls_[0].kind, PageKind::local);
    EXPECT_EQ(calls_[0].origin, "corvane-asset://localhost");
}

TEST_F(FrameworkTest, AnswersOfEveryShapeArriveWhole) {
    AccessList access;
    access.allow("answer", local({"main"}));
    start(std::move(access));
    Window& main = open("main");
    await("main", "ready");

    // An answer reaches the page as the text of a script: none may end that
    // script early or read differently as script than as JSON.
    std::string deep = "1";
    // A hundred arrays within each other, to see that depth survives the way to the page and back.
    for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
    // Values that mean one thing as JSON and could mean another as script. U+2028 and U+2029 are
    // line ends to older JavaScript, a "__proto__" key in an object literal sets the prototype,
    // and the first two try to close the surrounding script. The s suffix keeps the text after the
    // NUL. 9007199254740991 is 2^53 - 1, the last of the integers that a JavaScript number holds
    // without gaps.
    const std::vector<json> values{
        R"("]);window.hijacked=1;//)",
        "</script><script>window.hijacked=1</script>",
        "line\u2028separator\u2029paragraph",
        "nul\0inside"s,
        "\xF0\x9F\x98\x80 \xC3\xBC \\ \"",
        json::parse(R"({"__proto__": {"polluted": true}, "constructor": 1})"),
        json::parse(deep),
        json::parse(R"({"": [null, true, false, 0, -1, 9007199254740991, 0.5, -2.5e-8, {}, []]})"),
        nullptr,
        json::object(),
        std::string(256 * 1024, 'x'),
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Read by JSON.parse, so the call carries the value as JSON reads it.
        const json args{{"value", values[i]}};
        // The inner dump writes the arguments as JSON, the outer one turns that text into a string
        // literal: {"value":null} becomes "{\"value\":null}".
        run(main, fmt::format("testInvoke('v{}', 'answer', JSON.parse({}))", i, json(args.dump()).dump()));
    }
    // A loop of its own, so that many answers are under way at the same time and have to find
    // their own calls.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Report& report = await("main", fmt::format("v{}", i));
        EXPECT_TRUE(report.ok) << i;
        EXPECT_EQ(report.value, values[i]) << i;
    }
    // Every answer has been read by now: none ran as script of its own.
    run(main,
        "testInvoke('hijacked', 'answer', {value: window.hijacked === undefined && ({}).polluted === undefined})");
    // True only if no value set the global and none changed the prototype that all objects share.
    EXPECT_EQ(await("main", "hijacked").value, true);
}

TEST_F(FrameworkTest, FramesCannotCallEvenThroughTheMessageHandler) {
    AccessList access;
    access.allow("echo", local({"main"}));
    start(std::move(access));
    Window& main = open("main", Document::asset("frames.html"));

    const Report& frame = await("main", "frame");
    // The frame has no calling interface but does see the raw message channel, so it is the
    // missing token that stops its messages.
    EXPECT_EQ(frame.value, json::parse(R"({"api": "undefined", "channel": true})"));
    std::size_t refusals = 0;
    // The condition runs many times and take_messages() empties the log each time, so the count is
    // kept outside and added to.
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& line : logs_.take_messages())
            refusals += line == "ipc: refused a message without the current document token in main" ? 1 : 0;
        return refusals >= 4;
    }));
    run(main, R"(testInvoke("top", "echo", {"from": "top"}))");
    EXPECT_TRUE(await("main", "top").ok);
    // Only the top page's call got through; not one of the frame's messages reached the handler.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].arguments, json::parse(R"({"from": "top"})"));
}

TEST_F(FrameworkTest, OversizedCallsAreRefusedUnread) {
    AccessList access;
    access.allow("echo", local({"main"}));
    start(std::move(access));
    Window& main = open("main");
    await("main", "ready");

    // The text alone is 16777216 characters, exactly the limit, so the token and the rest of the
    // message push it over.
    run(main, R"(testInvoke("big", "echo", {"text": "x".repeat(16 * 1024 * 1024)}))");
    run(main, R"(testInvoke("small", "echo", {"text": "x"}))");
    const Report& big = await("main", "big");
    EXPECT_FALSE(big.ok);
    // The exact size depends on the message around the text, so the pattern leaves that number
    // open.
    EXPECT_THAT(big.value.get<std::string>(),
                ::testing::MatchesRegex("invalid message: [0-9]+ bytes is more than the limit of 16777216 bytes"));
    EXPECT_TRUE(await("main", "small").ok);
    // The refusal concerns the one message: the next call from the same page works, and the
    // handler saw nothing of the big one.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].arguments, json::parse(R"({"text": "x"})"));
}

TEST_F(FrameworkTest, RemotePagesGetOnlyRemoteGrantsOfTheirOwnOrigin) {
    support::PageServer server{"tests/framework/pages"};
    const std::string base = server.base();
    AccessList access;
    // start() grants "report" to local pages only; without this line the remote page could not
    // tell the test anything.
    access.allow("report", remote({"main"}, base + "/*"));
    access.allow("plugin:app|version", local({"main"}));
    access.allow("echo", remote({"main"}, base + "/*"));
    // Same port but another name for the machine. The substr takes what follows the last colon, so
    // a base ending in ":4242" gives "4242".
    access.allow("other_host", remote({"main"}, "http://localhost:" + base.substr(base.rfind(':') + 1) + "/*"));
    // Same host and port, and only the scheme differs, which is enough to make another origin.
    access.allow("other_scheme", remote({"main"}, "https://127.0.0.1:" + base.substr(base.rfind(':') + 1) + "/*"));
    start(std::move(access));
    Window& main = open("main");
    await("main", "ready");

    // The same window, sent to a remote page: the new document gets a token
    // of its own and is judged by its own address.
    main.navigate(base + "/page.html?x=1");
    // Index 1 is the window's second "ready"; index 0 came from the local page.
    await("main", "ready", 1);
    run(main, R"(testInvoke("version", "plugin:app|version"))");
    run(main, R"(testInvoke("echo", "echo", {"n": 1}))");
    run(main, R"(testInvoke("host", "other_host", {}))");
    run(main, R"(testInvoke("scheme", "other_scheme", {}))");

    // The window is still "main", but a local grant does not follow it to a remote page.
    EXPECT_EQ(await("main", "version").value, "Command plugin:app|version not allowed by ACL");
    EXPECT_TRUE(await("main", "echo").ok);
    EXPECT_EQ(await("main", "host").value, "Command other_host not allowed by ACL");
    EXPECT_EQ(await("main", "scheme").value, "Command other_scheme not allowed by ACL");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].kind, PageKind::remote);
    EXPECT_EQ(calls_[0].origin, base);

    // Back on the local page, which is local again and may call its grant.
    run(main, "history.back()");
    await("main", "ready", 2);
    run(main, R"(testInvoke("version", "plugin:app|version"))");
    // Index 1, because the refusal above was the first report of that name.
    EXPECT_EQ(await("main", "version", 1).value, "9.8.7");
}

// Listening, ceasing to listen and emitting are commands like others and need grants of their own;
// "other" has none of them.
TEST_F(FrameworkTest, EventsReachOnlySubscribedGrantedPages) {
    AccessList access;
    access.allow("plugin:event|listen", local({"main", "item-*"}));
    access.allow("plugin:event|unlisten", local({"main", "item-*"}));
    access.allow("plugin:event|emit", local({"main"}));
    start(std::move(access));
    Window& main = open("main");
    Window& item = open("item-1");
    Window& other = open("other");
    for (const char* label : {"main", "item-1", "other"}) await(label, "ready");

    for (Window* window : {&main, &item, &other}) run(*window, R"(testListen("ping", "ping"))");
    EXPECT_TRUE(await("main", "ping").ok);
    EXPECT_TRUE(await("item-1", "ping").ok);
    EXPECT_EQ(await("other", "ping").value, "Command plugin:event|listen not allowed by ACL");

    app_->emit("ping", {{"n", 1}});
    EXPECT_EQ(await("main", "ping:event").value, json::parse(R"({"n": 1})"));
    EXPECT_EQ(await("item-1", "ping:event").value, json::parse(R"({"n": 1})"));

    // Only item-1 gets the 2, so the event indexes of the two windows differ from here on.
    app_->emit_to("item-1", "ping", 2);
    EXPECT_EQ(await("item-1", "ping:event", 1).value, 2);

    // From a page, to every listening page.
    run(main, R"(testEmit("emit", "ping", "three"))");
    EXPECT_TRUE(await("main", "emit").ok);
    EXPECT_EQ(await("main", "ping:event", 1).value, "three");
    EXPECT_EQ(await("item-1", "ping:event", 2).value, "three");

    // Its report is awaited before the next emit, so the 4 cannot overtake the end of the
    // subscription.
    run(item, R"(testUnlisten("ping"))");
    EXPECT_TRUE(await("item-1", "ping:unlisten").ok);
    app_->emit("ping", 4);
    EXPECT_EQ(await("main", "ping:event", 2).value, 4);

    // Each page answers a last call after every event sent to it so far, so
    // a missing report is an event that never came.
    for (Window* window : {&main, &item, &other}) run(*window, R"(testInvoke("flush", "report", {"name": "x", "ok": true, "value": null}))");
    for (const char* label : {"main", "item-1", "other"}) await(label, "flush");
    // main got 1, "three" and 4; item-1 got 1, 2 and "three".
    EXPECT_EQ(count("main", "ping:event"), 3u);
    EXPECT_EQ(count("item-1", "ping:event"), 3u);
    EXPECT_EQ(count("other", "ping:event"), 0u);
}

TEST_F(FrameworkTest, AssetSchemeSendsThePolicyAndRefusesMissingFiles) {
    // No grants beyond "report": loading assets is not a command and does not pass the access
    // list.
    start(AccessList{});
    Window& main = open("main");
    await("main", "ready");
    run(main, R"(testFetch("present", "/present.txt"))");
    run(main, R"(testFetch("missing", "/missing.txt"))");
    // Decoded, this is "/pages/../present.txt", which would lead to the file that exists. The
    // slash is encoded because a URL parser resolves a plain ".." before the request is sent.
    run(main, R"(testFetch("escape", "/pages/..%2Fpresent.txt"))");

    const Report& present = await("main", "present");
    // ASSERT, since after a failed fetch the value would not hold the fields read next.
    ASSERT_TRUE(present.ok) << present.value;
    EXPECT_EQ(present.value["status"], 200);
    EXPECT_EQ(present.value["csp"], policy);
    EXPECT_EQ(present.value["type"], "text/plain; charset=utf-8");
    EXPECT_EQ(await("main", "missing").value["status"], 404);
    EXPECT_EQ(await("main", "escape").value["status"], 404);
}

TEST_F(FrameworkTest, NavigationHookAndNewWindowHandlerDecide) {
    start(AccessList{});
    std::vector<std::string> loads;
    std::vector<std::string> asked;
    std::vector<std::string> new_windows;
    // The hooks are set before the window is created, so that its first load is seen as well.
    app_->on_page_load([&](Window& window, const PageLoad& load) {
        loads.push_back(window.label() + (load.stage == PageLoadStage::started ? " started " : " finished ") + load.url);
    });
    app_->on_navigation([&](Window&, std::string_view url) {
        asked.emplace_back(url);
        return url.find("blocked") != std::string_view::npos ? NavigationPolicy::deny : NavigationPolicy::allow;
    });
    auto window = app_->create_window(WindowBuilder{
        .label = "main",
        .document = Document::asset("page.html"),
        .on_new_window = [&](const std::string& url) { new_windows.push_back(url); },
    });
    ASSERT_TRUE(window);
    await("main", "ready");
    run(**window, R"(testOpen("open", "https://example.invalid/next"))");
    EXPECT_EQ(await("main", "open").value, true);
    // The request goes to the handler and opens no window by itself, as the labels below show.
    EXPECT_THAT(new_windows, ::testing::ElementsAre("https://example.invalid/next"));
    EXPECT_THAT(app_->window_labels(), ::testing::ElementsAre("main"));

    (*window)->navigate(asset_url("blocked.html"));
    (*window)->navigate(asset_url("page.html?again"));
    await("main", "ready", 1);
    const std::string page = asset_url("page.html");
    // The blocked address was asked about but never shown. The address for a new window is not in
    // the list, so it does not pass this hook.
    EXPECT_THAT(asked, ::testing::ElementsAre(page, asset_url("blocked.html"), page + "?again"));
    // Only a superset is asked for, because the second load adds entries too.
    EXPECT_THAT(loads, ::testing::IsSupersetOf({"main started " + page, "main finished " + page}));
    EXPECT_EQ((*window)->url(), page + "?again");
}

// Without a default constructor, so manage() has to pass its argument on to build the state.
struct Counter {
    explicit Counter(int start) : value{start} {}
    int value;
};

TEST_F(FrameworkTest, StateWindowEventsAndExit) {
    start(AccessList{});
    EXPECT_TRUE(app_->manage<Counter>(1));
    // A second registration of the same type is turned down and the first value stays.
    EXPECT_FALSE(app_->manage<Counter>(2));
    EXPECT_EQ(app_->state<Counter>().value, 1);
    EXPECT_EQ(app_->try_state<std::string>(), nullptr);
    // The fault names the type that was never registered.
    try {
        // A pointer to Counter is a type of its own and was never registered, unlike Counter.
        static_cast<void>(app_->state<Counter*>());
        ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "state of an unregistered type requested: corvane::framework::(anonymous namespace)::Counter*");
    }

    std::vector<std::string> seen;
    int close_requests = 0;
    app_->on_window_event([&](Window& window, WindowEvent& event) {
        // Because of the order of the conditions only close requests are counted. The first finds
        // 0 and is prevented, the second goes through and destroys the window.
        if (event.kind() == WindowEvent::Kind::close_requested && close_requests++ == 0) event.prevent_close();
        if (event.kind() == WindowEvent::Kind::close_requested) seen.push_back(window.label() + " close");
        if (event.kind() == WindowEvent::Kind::destroyed) seen.push_back(window.label() + " destroyed");
    });
    std::vector<std::string> run_events;
    app_->on_run_event([&](App& app, RunEvent& event) {
        if (event.kind() == RunEvent::Kind::exit) {
            run_events.push_back("exit");
            return;
        }
        run_events.push_back(event.code() ? "exit requested " + std::to_string(*event.code()) : "exit requested");
        // The last window closing asks without a code; keep running and
        // leave with our own code instead.
        if (!event.code()) {
            // Both are needed: preventing stops the exit that has no code, and exit(7) makes a new
            // request that does have one and passes. This gives the three run events checked
            // below.
            event.prevent_exit();
            app.exit(7);
        }
    });
    // Runs within run(), so the window is created and asked to close twice once the app has
    // started.
    app_->on_setup([&](App& app) {
        auto window = app.create_window(WindowBuilder{.label = "main", .document = Document::asset("page.html")});
        ASSERT_TRUE(window);
        (*window)->close();
        (*window)->close();
    });
    // A bound for the whole run.
    const guint bound = g_timeout_add_seconds(
        30, [](gpointer app) -> gboolean {
            // If the exit never came, the run would end with 99 and fail the check for 7 instead
            // of hanging.
            static_cast<App*>(app)->exit(99);
            return G_SOURCE_REMOVE;
        },
        app_.get());
    EXPECT_EQ(app_->run(), 7);
    // The timer holds a pointer to the app and must not fire after this test.
    g_source_remove(bound);
    EXPECT_THAT(seen, ::testing::ElementsAre("main close", "main close", "main destroyed"));
    EXPECT_THAT(run_events, ::testing::ElementsAre("exit requested", "exit requested 7", "exit"));
    EXPECT_TRUE(app_->window_labels().empty());
}

}  // namespace
}  // namespace corvane::framework

namespace corvane::framework {
namespace {

TEST_F(FrameworkTest, DragRegionsMoveAndMaximiseOnlyGrantedWindows) {
    AccessList access;
    access.allow("plugin:window|internal_toggle_maximize", local({"main"}));
    access.allow("plugin:window|start_dragging", local({"main"}));
    start(std::move(access));
    Window& main = open("main");
    Window& other = open("other");
    await("main", "ready");
    await("other", "ready");

    // A detail of 2 marks a double click. The second element lacks the attribute: if it counted as
    // well, the window would be maximised and at once restored, and the wait below would fail.
    constexpr std::string_view double_click = R"(
      (function () {
        var bar = document.createElement('div');
        bar.setAttribute('data-corvane-drag-region', '');
        document.body.appendChild(bar);
        bar.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 2 }));
        var plain = document.createElement('div');
        document.body.appendChild(plain);
        plain.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 2 }));
      })())";
    run(main, double_click);
    // This window has a drag region too but no grant, so the double click must do nothing there.
    run(other, double_click);
    ASSERT_TRUE(support::pump_until([&] { return main.is_maximized(); }));
    // Adds another bar and double-clicks that one; the same gesture now restores the window.
    run(main, double_click);
    ASSERT_TRUE(support::pump_until([&] { return !main.is_maximized(); }));
    // Checked last, after main has changed twice, so that a wrong change in the other window has
    // had time to show.
    EXPECT_FALSE(other.is_maximized());

    EXPECT_TRUE(calls_.empty());  // the framework answers these itself
}

}  // namespace
}  // namespace corvane::framework

namespace corvane::framework {
namespace {

// The GUI thread waits for other threads at times: the runtime's stop joins
// its blocking pool. A pool job waiting for the GUI thread then gets its
// fallback once the bound has passed, and the work it gave up never runs.
TEST(GuiCall, AWaitForTheGuiThreadEndsAtItsBound) {
    // Whoever owns the default main context counts as the GUI thread, so the job below has to wait
    // for this thread.
    ASSERT_TRUE(g_main_context_acquire(nullptr));  // this thread is the GUI thread
    // A single blocking thread is enough, since the one job is what the shutdown has to wait for.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "gui-call"}};
    std::atomic<bool> waiting{false};
    std::atomic<bool> ran{false};
    // Needs no lock, because shutdown() joins the pool before it is read.
    std::optional<bool> answer;  // the pool's, read after the join
    runtime.post_blocking([&] {
        waiting = true;
        answer = wait_on_gui(
            [&] {
                ran = true;
                return true;
            },
            false);
    });
    // Makes sure that the job has started before the shutdown. The loop is not pumped here, or it
    // could run the work.
    ASSERT_TRUE(support::wait_until([&] { return waiting.load(); }));
    runtime.shutdown();  // joins the pool while this loop stands still
    // false is the fallback; the work itself would have given true, and an empty value would mean
    // that the wait never returned.
    EXPECT_EQ(answer, false);

    // The loop turns again: the given-up work is dropped before a later source.
    bool later = false;
    // Uses G_PRIORITY_DEFAULT instead of the lower idle priority.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &later, nullptr);
    EXPECT_TRUE(support::pump_until([&] { return later; }));
    // By now the loop has dispatched the later source, so work that was still queued would have
    // had its turn.
    EXPECT_FALSE(ran.load());
    // Balances the acquire above, so that this thread does not keep the context.
    g_main_context_release(nullptr);
}

}  // namespace
}  // namespace corvane::framework
