// The sink's page event in a real web view.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/sink/commands_sink_fixture.h"
#include "agents/connection/acp/acp.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/released/released.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "support/display.h"
#include "support/core.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::commands::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Puts a page at the receiving end of the sink. The page calls the command "report" with a name
// and a value, the handler stores the pair in reports_, and the tests pump until the report they
// want has arrived.
class WebViewSinkPageTest : public WebViewSinkTest {
protected:
    framework::AppConfig app_config() override {
        framework::AccessList access;
        // The page needs "report" to answer the test and the two event commands to subscribe and
        // unsubscribe. The grants name the window "main", so they have to match the label SetUp
        // gives its window.
        for (const char* command : {"report", "plugin:event|listen", "plugin:event|unlisten"})
            access.allow(command, framework::Grant{.windows = {"main"}, .webviews = {}, .context = framework::LocalContext{}});
        return framework::AppConfig{.access = std::move(access),
                                    .content_security_policy = "default-src 'self'",
                                    .asset_root = "/corvane/agents-sink-test"};
    }

    void SetUp() override {
        WebViewSinkTest::SetUp();
        // Installed after the base SetUp has created app_ and before the window exists, so that
        // the page's first report finds a handler.
        app_->set_command_handler([this](framework::Invocation& call) {
            // Other commands, the event ones among them, are declined here and left to the
            // application.
            if (call.command != "report") return framework::Handled::no;
            reports_.emplace_back(call.arguments.at("name").get<std::string>(), call.arguments.at("value"));
            call.reply.resolve(nullptr);
            return framework::Handled::yes;
        });
        auto window = app_->create_window(
            framework::WindowBuilder{.label = "main", .document = framework::Document::asset("page.html")});
        ASSERT_TRUE(window);
        // The first report, whatever its name, shows that the page's script runs and reaches the
        // handler; no test body starts before that.
        ASSERT_TRUE(support::pump_until([&] { return !reports_.empty(); }));
    }

    std::vector<std::pair<std::string, Json>> reports_;  // GUI thread only
};

TEST_F(WebViewSinkPageTest, APageSeesTheSessionsLines) {
    // Built by hand because the fixture's sink() would fill the empty emitter with its recorder,
    // and the events would then not reach the page.
    SinkSetup setup;
    setup.data_dir = data_dir();
    auto with = std::make_shared<WebViewSink>(*app_, std::move(setup));  // the program's own emitter
    auto session = start(with);
    session->journal("tool", {{"output", "hello"}});
    // The pointer leads into reports_, which may reallocate when another report arrives, so the
    // lookup is repeated at each use instead of being kept across pumping.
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

// The engine named the session before the session fetched a value its
// title holds: the next push the page is sent, and agents/index.json written
// with it, show the title hidden.
TEST_F(WebViewSinkPageTest, AValueFetchedAfterTheTitleWasKeptIsHiddenInTheNextPush) {
    const std::string value = "sk-live-42-Qm7Zt";
    // Released values are not tied to this fixture's app, so one left by an earlier test could
    // hide the title too early. The same call at the end is skipped when an ASSERT_ returns early.
    local_secrets::released::end_all();
    SinkSetup setup;
    setup.data_dir = data_dir();
    auto with = std::make_shared<WebViewSink>(*app_, std::move(setup));  // the program's own emitter
    // Its index entry, as a start registers it.
    journal::IndexEntry entry;
    entry.sid = "s1";
    entry.engine = "codex";
    entry.cwd = data_dir().string();
    entry.anchor = session::to_json(session::SessionAnchor{});
    entry.state = session::state_of("starting");
    entry.started = 100;
    sessions().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(entry)); });
    auto session = start(with);
    auto events = session->inner.with([](const session::Inner& in) { return in.events; });
    ASSERT_TRUE(events);
    const Json title{{"sessionUpdate", "session_info_update"}, {"title", "Rotate " + value}};
    ASSERT_TRUE(events->send(acp::Update{.params = Json{{"sessionId", "session-1"}, {"update", title}},
                                         .receipt = acp::next_receipt()}));
    // Collects the titles pushed for s1 in order of arrival, repeats included, because the
    // positions are compared later. Rows with no title or a null one are skipped.
    const auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& [name, rows] : reports_)
            if (name == "agent:session-changes")
                for (const auto& row : rows)
                    if (row.value("sid", "") == "s1" && row.contains("title") && row.at("title").is_string())
                        out.push_back(row.at("title").get<std::string>());
        return out;
    };
    const auto index = [&] { return support::read_file(sessions().index_path()); };
    // Not known yet: the title is kept, pushed and written as the engine gave it.
    ASSERT_TRUE(support::pump_until([&] { return !titles().empty(); }));
    EXPECT_EQ(titles().back(), "Rotate " + value);
    // Waiting until the file holds the plain title makes the later check mean something: the
    // hidden title can then only come from a rewrite.
    ASSERT_TRUE(support::pump_until([&] { return index().find("Rotate " + value) != std::string::npos; }));

    local_secrets::released::add("s1", value);
    // Counted before publish_change(), so that the search for the hidden title starts after the
    // pushes already seen.
    const auto pushed = titles().size();
    session->publish_change();
    // A push made before the value was known may still be on its way to the
    // page; from the first that hides it, none shows it again.
    const std::string hidden = "Rotate [secret hidden]";
    // Gives the position of the first hidden title from pushed on, or the size of the list if
    // there is none. With pushed at 1 and the titles plain, plain, hidden it gives 2, which is
    // below 3, so the wait ends.
    const auto first_hidden = [&] {
        const auto seen = titles();
        const auto from = seen.begin() + static_cast<std::ptrdiff_t>(std::min(pushed, seen.size()));
        return static_cast<std::size_t>(std::find(from, seen.end(), hidden) - seen.begin());
    };
    ASSERT_TRUE(support::pump_until([&] { return first_hidden() < titles().size(); }));
    const auto seen = titles();
    // Nothing is pumped after the copy is taken, so first_hidden() and seen describe the same
    // reports.
    for (auto at = first_hidden(); at < seen.size(); ++at) EXPECT_EQ(seen[at], hidden) << "push " << at;
    ASSERT_TRUE(support::pump_until([&] { return index().find(hidden) != std::string::npos; }))
        << index();
    // Checks the whole file, so the value may not remain in any other field of the entry either.
    EXPECT_THAT(index(), Not(HasSubstr(value)));
    EXPECT_EQ(session->summary().title, hidden);
    local_secrets::released::end_all();
}

}  // namespace
}  // namespace corvane::agents::commands::testing
