#pragma once

// The program's states the session change commands meet (sign-in against
// the fake platform, machine presence, the agents state over a temporary
// data folder), plus live sessions over the scripted adapter registered as
// a start registers them, each with a recording sink.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/connection/group_probe.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "agents/inbox/inbox_fixture.h"
#include "support/acp_peer.h"
#include "support/recording_sink.h"

namespace corvane::agents::testing {

using session::SessionAnchor;

inline const SessionAnchor item_anchor{.kind = SessionAnchor::Item{.group = 1, .id = 2}};
inline const SessionAnchor agent_anchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

class SessionChangesTest : public InboxTest {
protected:
    void SetUp() override {
        become_subreaper();
        InboxTest::SetUp();
    }
    void TearDown() override {
        for (auto& live : started_) support::run_task(runtime(), live->close(), std::chrono::seconds{20});
        InboxTest::TearDown();
    }

    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }

    static Json scenario_json(Json requests = Json::object()) {
        return Json{{"sessions", {"acp-1"}}, {"requests", std::move(requests)}};
    }

    // A live session over the scripted adapter, registered as a start does.
    std::shared_ptr<session::Session> start(const std::string& sid, const support::AdapterScenario& scenario,
                                            SessionAnchor anchor = item_anchor,
                                            std::optional<session::AgentProvenance> from = std::nullopt,
                                            std::chrono::nanoseconds resume_budget = std::chrono::seconds{30}) {
        auto argv = scenario.argv();
        session::StartSpec spec;
        spec.sid = sid;
        spec.engine = engines::EngineId::codex;
        spec.profile = "p";
        spec.cwd = cwd_.path();
        spec.anchor = std::move(anchor);
        spec.agent_provenance = std::move(from);
        spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
                      .cwd = cwd_.path()};
        spec.runtime = &runtime();
        spec.budgets.commands = std::chrono::milliseconds{100};
        spec.budgets.connection.close = std::chrono::milliseconds{500};
        spec.budgets.connection.resume = resume_budget;
        auto sink = std::make_shared<support::RecordingSink>();
        sinks_[sid] = sink;
        auto result = *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), sink)),
                                         std::chrono::seconds{30});
        if (!result) throw std::runtime_error("start failed: " + result.error().text());
        auto live = *result;
        sink->watch(live);
        started_.push_back(live);
        agents().sessions.with([&](auto& map) { map.insert_or_assign(sid, live); });
        return live;
    }

    // A row of the session index, as a session leaves it.
    void index(const std::string& sid, const SessionAnchor& anchor,
               std::optional<session::AgentProvenance> from = std::nullopt, std::string state = "exited",
               std::optional<std::string> label = std::nullopt) {
        journal::IndexEntry entry;
        entry.sid = sid;
        entry.engine = "codex";
        entry.cwd = cwd_.path().string();
        entry.anchor = session::to_json(anchor);
        entry.state = std::move(state);
        entry.started = 100;
        entry.label = std::move(label);
        if (from) entry.agent_provenance = session::to_json(*from);
        agents().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(entry)); });
    }

    std::vector<journal::JournalLine> lines(const std::string& sid, std::string_view kind) {
        std::vector<journal::JournalLine> out;
        for (auto& line : sinks_.at(sid)->lines())
            if (line.kind == kind) out.push_back(line);
        return out;
    }

    support::TempDir cwd_{"corvane-session-changes-cwd"};
    std::map<std::string, std::shared_ptr<support::RecordingSink>> sinks_;
    std::vector<std::shared_ptr<session::Session>> started_;
};

}  // namespace corvane::agents::testing
