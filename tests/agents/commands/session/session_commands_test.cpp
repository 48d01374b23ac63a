// The page commands on sessions against the real agents state and sign-in
// state: visibility by anchor and sign-in, the commit fence, history read
// back from a transcript file, and the sink's marks on what it shows.

#include "agents/commands/session/session_commands.h"

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/session/frame.h"
#include "agents/commands/sink/sink.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/runtime/live/session_list.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "session_commands_fixture.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;
using testing::agent;
using testing::item;
using testing::Json;
using testing::my_agent;
using testing::owner;
using testing::provenance;
using session::SessionAnchor;
using testing::SessionCommandsTest;

// The start times rise from 100 to 108 in the order of the calls, so the expected lists, newest
// first, run against that order.
TEST_F(SessionCommandsTest, OwnedSessionsAreSeenOnlyByTheirOwnerAndStandbysByNobody) {
    index("item", item, std::nullopt, 100);
    index("new", SessionAnchor{.kind = SessionAnchor::NewTask{}}, std::nullopt, 101);
    index("persona", SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "ann"}}, std::nullopt, 102);
    index("mine", my_agent, provenance(), 103);
    index("agent", agent, provenance(), 104);
    index("bare", agent, std::nullopt, 105);  // an agent's session without provenance
    index("other", agent, provenance(8), 106);
    // The user is the owner but the origin is not the one signed in to. Both have to match, so
    // this row is in none of the lists below.
    index("elsewhere", agent, provenance(owner, "https://other.example"), 107);
    index("standby", item, std::nullopt, 108, /*standby=*/true);

    struct Case {
        const char* name;
        std::optional<std::uint64_t> user;
        std::vector<std::string> listed;  // newest first
    };
    // User 8 sees `other` (106) and then the unowned rows 102, 101 and 100. The owner sees 104 and
    // 103 before the same three. `bare` has no owner to match and is missing everywhere.
    const Case cases[] = {
        {"signed out", std::nullopt, {"persona", "new", "item"}},
        {"the owner", owner, {"agent", "mine", "persona", "new", "item"}},
        {"another user", 8, {"other", "persona", "new", "item"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.user) {
            sign_in(*c.user);
        } else {
            sign_out();
        }
        auto listed = list();
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(sids(*listed), c.listed);
        // The standby is left out because its answer differs: it is unknown, not refused for the
        // sign-in. It is checked after the loop.
        for (const char* sid : {"item", "mine", "agent", "bare", "other", "elsewhere"}) {
            SCOPED_TRACE(sid);
            const bool shown = std::ranges::find(c.listed, sid) != c.listed.end();
            // Asking by sid has to agree with the list; otherwise a session hidden from the list
            // could still be reached by someone who knows its sid.
            auto visible = require_visible_sid(*app_, sid);
            EXPECT_EQ(visible.has_value(), shown);
            if (!shown) {
                EXPECT_EQ(visible.error(), other_sign_in);
            }
            auto read = history(sid);
            if (shown) {
                // No journal was written for these rows. A visible session without a transcript
                // has an empty history, which is not an error.
                EXPECT_EQ(read, Json::array());
            } else {
                EXPECT_EQ(read.error(), other_sign_in);
            }
        }
    }
    // The standby and a session nobody knows are both unknown; a visible one
    // that only the index holds is not live.
    EXPECT_EQ(history("standby").error(), unknown_session);
    EXPECT_EQ(history("nobody").error(), unknown_session);
    // User 8 is still signed in from the last case, and `item` is visible to everybody. The
    // refusal therefore comes from there being no live session, not from the sign-in.
    EXPECT_EQ(session(*app_, "item").error(), unknown_session);
    EXPECT_EQ(session(*app_, "nobody").error(), unknown_session);
}

TEST_F(SessionCommandsTest, CommandContextFencesOnlyOwnedSessions) {
    session::SessionSummary open;
    open.anchor = item;
    session::SessionSummary owned;
    owned.anchor = agent;
    owned.agent_provenance = provenance();

    auto none = command_context(*app_, open);
    // The result has two layers. The outer one says whether the command may go on, the inner one
    // holds a context only for an owned session. An open session succeeds with an empty inner
    // layer, even when signed out.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(command_context(*app_, owned).error(), "sign in to choose or start an agent account");
    sign_in(8);
    EXPECT_EQ(command_context(*app_, owned).error(), other_sign_in);
    sign_in(owner);
    auto context = command_context(*app_, owned);
    ASSERT_TRUE(context && *context);
    EXPECT_EQ((*context)->user_id, owner);
    EXPECT_TRUE(commit_fence(*app_, *context));

    // A sign-in change after the context was taken refuses the reply.
    sign_in(owner);
    // The second sign-in has the same user and token as the first, so a context goes stale through
    // the sign-in itself and not only through a change of person.
    EXPECT_EQ(command_response(*app_, *context, 5).error(), "sign-in changed — reload Agents and try again");
    // With no context there is nothing to compare, so the value passes through whatever the
    // sign-in is.
    EXPECT_EQ(command_response(*app_, std::nullopt, 5), 5);

    // Another commit holding the lock past the wait refuses it too.
    auto current = command_context(*app_, owned);
    // This has to be a fresh context. The earlier one is stale and would be refused for that
    // reason, before the lock could be what is tested.
    ASSERT_TRUE(current && *current);
    // `holding` tells the test that the committer is inside the fence, and `release` lets the
    // committer leave it. The overlap thus depends on no sleep.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread committer{[&] {
        static_cast<void>(auth().fenced(**current, 1s, [&] {
            holding.set_value();
            release.get_future().wait();
            return std::expected<void, std::string>{};
        }));
    }};
    holding.get_future().wait();
    // The lock stays taken until `release` is set, so the 20 ms wait has to run out. This is an
    // EXPECT because a fatal assertion would return here with the thread unjoined, which ends the
    // whole process.
    EXPECT_EQ(commit_fence(*app_, *current, 20ms).error(), "another change is being committed — try again");
    release.set_value();
    // The join makes sure the lock is free again before the last check, which uses the same
    // context and the same short wait.
    committer.join();
    EXPECT_TRUE(commit_fence(*app_, *current, 20ms));
}

TEST_F(SessionCommandsTest, HistoryReadsLinesAfterTheGivenNumberAndSkipsBrokenOnes) {
    index("s", item);
    const auto path = journal::journal_path(data_, "s");
    // Pins the layout on disk: one file per session, named by its sid.
    EXPECT_EQ(path, data_ / "agents" / "journals" / "s.jsonl");
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream file{path};
        file << R"({"seq":1,"at":10,"kind":"state","payload":{"state":"starting"}})" << "\n"
             << R"({"seq":2,"at":11,"kind":"prompt","payl)" << "\n"
             << R"({"seq":3,"at":12,"kind":"update","payload":{"text":"hi"}})" << "\n"
             << R"({"seq":4,"at":13,"kind":"state","payload":null})" << "\n";
    }
    struct Case {
        std::optional<std::uint64_t> after;
        std::vector<std::uint64_t> seqs;
    };
    for (const auto& c : {Case{std::nullopt, {1, 3, 4}}, Case{1, {3, 4}}, Case{3, {4}}, Case{4, {}}}) {
        SCOPED_TRACE(c.after.value_or(0));
        auto read = history("s", c.after);
        ASSERT_TRUE(read) << read.error();
        std::vector<std::uint64_t> seqs;
        for (const auto& line : *read) seqs.push_back(line.at("seq").get<std::uint64_t>());
        EXPECT_EQ(seqs, c.seqs);
    }
    // The number asked for is that of the broken line, which still works as a lower bound. The
    // text can be compared as a whole because this JSON type keeps its keys in insertion order.
    EXPECT_EQ(history("s", 2)->at(0).dump(), R"({"seq":3,"at":12,"kind":"update","payload":{"text":"hi"}})");
    std::filesystem::remove(path);
    EXPECT_EQ(history("s"), Json::array());
}

TEST_F(SessionCommandsTest, UuidFormsAreTheStandardOnes) {
    // Hyphenated, 32 bare digits in upper case, in braces, and as a URN.
    for (const char* text : {"0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6", "0E0F4A5C1B2C4D3E8F90A1B2C3D4E5F6",
                             "{0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6}", "urn:uuid:0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6"})
        EXPECT_TRUE(is_uuid_text(text)) << text;
    // The fourth text has the usual 36 characters but lacks the first hyphen and ends in `x`, so
    // length alone is not enough. The others are empty, no UUID at all, one digit short, missing
    // the closing brace, or contain the non-hex digit `g`.
    for (const char* text : {"", "nope", "0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f", "0e0f4a5c1b2c-4d3e-8f90-a1b2c3d4e5f6x",
                             "{0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6", "0e0f4a5g-1b2c-4d3e-8f90-a1b2c3d4e5f6"})
        EXPECT_FALSE(is_uuid_text(text)) << text;
}

// The sink marks a line private to its owner from the start's provenance
// and recovery version, the frame from the anchor; for every anchor kind a
// start gives, both name the same sessions, and what the sink wrote to the
// transcript is what history reads back.
TEST_F(SessionCommandsTest, EventsAndTheFrameAgreeOnWhoOwnsASession) {
    struct Event {
        std::string sid;
        Json payload;
    };
    // Shared because the sinks keep the callback that writes here, and their sessions are closed
    // only in TearDown, when the locals of this test are gone.
    auto events = std::make_shared<std::vector<Event>>();
    auto events_mutex = std::make_shared<std::mutex>();
    const auto emitted = [events, events_mutex](const std::string& sid) {
        // Events can arrive from the runtime's threads while the test reads, so matches are copied
        // out under the lock.
        std::lock_guard lock{*events_mutex};
        std::vector<Json> out;
        for (const auto& event : *events)
            if (event.sid == sid) out.push_back(event.payload);
        return out;
    };
    struct Case {
        const char* sid;
        SessionAnchor anchor;
    };
    const Case cases[] = {
        {"item", item},
        {"new", SessionAnchor{.kind = SessionAnchor::NewTask{}}},
        {"discuss", SessionAnchor{.kind = SessionAnchor::Discuss{}}},
        {"persona", SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "ann"}}},
        {"mine", my_agent},
        {"agent", agent},
    };
    sign_in(owner);
    // Sessions of earlier cases stay live while later ones start, so each case keeps an adapter of
    // its own.
    std::vector<std::unique_ptr<support::AdapterScenario>> adapters;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        const bool owned = c.anchor.private_to_owner();
        commands::SinkSetup setup;
        setup.data_dir = data_;
        // As a start gives them: provenance for owned anchors, a recovery
        // version for a platform agent's.
        if (owned) setup.agent_provenance = provenance();
        setup.recovery_version = c.anchor.is_agent() ? 1 : 0;
        setup.emit = [events, events_mutex](const std::string& event, const Json& payload) {
            // The cases share one list, so the sid is stored with each update to tell them apart.
            // Other events are accepted and dropped.
            if (event == "agent:update") {
                std::lock_guard lock{*events_mutex};
                events->push_back(Event{payload.at("sid").get<std::string>(), payload});
            }
            return std::expected<void, std::string>{};
        };
        auto sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
        EXPECT_EQ(sink->is_private_to_owner(), owned);
        adapters.push_back(std::make_unique<support::AdapterScenario>(scenario_json()));
        auto live = start(c.sid, *adapters.back(), c.anchor, owned ? std::optional{provenance()} : std::nullopt, 15s,
                          sink);

        // Updates arrive on their own time. Without the wait, the loop below could run over an
        // empty list and check nothing.
        ASSERT_TRUE(support::wait_until([&] { return !emitted(c.sid).empty(); }, 10s));
        for (const auto& event : emitted(c.sid)) EXPECT_EQ(event.at("private_to_owner"), owned);
        const auto summary = live->summary();
        EXPECT_TRUE(visible_under(summary, auth().context().value()));
        // Only the user id is changed. The origin still matches, so the refusal can come only from
        // the user not being the owner.
        auth::AuthContext stranger = auth().context().value();
        stranger.user_id = 8;
        EXPECT_EQ(visible_under(summary, stranger), !owned);
        EXPECT_EQ(visible_under(summary, std::nullopt), !owned);

        // The events are taken before the history is read. The live session may write more lines
        // in between, so history can be longer but must begin with the same numbers.
        const auto shown = emitted(c.sid);
        auto read = history(c.sid);
        ASSERT_TRUE(read) << read.error();
        ASSERT_GE(read->size(), shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ((*read)[i].at("seq"), shown[i].at("seq"));
    }
}

// An agent's session holds its inputs in the durable queue: once an input
// has left the session's own queue, that queue decides what a resent
// identity means.
TEST_F(SessionCommandsTest, TheDurableQueueDecidesAResentIdentity) {
    sign_in(owner);
    SinkSetup setup;
    setup.data_dir = data_;
    setup.agent_provenance = provenance();
    setup.recovery_version = 1;
    setup.emit = [](const std::string&, const Json&) { return std::expected<void, std::string>{}; };
    auto sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
    ASSERT_TRUE(sink->is_durable());
    // The script can answer two prompts although one is expected. A repeat that got through would
    // then run like any other and show up in the count.
    auto adapter = scenario(Json::array({{{"steps", Json::array()}}, {{"steps", Json::array()}}}));
    auto live = start("s", adapter, agent, provenance(), 15s, sink);
    // Counts the prompts in the transcript, which shows what was really dispatched and not just
    // what the command answered.
    const auto prompts = [&] {
        auto read = history("s");
        std::size_t count = 0;
        for (const auto& line : read.value()) count += line.at("kind") == "prompt" ? 1 : 0;
        return count;
    };

    const std::optional<std::string> identity{"0e0f4a5c-1b2c-4d3e-8f90-a1b2c3d4e5f6"};
    ASSERT_TRUE(agent_session_prompt(*app_, "s", "same", std::nullopt, identity));
    // Once the turn is over, the input is no longer in the session's own queue, so the repeats
    // below have to be settled by the durable queue.
    ASSERT_TRUE(support::wait_until([&] { return !live->busy(); }, 10s));
    EXPECT_EQ(prompts(), 1u);

    // The same identity with the same words is answered as a success but starts no second turn, so
    // a client may send an input again when it missed the answer.
    auto repeat = agent_session_prompt(*app_, "s", "same", std::nullopt, identity);
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(prompts(), 1u);
    // The identity alone is not enough: with other words it is an error, and the new words are not
    // taken in place of the old.
    EXPECT_EQ(agent_session_prompt(*app_, "s", "other", std::nullopt, identity).error(),
              "An input identity was reused with different content.");
    EXPECT_EQ(prompts(), 1u);
}

}  // namespace
}  // namespace corvane::agents::commands
