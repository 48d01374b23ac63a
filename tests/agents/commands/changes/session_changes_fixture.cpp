/*
 * Puts real sessions, backed by a scripted adapter process, and bare index rows into the app's
 * state for the command tests to act on. A started session is entered in the shared session map
 * and remembered together with its recording sink, from which its journal lines are read back. An
 * index row has no process behind it, so a test can pair it with a live session of the same sid or
 * leave it alone. The app and its runtime come from the base SetUp, so nothing here can be started
 * before that, and live sessions are closed before the base TearDown.
 */
#include "agents/commands/changes/session_changes_fixture.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/runtime/state/sessions.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/recording_sink.h"

namespace corvane::agents::testing {

// The ids matter to the tests: agent 9 of group 1 is the number expected in the stop notices and
// in the path of the agent's own folder.
const SessionAnchor item_anchor{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
const SessionAnchor agent_anchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};

SessionChangesTest::SessionChangesTest() = default;
SessionChangesTest::~SessionChangesTest() = default;

void SessionChangesTest::SetUp() {
    // On Linux a subreaper adopts orphaned descendants, so this is set before any adapter process
    // is launched.
    become_subreaper();
    InboxTest::SetUp();
}

void SessionChangesTest::TearDown() {
    // Closing needs the runtime held by app_, so it comes before the base TearDown. Sessions that
    // a test has already closed are still in the list and are closed again here.
    for (auto& live : started_) support::run_task(runtime(), live->close(), std::chrono::seconds{20});
    InboxTest::TearDown();
}

rt::Runtime& SessionChangesTest::runtime() { return app_->state<rt::Runtime>(); }

Json SessionChangesTest::scenario_json(Json requests) {
    // The adapter's one session id is "acp-1", which tests look for in the requests they read
    // back. The requests part is keyed by method name and scripts the replies.
    return Json{{"sessions", {"acp-1"}}, {"requests", std::move(requests)}};
}

std::shared_ptr<session::Session> SessionChangesTest::start(const std::string& sid,
                                                            const support::AdapterScenario& scenario,
                                                            SessionAnchor anchor,
                                                            std::optional<session::AgentProvenance> from,
                                                            std::chrono::nanoseconds resume_budget,
                                                            engines::EngineId engine, session::CorvaneToolsState tools) {
    auto argv = scenario.argv();
    session::StartSpec spec;
    spec.sid = sid;
    spec.engine = engine;
    spec.corvane_tools = std::move(tools);
    spec.profile = "p";
    spec.cwd = cwd_.path();
    spec.anchor = std::move(anchor);
    spec.agent_provenance = std::move(from);
    // The first element of argv is the program and the rest are its arguments, so the scenario
    // must supply at least one.
    spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
                  .cwd = cwd_.path()};
    spec.runtime = &runtime();
    // Short budgets keep closing quick. The resume budget is left to the caller, so a test can
    // make an unanswered resume run out in 200 ms instead of 30 seconds.
    spec.budgets.commands = std::chrono::milliseconds{100};
    spec.budgets.connection.close = std::chrono::milliseconds{500};
    spec.budgets.connection.resume = resume_budget;
    auto sink = std::make_shared<support::RecordingSink>();
    sinks_[sid] = sink;
    auto result = *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), sink)),
                                     std::chrono::seconds{30});
    // GoogleTest's fatal assertions work only in functions returning void, so a failed start is
    // reported by throwing.
    if (!result) throw std::runtime_error("start failed: " + result.error().text());
    auto live = *result;
    sink->watch(live);
    started_.push_back(live);
    // A second start under the same sid replaces the map entry and the sink, but started_ keeps
    // both sessions so that TearDown closes both.
    sessions().sessions.with([&](auto& map) { map.insert_or_assign(sid, live); });
    return live;
}

void SessionChangesTest::index(const std::string& sid, const SessionAnchor& anchor,
                               std::optional<session::AgentProvenance> from, std::string state,
                               std::optional<std::string> label) {
    journal::IndexEntry entry;
    entry.sid = sid;
    entry.engine = "codex";
    entry.cwd = cwd_.path().string();
    entry.anchor = session::to_json(anchor);
    entry.state = session::state_of(state);
    entry.started = 100;
    entry.label = std::move(label);
    if (from) entry.agent_provenance = session::to_json(*from);
    // An existing row with the same sid is replaced, not doubled.
    sessions().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(entry)); });
}

std::vector<journal::JournalLine> SessionChangesTest::lines(const std::string& sid, std::string_view kind) {
    std::vector<journal::JournalLine> out;
    // Lines come back in recorded order. A sid that was never started has no sink, and at throws
    // for it.
    for (auto& line : sinks_.at(sid)->lines())
        if (line.kind == kind) out.push_back(line);
    return out;
}

}  // namespace corvane::agents::testing
