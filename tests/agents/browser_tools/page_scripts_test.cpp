// The page scripts and the console capture in a real WebKitGTK page: what
// each finds, does and answers.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "agents/browser_tools/driver.h"
#include "framework/app.h"
#include "support/core.h"
#include "support/display_environment.h"
#include "support/page_server.h"
#include "scripted_views.h"

namespace corvane::agents::browser_driver {
namespace {

using Json = nlohmann::ordered_json;

// Evaluates a script in the window's page and answers its string value,
// pumping the GUI loop until WebKit hands it back.
class PageEvaluator {
public:
    // Keeps a plain pointer to the window's web view and doesn't own it, so the window has to
    // outlive the evaluator.
    explicit PageEvaluator(framework::Window& window) : view_{window.native_web_view()} {}

    // Turns the asynchronous evaluation into a plain call: the callback fills in pending while
    // this function pumps the loop. Nullopt means either that no result came in time or that the
    // value wasn't a string, which is why the scripts in the tests end in a string such as 'set'.
    [[nodiscard]] std::optional<std::string> text(const std::string& script) {
        Pending pending;
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &PageEvaluator::finished, &pending);
        if (!support::pump_until([&] { return pending.done; })) return std::nullopt;
        return pending.value;
    }

    // A page script's JSON answer.
    [[nodiscard]] Json json(const std::string& script) {
        const auto value = text(script);
        // A failed evaluation becomes an object of its own, so it can be told apart from what a
        // page script answers. Text that isn't JSON makes the parse below throw.
        if (!value) return Json{{"evaluation", "failed"}};
        return Json::parse(*value);
    }

private:
    struct Pending {
        bool done = false;
        std::optional<std::string> value;
    };

    // Static because WebKit calls it through a C function pointer that knows no object; the
    // Pending arrives as the user data instead.
    static void finished(GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
            // A number, an object or undefined leaves the value empty. Converting it would hide
            // that the script gave the wrong kind of answer.
            if (jsc_value_is_string(value)) {
                // The text and the value both belong to the caller: the text is copied into the
                // string and freed, and the reference to the value is dropped after that.
                char* text = jsc_value_to_string(value);
                pending->value = text;
                g_free(text);
            }
            g_object_unref(value);
        }
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        // Set last and on every path, after errors too. Without it text() would pump until it gave
        // up even though the evaluation had ended.
        pending->done = true;
    }

    WebKitWebView* view_;
};

// A window of its own on the blank page, with the console capture every
// agent view carries, once the page has loaded.
struct BlankPage {
    // Throws where the tests would assert, because a fatal gtest assertion can't be used in a
    // constructor. The throw also keeps a test from running on a page that never loaded.
    BlankPage(const std::filesystem::path& home, const support::PageServer& pages) {
        // Has to come before the app is created, so that the app already finds the private
        // directories when it starts.
        support::use_private_homes(home);
        auto created = framework::App::create(framework::AppConfig{.asset_root = "/corvane/none"});
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app = std::move(*created);
        // The capture goes in as the initialization script, which WebKit runs before the page's
        // own scripts, so messages logged during loading are caught as well.
        auto made = app->create_window(framework::WindowBuilder{
            .label = "agent-view-1",
            .document = framework::Document::url(pages.base() + "/blank.html"),
            .initialization_script = std::string{console_capture()},
        });
        if (!made) throw std::runtime_error(std::string{framework::to_message(made.error())});
        window = *made;
        page = std::make_unique<PageEvaluator>(*window);
        if (!loaded("blank")) throw std::runtime_error("the page did not load");
    }

    [[nodiscard]] bool loaded(const std::string& title) const {
        // Asks again until the page is complete and has the title. An evaluation that gives
        // nothing compares unequal and just leads to another try, as can happen while one page
        // replaces another.
        return support::pump_until(
            [&] { return page->text("document.readyState + ' ' + document.title") == "complete " + title; });
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // evaluator goes before the app whose window it points into.
    std::unique_ptr<framework::App> app;
    framework::Window* window = nullptr;
    std::unique_ptr<PageEvaluator> page;
};

class PageScriptsTest : public ::testing::Test {
protected:
    [[nodiscard]] bool loaded(const std::string& title) { return blank_.loaded(title); }

    // Puts `html` in the page's body.
    void body(const std::string& html) {
        // Dumping the HTML as JSON gives a quoted script string with quotes and line breaks
        // escaped, so a test can pass markup as it is. The 'set' at the end gives the evaluation a
        // string to return.
        const std::string script = "document.body.innerHTML = " + Json(html).dump() + "; 'set'";
        ASSERT_EQ(page_->text(script), "set");
    }

    support::TempDir home_{"corvane-page-scripts"};
    support::PageServer pages_{"tests/agents/browser_tools/pages"};
    // Declared after the directory and the server because its constructor uses both; page_ follows
    // because it points into it.
    BlankPage blank_{home_.path(), pages_};
    PageEvaluator* page_ = blank_.page.get();
};

TEST_F(PageScriptsTest, ReadTextBoundsItsTextAndSaysWhenItCut) {
    body("abcde");
    // Five characters under a limit of five are not cut. The flag is set only when something is
    // left out, as with four below.
    const auto whole = page_->json(read_text(5));
    EXPECT_EQ(whole["text"], "abcde");
    EXPECT_EQ(whole["length"], 5);
    EXPECT_EQ(whole["truncated"], false);
    EXPECT_EQ(whole["title"], "blank");
    EXPECT_EQ(whole["url"], pages_.base() + "/blank.html");
    const auto cut = page_->json(read_text(4));
    EXPECT_EQ(cut["text"], "abcd");
    EXPECT_EQ(cut["truncated"], true);
    // A limit of zero is raised to one, so a single character comes back.
    EXPECT_EQ(page_->json(read_text(0))["text"], "a");
}

TEST_F(PageScriptsTest, TheTreeListsShownControlsWithRefsAndNoSecretValues) {
    // The form holds what must not come out: a hidden input, a password with a value, and a button
    // inside a block that isn't displayed.
    body(R"(<h1>Title</h1><form><label for="n">Name</label><input id="n" value="Ada">)"
         R"(<input type="hidden" name="h" value="x"><input type="password" name="p" value="hunter2">)"
         R"(<button>Send <b>now</b></button><a href="/next.html">Next</a><div style="display:none"><button>Hidden</button></div></form>)");
    const auto tree = page_->json(read_tree());
    EXPECT_EQ(tree["truncated"], false);
    // Compares the text as a whole, so the order of the rows and of their members counts too. The
    // password is input number 3 because the hidden one still counts in the path, though it has no
    // row; its row has no value. The raw strings need the j delimiter, as a ref ends in a bracket
    // followed by a quote, which would close a plain one.
    EXPECT_EQ(tree["rows"].dump(),
              R"j([{"ref":"body > h1:nth-of-type(1)","role":"heading","name":"Title"},)j"
              R"j({"ref":"body > form:nth-of-type(1)","role":"form","name":"NameSend nowNext"},)j"
              R"j({"ref":"body > form:nth-of-type(1) > label:nth-of-type(1)","role":"label","name":"Name"},)j"
              R"j({"ref":"body > form:nth-of-type(1) > input:nth-of-type(1)","role":"textbox","name":"Name","value":"Ada"},)j"
              R"j({"ref":"body > form:nth-of-type(1) > input:nth-of-type(3)","role":"password","name":"p"},)j"
              R"j({"ref":"body > form:nth-of-type(1) > button:nth-of-type(1)","role":"button","name":"Send now"},)j"
              R"j({"ref":"body > form:nth-of-type(1) > a:nth-of-type(1)","role":"link","name":"Next","href":")j" +
                  pages_.base() + R"j(/next.html"}])j");

    std::string many;
    for (int i = 0; i < 400; ++i) many += "<button>b</button>";
    // Replaces the earlier body, so the 400 buttons are the only rows and meet the limit exactly.
    body(many);
    const auto full = page_->json(read_tree());
    EXPECT_EQ(full["rows"].size(), 400u);
    EXPECT_EQ(full["truncated"], true);  // reached, though nothing was left out
}

TEST_F(PageScriptsTest, FindingAnElementFollowsTheTargetsForm) {
    body(R"(<div><p>one</p><p id="two" aria-label="Second">two</p></div>)");
    // A path of 61 steps below body, one more than the depth of 60 that read_tree passes.
    const std::string deep = [] {
        std::string ref = "body";
        for (int i = 0; i < 61; ++i) ref += " > div:nth-of-type(1)";
        return ref;
    }();
    struct Case {
        Target target;
        Json expected;  // the members of the description that matter here
    };
    // A ref must have the form the tree hands out: "#two" is found as a selector but not as a ref,
    // and 00001 is refused although CSS would read it as 1 and match the div. The title element
    // lies outside the body, so it is found but has no ref. A broken selector counts as not found
    // and raises no script error.
    const Case cases[] = {
        {RefTarget{"body > div:nth-of-type(1) > p:nth-of-type(2)"},
         Json{{"found", true}, {"ref", "body > div:nth-of-type(1) > p:nth-of-type(2)"}, {"label", "Second"}}},
        {SelectorTarget{"#two"}, Json{{"found", true}, {"role", "p"}, {"id", "two"}}},
        {SelectorTarget{"title"}, Json{{"found", true}, {"ref", nullptr}}},
        {RefTarget{"#two"}, Json{{"found", false}}},
        {RefTarget{""}, Json{{"found", false}}},
        {RefTarget{deep}, Json{{"found", false}}},
        {RefTarget{"body > div:nth-of-type(00001)"}, Json{{"found", false}}},
        {SelectorTarget{"p["}, Json{{"found", false}}},
        {PointTarget{-50, -50}, Json{{"found", false}}},
    };
    for (const auto& c : cases) {
        const auto described = page_->json(resolve(c.target));
        SCOPED_TRACE(described.dump());
        // Compares just the members a case lists; the description may hold more.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(described[key], value) << key;
        if (c.expected["found"] == false) {
            // When nothing is found, the answer is the found member alone, with no leftover
            // description.
            EXPECT_EQ(described.size(), 1u);
        }
    }
}

TEST_F(PageScriptsTest, ALinkForAnotherWindowLoadsInPlace) {
    body(R"(<a id="self" href="#here" target="_self">Here</a><a id="away" href="/next.html" target="_blank">Away</a>)");
    const auto here = page_->json(click(SelectorTarget{"#self"}));
    EXPECT_EQ(here["clicked"], true);
    EXPECT_FALSE(here.contains("in_place"));
    // The link was really followed and not just reported as clicked. It already loads in its own
    // window, so in_place is absent and not false.
    EXPECT_EQ(page_->text("location.hash"), "#here");

    const auto away = page_->json(click(SelectorTarget{"#away"}));
    EXPECT_EQ(away["clicked"], true);
    EXPECT_EQ(away["in_place"], true);
    EXPECT_EQ(away["target"], "_blank");
    // The title changes in the very page that was clicked, so no second window was used. The load
    // comes after the click has answered, so it has to be waited for.
    EXPECT_TRUE(loaded("next"));
}

TEST_F(PageScriptsTest, TypingAppendsReplacesSubmitsAndLeavesSecretFieldsAlone) {
    // The handler stops the real submission, which would replace the page and its fields, and puts
    // the query in the title, where loaded() can see that the form was sent.
    body(R"(<form onsubmit="event.preventDefault(); document.title = 'sent:' + this.q.value;">)"
         R"(<input name="q" value="old"><input type="password" id="pw" value="keep"><button>Go</button></form>)"
         R"(<div id="ed" contenteditable="true">x</div><button id="b">B</button>)");
    const Target query = SelectorTarget{"[name=q]"};
    // The three flags are clear, submit and secret_ok. Without clear the text goes after what is
    // there, so "old" becomes "old+new"; with it the old value is replaced.
    EXPECT_EQ(page_->json(type_text(query, "+new", false, false, false))["typed"], true);
    EXPECT_EQ(page_->text("document.querySelector('[name=q]').value"), "old+new");
    const auto sent = page_->json(type_text(query, "fresh", true, true, false));
    EXPECT_EQ(sent["submitted"], "form");
    EXPECT_EQ(page_->text("document.querySelector('[name=q]').value"), "fresh");
    EXPECT_TRUE(loaded("sent:fresh"));

    const auto secret = page_->json(type_text(SelectorTarget{"#pw"}, "guess", true, false, false));
    // Nothing is typed and the answer says why, so the caller can tell a secret field from one
    // that takes no text. The same field takes text once the last flag allows it.
    EXPECT_EQ(secret["typed"], false);
    EXPECT_EQ(secret["secret"], true);
    EXPECT_EQ(page_->text("document.getElementById('pw').value"), "keep");
    EXPECT_EQ(page_->json(type_text(SelectorTarget{"#pw"}, "local", true, false, true))["typed"], true);
    EXPECT_EQ(page_->text("document.getElementById('pw').value"), "local");

    EXPECT_EQ(page_->json(type_text(SelectorTarget{"#ed"}, "yz", true, false, false))["typed"], true);
    EXPECT_EQ(page_->text("document.getElementById('ed').textContent"), "yz");
    // A button takes no text, and the answer says so instead of claiming success.
    EXPECT_EQ(page_->json(type_text(SelectorTarget{"#b"}, "no", false, false, false))["typed"], false);
}

TEST_F(PageScriptsTest, TheConsoleCaptureKeepsTheNewestHundredAndEmptiesOnRead) {
    const std::string read{console_read()};
    // A second run of the capture in the same page installs nothing more.
    ASSERT_EQ(page_->text(std::string{console_capture()} + "; 'again'"), "again");
    // 149 errors and one warning make 150 messages. The oldest 50, e0 to e49, fall out, so the
    // first one left is e50 and the warning is the last, with its object written as JSON.
    ASSERT_EQ(page_->text("for (let i = 0; i < 149; i++) console.error('e' + i); console.warn({a: 1}); 'logged'"),
              "logged");
    const auto first = page_->json(read);
    ASSERT_EQ(first["entries"].size(), 100u);
    EXPECT_EQ(first["entries"][0]["text"], "e50");
    EXPECT_EQ(first["entries"][99]["text"], R"({"a":1})");
    EXPECT_EQ(first["entries"][99]["level"], "warn");
    EXPECT_EQ(first["dropped"], 50);
    const auto again = page_->json(read);
    EXPECT_EQ(again["entries"].size(), 0u);
    // Reading resets the count along with the entries, so dropped messages aren't reported a
    // second time.
    EXPECT_EQ(again["dropped"], 0);

    // Both failures happen outside the evaluation itself: the error is thrown from a timer and the
    // rejection has no handler. The script therefore still returns 'thrown', and they can reach
    // the record only through the page's own error events.
    ASSERT_EQ(page_->text("setTimeout(() => { throw new Error('late'); }); Promise.reject('nope'); 'thrown'"),
              "thrown");
    std::vector<std::string> texts;
    // Each read empties the record and the two may arrive in separate reads, so the texts are
    // gathered over all of them until there are two.
    ASSERT_TRUE(support::pump_until([&] {
        const auto record = page_->json(read);
        for (const auto& entry : record["entries"]) texts.push_back(entry["text"].get<std::string>());
        return texts.size() >= 2;
    }));
    EXPECT_EQ(texts.size(), 2u);
    // Looks for each text anywhere in the list, because which of the two comes first isn't part of
    // the rule.
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), "Unhandled rejection: nope") != texts.end());
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Error: late"); }));
}

// The page tools end to end: the tool calls' scripts run in the real page.
class PageToolsInWebKit : public browser_tools::testing::BrowserFixture {
protected:
    PageToolsInWebKit() {
        // Replaces the scripted answer with the real page. The members are built before the
        // constructor's body runs, so page_ is already set. Missing text becomes an error, in the
        // form the tool calls expect from a view.
        views_.evaluate = [this](const std::string& script) -> std::expected<Json, std::string> {
            const auto value = page_->text(script);
            if (!value) return std::unexpected(std::string{"the page gave no text"});
            return Json::parse(*value);
        };
    }

    support::TempDir home_{"corvane-page-tools"};
    support::PageServer pages_{"tests/agents/browser_tools/pages"};
    BlankPage blank_{home_.path(), pages_};
    PageEvaluator* page_ = blank_.page.get();
};

TEST_F(PageToolsInWebKit, TypeReadAndConsoleRunInThePage) {
    granted_view(pages_.base() + "/blank.html");
    // Cuts off the scheme, which leaves the host and port under which a site is allowed.
    allow_once(pages_.base().substr(std::string_view{"http://"}.size()));
    ASSERT_EQ(page_->text(R"(document.body.innerHTML = '<label>Name <input name="n"></label>)"
                          R"(<input type="password" id="pw">'; console.error('bad'); 'set')"),
              "set");
    const auto typed = call("type", Json{{"selector", "[name=n]"}, {"text", "Ada"}});
    // The name comes from the label wrapped around the field, and the count is that of the typed
    // text.
    EXPECT_EQ(typed.text, "Typed 3 characters into the text field “Name”.");
    // This computer's own server: a password field takes text.
    EXPECT_FALSE(call("type", Json{{"selector", "#pw"}, {"text", "pw"}}).refused);
    EXPECT_EQ(page_->text("document.querySelector('[name=n]').value + '/' + document.getElementById('pw').value"),
              "Ada/pw");

    const auto tree = call("read_page", Json{{"mode", "tree"}});
    // The three are the label, the text field and the password field.
    EXPECT_EQ(tree.text, "Read the page's controls (3).");
    EXPECT_NE(tree.body->find(R"("value":"Ada")"), std::string::npos) << *tree.body;
    // The password field now holds "pw", so finding that before a quote would mean its value had
    // leaked into the tree.
    EXPECT_EQ(tree.body->find("pw\""), std::string::npos) << *tree.body;

    const auto console = call("console_errors", Json::object());
    EXPECT_EQ(console.text, "Read 1 console error.");
    // The time the capture noted is left out of what the agent reads.
    EXPECT_EQ(console.body, R"([{"level":"error","text":"bad"}])");
    // Two calls of type, one of read_page and one of console_errors: reading leaves a step just as
    // typing does.
    EXPECT_EQ(steps().size(), 4u);
}

}  // namespace
}  // namespace corvane::agents::browser_driver
