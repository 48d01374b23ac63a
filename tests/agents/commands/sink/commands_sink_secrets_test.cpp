// A fetched value in the lines a session's pump hands on after the session
// ended, however it ended (a close, the adapter dying mid-turn, sign-out,
// quit), and in another session's output: the transcript, the page lines
// and a successor's hand-off show "[secret hidden]".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/broker/grants.h"
#include "agents/broker/revoke.h"
#include "agents/commands/sink/commands_sink_fixture.h"
#include "agents/connection/acp/acp.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/tools.h"
#include "agents/supervisor/reasons/reasons.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::commands::testing {
namespace {

using session::Session;
using ::testing::HasSubstr;
using ::testing::Not;

const session::SessionAnchor item_anchor{.kind = session::SessionAnchor::Item{.group = 1, .id = 2}};
const std::string value = "sk-live-42-Qm7Zt";
// Any part of the value the scrubber could let through starts with this.
const std::string beginning = value.substr(0, 7);

Json chunk(std::string_view kind, std::string text) {
    return {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
}

// The value split across two chunks, a tool's output showing it whole, and
// a last thought.
std::vector<Json> updates_with_the_value() {
    const Json output = {{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", "t1"},
                         {"status", "completed"},
                         {"content", {{{"type", "content"}, {"content", {{"type", "text"}, {"text", "cat: " + value}}}}}}};
    return {chunk("agent_message_chunk", "the key is " + value.substr(0, 9)),
            chunk("agent_message_chunk", value.substr(9) + ", keep it"), output, chunk("agent_thought_chunk", "last")};
}

class SinkSecretsTest : public WebViewSinkTest {
protected:
    void SetUp() override {
        WebViewSinkTest::SetUp();
        local_secrets::released::end_all();
        app_->manage<local_secrets::SecretsState>(data_dir() / "agents" / "secrets");
    }
    void TearDown() override {
        WebViewSinkTest::TearDown();
        local_secrets::released::end_all();
    }
    local_secrets::SecretsState& secrets() { return app_->state<local_secrets::SecretsState>(); }
    // The program's sink: a session that ends has its grant revoked.
    std::shared_ptr<WebViewSink> revoking_sink() {
        return sink(SinkSetup{.neighbours = {.revoke_grant = [this](const std::string& sid) { broker::revoke(*app_, sid); }}});
    }
    std::string transcript(const std::string& sid) {
        const auto path = journal::journal_path(data_dir(), sid);
        return std::filesystem::exists(path) ? support::read_file(path) : std::string{};
    }
    std::string pages(const std::string& sid) {
        std::string shown;
        for (const auto& update : updates())
            if (update.at("sid") == sid) shown += update.dump();
        return shown;
    }
};

// The test keeps a sender of the session's event channel, as a connection
// with lines still queued does: the session's own pump hands on what it
// sends after the session ended.
TEST_F(SinkSecretsTest, LinesHandedOnAfterTheSessionEndedHideItsValue) {
    rt::SystemClock clock;
    const auto close_all = [&](const std::shared_ptr<Session>& session, supervisor::StopKind kind,
                               session::CloseAllRule rule) {
        broker::revoke_all(*app_);
        std::vector<std::shared_ptr<Session>> closing{session};
        const supervisor::StopReason reason{.kind = kind};
        support::run_task(runtime(), session::close_all(std::move(closing), reason, rule, clock), 20s);
    };
    const auto go = data_dir() / "go";
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<Session>&)> end;
        // How many of the updates come before the end: a turn's end drops
        // what the scrubber held back, so none come before one.
        std::size_t before;
    };
    const Case cases[] = {
        {"closed", [&](const auto& session) { support::run_task(runtime(), session->close(), 20s); }, 1},
        {"adapter exits mid-turn",
         [&](const auto& session) {
             ASSERT_TRUE(Session::prompt_from(session, Json::array({{{"type", "text"}, {"text", "show the key"}}}),
                                              session::TurnOrigin{}));
             ASSERT_TRUE(support::wait_until([&] { return transcript(session->sid).find("admitted_prompt") != std::string::npos; }));
             support::write_file(go, "");
             ASSERT_TRUE(support::wait_until([&] { return transcript(session->sid).find(R"("kind":"turn_end")") != std::string::npos; }, 30s));
         },
         0},
        {"sign-out", [&](const auto& session) { close_all(session, supervisor::StopKind::auth, session::sign_out_close); }, 1},
        {"quit", [&](const auto& session) { close_all(session, supervisor::StopKind::quit, session::quit_close); }, 1},
    };
    // A turn waits for the test's go-ahead, then the adapter dies.
    script_prompts(Json::array({{{"steps", {{{"wait", {{"file", go.string()}}}}, {{"exit", 3}}}}}}));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sid = "c" + std::to_string(n++);
        std::filesystem::remove(go);
        auto session = start(revoking_sink(), item_anchor, std::nullopt, sid);
        secrets().remember(sid, value);
        auto events = session->inner.with([](const session::Inner& in) { return in.events; });
        ASSERT_TRUE(events);
        const auto hand_on = [&](const Json& update) {
            EXPECT_TRUE(events->send(acp::Update{.params = Json{{"sessionId", "session-1"}, {"update", update}},
                                                 .receipt = acp::next_receipt()}));
        };
        const auto updates = updates_with_the_value();
        for (std::size_t i = 0; i < c.before; ++i) hand_on(updates[i]);
        c.end(session);
        ASSERT_TRUE(support::wait_until([&] { return session::is_final(session->state()); }, 30s));
        for (std::size_t i = c.before; i < updates.size(); ++i) hand_on(updates[i]);
        ASSERT_TRUE(support::wait_until([&] { return transcript(sid).find(R"("text":"last")") != std::string::npos; }, 30s))
            << transcript(sid);

        const auto lines = transcript(sid);
        EXPECT_THAT(lines, HasSubstr("[secret hidden], keep it"));
        EXPECT_THAT(lines, HasSubstr("cat: [secret hidden]"));
        EXPECT_THAT(lines, Not(HasSubstr(beginning)));
        EXPECT_THAT(lines, Not(HasSubstr(value.substr(9))));
        EXPECT_THAT(pages(sid), HasSubstr("[secret hidden], keep it"));
        EXPECT_THAT(pages(sid), Not(HasSubstr(beginning)));
        // The channel's last sender gone, the pump hands on its last line and
        // the session's values go; the hand-off a successor starts from shows
        // none of them.
        events.reset();
        EXPECT_TRUE(support::wait_until([] { return local_secrets::scrub(value) == value; }, 30s));
        EXPECT_THAT(journal::handoff_context(data_dir(), sid), Not(HasSubstr(beginning)));
    }
}

TEST_F(SinkSecretsTest, AValueAnotherSessionFetchedIsHiddenInThisSessionsLines) {
    secrets().remember("other", value);
    auto session = start(sink(), item_anchor, std::nullopt, "s1");
    session->journal("update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"rawOutput", "cat: " + value}});
    EXPECT_THAT(transcript("s1"), HasSubstr("cat: [secret hidden]"));
    EXPECT_THAT(pages("s1"), HasSubstr("cat: [secret hidden]"));
    EXPECT_THAT(transcript("s1") + pages("s1"), Not(HasSubstr(beginning)));
}

}  // namespace
}  // namespace corvane::agents::commands::testing
