// The page commands on live sessions started over the scripted adapter:
// the prompt, the refresh successor, the permission answer and the option
// change.

#include "agents/commands/session/session_commands.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/session/frame.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "session_commands_fixture.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_sink.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;
using testing::agent;
using testing::item;
using testing::Json;
using testing::mode_option;
using testing::model_option;
using testing::owner;
using testing::provenance;
using session::SessionAnchor;
using testing::SessionCommandsTest;
using testing::start_options;

TEST_F(SessionCommandsTest, PromptChecksAttachmentsAndIdentityThenQueuesAsTheOwnersInput) {
    // Two empty turns, one for each prompt that gets through below. The refused prompts must not
    // use one up.
    support::AdapterScenario adapter = scenario(Json::array({{{"steps", Json::array()}}, {{"steps", Json::array()}}}));
    auto live = start("s", adapter);
    support::TempDir files{"corvane-attach"};
    const auto note = files.path() / "note.txt";
    std::ofstream{note} << "hello";
    // The same note by a path that does resolve from the test's working folder, as the next check
    // proves. Its refusal below can therefore come only from the path being relative, not from a
    // missing file.
    const auto relative = std::filesystem::relative(note);
    ASSERT_TRUE(std::filesystem::is_regular_file(relative));

    struct Refused {
        const char* name;
        std::vector<std::string> paths;
        std::optional<std::string> input;
        std::string message;
    };
    // The first row puts a good file before the folder, so a check that looked at the first
    // attachment alone would let it pass. The last two rows carry no attachments, which leaves the
    // identity as the only thing to refuse.
    const Refused refused[] = {
        {"a folder", {note.string(), files.path().string()}, std::nullopt,
         "attachment " + files.path().string() + " is not a file"},
        {"a missing file", {(files.path() / "gone").string()}, std::nullopt,
         "attachment " + (files.path() / "gone").string() + " is not a file"},
        // Names the file from this process's folder, which is not the person's.
        {"a relative path", {relative.string()}, std::nullopt, "attachment " + relative.string() + " is not a file"},
        {"a word as identity", {}, "nope", std::string{invalid_input_id}},
        {"a cut identity", {}, "0e0f4a5c-1b2c-4d3e-8f90", std::string{invalid_input_id}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<Attachment> attachments;
        for (const auto& path : c.paths) attachments.push_back(Attachment{path});
        auto answer = agent_session_prompt(*app_, "s", "hi", attachments, c.input);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
    }
    // The session is live throughout, so an empty list means that each refusal came before
    // anything was journalled.
    EXPECT_TRUE(lines("s", "prompt").empty());

    // The page's identity travels in the form it was sent.
    const std::string upper = "{0E0F4A5C-1B2C-4D3E-8F90-A1B2C3D4E5F6}";
    auto answer = agent_session_prompt(*app_, "s", "look", std::vector<Attachment>{{note.string()}}, upper);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->sid, "s");
    auto prompts = lines("s", "prompt");
    ASSERT_EQ(prompts.size(), 1u);
    const session::TurnOrigin sent{session::TurnOrigin::OwnerInput{upper}};
    // The receipt reaches the sink separately from the prompt call's return, so it is waited for.
    // Its origin must equal the identity with braces and capitals intact, since a normalised copy
    // would no longer match what the page sent.
    ASSERT_TRUE(support::wait_until([&] { return !sinks_["s"]->receipts().empty(); }, 10s));
    EXPECT_EQ(sinks_["s"]->receipts().front().origin, sent);
    // One block for the text and one for the attachment, with the text first.
    EXPECT_EQ(prompts[0].payload["blocks"].size(), 2u);
    EXPECT_EQ(prompts[0].payload["blocks"][0], (Json{{"type", "text"}, {"text", "look"}}));

    // Without one the identity is a fresh lower-case hyphenated UUID.
    ASSERT_TRUE(support::wait_until([&] { return !live->busy(); }, 10s));
    // Sent only once the first turn is over, so that this prompt starts a turn of its own and does
    // not wait behind the other.
    ASSERT_TRUE(agent_session_prompt(*app_, "s", "again", std::nullopt, std::nullopt));
    prompts = lines("s", "prompt");
    ASSERT_EQ(prompts.size(), 2u);
    ASSERT_TRUE(support::wait_until([&] { return sinks_["s"]->receipts().size() >= 2; }, 10s));
    const auto last = sinks_["s"]->receipts().back().origin;
    ASSERT_NE(last.owner_input(), nullptr);
    const auto fresh = last.owner_input()->input;
    // 32 digits and 4 hyphens make 36 characters. The braced form used above has 38, so the size
    // alone rules out braces.
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_TRUE(is_uuid_text(fresh));
    EXPECT_TRUE(std::ranges::none_of(fresh, [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }));
    EXPECT_EQ(prompts[1].payload["blocks"].size(), 1u);
}

TEST_F(SessionCommandsTest, PromptGoesToTheRefreshSuccessorAndRefusesWhatIsNotLive) {
    auto source_adapter = scenario();
    // Only the successor is scripted with a turn, as the source must not receive the prompt.
    auto successor_adapter = scenario(Json::array({{{"steps", Json::array()}}}));
    start("old", source_adapter);
    start("new", successor_adapter);
    // Puts a session in the index without starting it, which gives a known sid that has nothing
    // live behind it.
    index("stopped", item);
    // The commit's result is passed out through with_store, so a store that could not save fails
    // the test here and not later as a prompt sent to the wrong session.
    auto saved = app_->state<context_refresh::RefreshState>().with_store([](refresh_store::Store& store) {
        return store.commit([](refresh_store::Data& data) {
            refresh_store::Operation operation;
            operation.operation = "op-1";
            operation.source_sid = "old";
            operation.target_sid = "new";
            operation.phase = refresh_store::Phase::complete;
            data.operations.push_back(std::move(operation));
        });
    });
    ASSERT_TRUE(saved) << saved.error();

    auto answer = agent_session_prompt(*app_, "old", "go on", std::nullopt, std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    // The answer names the session that took the prompt, not the one asked for, so the caller can
    // follow the move. The source is still live here, which shows that the completed operation
    // decides and not the source having ended.
    EXPECT_EQ(answer->sid, "new");
    EXPECT_EQ(lines("new", "prompt").size(), 1u);
    EXPECT_TRUE(lines("old", "prompt").empty());

    // Being in the index is not enough. A stopped session and a sid nobody has ever used get the
    // same error.
    EXPECT_EQ(agent_session_prompt(*app_, "stopped", "x", std::nullopt, std::nullopt).error(), unknown_session);
    EXPECT_EQ(agent_session_prompt(*app_, "nobody", "x", std::nullopt, std::nullopt).error(), unknown_session);
}

TEST_F(SessionCommandsTest, APermissionIsAnsweredOnceWithAnOfferedOption) {
    const Json options = Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                      {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}});
    // A turn with a single step, in which the adapter asks for permission and offers the two
    // options above.
    const Json ask = {{"permission", {{"toolCall", {{"toolCallId", "t1"}}}, {"options", options}}}};
    auto adapter = scenario(Json::array({{{"steps", Json::array({ask})}}}));
    auto live = start("s", adapter);
    ASSERT_TRUE(agent_session_prompt(*app_, "s", "work", std::nullopt, std::nullopt));
    // The ask is journalled after the summary counts it.
    ASSERT_TRUE(support::wait_until(
        [&] { return live->summary().pending_permissions == 1 && !lines("s", "permission").empty(); }, 10s));
    // The id is made during the run, so it has to be read from the journalled ask. That is why the
    // wait above needs both the count and the line.
    const auto request_id = lines("s", "permission").at(0).payload["request_id"].get<std::string>();

    // An option that was not offered leaves the request pending, so it can still be answered
    // properly.
    EXPECT_EQ(agent_session_permission(*app_, "s", request_id, "maybe").error(), "unknown option");
    EXPECT_EQ(live->summary().pending_permissions, 1u);
    auto answered = agent_session_permission(*app_, "s", request_id, "allow");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->pending_permissions, 0u);
    // The first valid answer used the request up, so the same id is now unknown. For a sid that is
    // not live, the session error comes before any look at the request id.
    EXPECT_EQ(agent_session_permission(*app_, "s", request_id, "allow").error(), "unknown permission request");
    EXPECT_EQ(agent_session_permission(*app_, "nobody", request_id, "allow").error(), unknown_session);

    // Four answers were tried and one was accepted, and only that one may leave a line.
    const auto answers = lines("s", "answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].payload, (Json{{"request_id", request_id}, {"option_id", "allow"}}));
    // The adapter records the reply on its own side, some time after the command has returned, so
    // its transcript is polled until the chosen option shows up.
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& entry : adapter.transcript())
            if (entry.value("answered", "") == "session/request_permission")
                return entry["result"] == Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}};
        return false;
    }, 10s));
}

TEST_F(SessionCommandsTest, SetOptionSendsOnlyBooleansAndStringsAndKeepsTheListOnFailure) {
    const Json changed = Json::array({model_option("m2"), mode_option("ask")});
    // The adapter answers the change with a complete option list. That list, and not the value
    // sent, is what the session must take over.
    auto adapter = scenario(Json::array(), {{"session/set_config_option", {{"result", {{"configOptions", changed}}}}}});
    auto live = start("s", adapter);

    // A number and a null are refused with the value printed as JSON in the message.
    EXPECT_EQ(set_option("s", "model", 3).error(), "unsupported option value 3");
    EXPECT_EQ(set_option("s", "model", nullptr).error(), "unsupported option value null");
    EXPECT_EQ(set_option("nobody", "model", "m2").error(), unknown_session);

    auto set = set_option("s", "model", "m2");
    ASSERT_TRUE(set) << set.error();
    // The reply, the summary's model and the last config line must all agree with the adapter's
    // list.
    EXPECT_EQ(*set, changed);
    EXPECT_EQ(live->summary().model, "m2");
    const auto config = lines("s", "config");
    ASSERT_FALSE(config.empty());
    EXPECT_EQ(config.back().payload, (Json{{"config_id", "model"}, {"config_options", changed}}));

    // A pinned permission mode may only be set to its own value.
    live->inner.with([](session::Inner& in) {
        in.applied_permission = permission_preference::AppliedPermission{
            .option = std::pair<std::string, std::string>{"mode", "ask"},
            .preference = permission_preference::PermissionPreference::ask};
    });
    // The scripted adapter would grant this change like the one before, so the refusal has to be
    // made before asking it.
    EXPECT_EQ(set_option("s", "mode", "auto").error(),
              "Change this agent’s permission preference in Agent settings, then restart it.");
}

TEST_F(SessionCommandsTest, AnEngineThatStaysSilentLeavesTheOptionsAsTheyWere) {
    // The adapter never answers this call, so the command can return only by giving up by itself.
    // The session is started with 200ms to keep that short.
    auto adapter = scenario(Json::array(), {{"session/set_config_option", {{"hang", true}}}});
    auto live = start("s", adapter, item, std::nullopt, 200ms);
    const auto model = live->summary().model;
    EXPECT_EQ(set_option("s", "model", "m2").error(), "set option: Internal error (-32603)");
    // Nothing may be taken over in advance: after the failure both the list and the model are
    // those from the start.
    EXPECT_EQ(live->summary().config_options, start_options());
    EXPECT_EQ(live->summary().model, model);
}

TEST_F(SessionCommandsTest, OwnedLiveSessionsAnswerOnlyTheirOwner) {
    auto adapter = scenario();
    auto live = start("s", adapter, agent, provenance());
    // No matching person is signed in yet, and signing in as 8 below does not help. All three
    // commands refuse alike.
    EXPECT_EQ(agent_session_prompt(*app_, "s", "x", std::nullopt, std::nullopt).error(), other_sign_in);
    EXPECT_EQ(agent_session_permission(*app_, "s", "r", "o").error(), other_sign_in);
    EXPECT_EQ(set_option("s", "model", "m2").error(), other_sign_in);
    sign_in(8);
    EXPECT_EQ(set_option("s", "model", "m2").error(), other_sign_in);
    sign_in(owner);
    // The error changes from the sign-in to the request. The owner check has passed, and it runs
    // before the request id is looked up, so a stranger cannot learn which ids exist.
    EXPECT_EQ(agent_session_permission(*app_, "s", "r", "o").error(), "unknown permission request");
    // The refusals left the adapter running, and it is the only one.
    EXPECT_EQ(live_adapters(*app_), std::vector<pid_t>{live->root_pid()});
}

}  // namespace
}  // namespace corvane::agents::commands
