// The turn admission fixture's live session over the scripted adapter and
// its admission call, apart from the rest of the fixture so that neither
// file is a long compile.

#include "agents/commands/launch/turn_admission/turn_admission_fixture.h"

#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::commands {

using engines::EngineId;
using session::SessionAnchor;
using usage::AvailabilityBlock;

namespace {

// Wraps the result in an optional, which can be default-constructed even where T cannot. Callers
// take the value out again with `*`. The task is taken by value, so the coroutine frame owns it
// while it runs.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

}  // namespace

std::shared_ptr<session::Session> TurnAdmissionTest::live(Json set_answer,
                                                          std::optional<model_selection::Selection> selection) {
    scenarios.emplace_back(Json{{"requests", {{"session/set_config_option", std::move(set_answer)}}}});
    session::SessionSetup setup;
    setup.sid = "s1";
    setup.engine = EngineId::claude;
    setup.profile = "default";
    setup.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
    setup.provenance = provenance();
    // The model that a later switch moves away from.
    setup.model = "opus";
    setup.start_selection = std::move(selection);
    auto made = support::make_session(std::move(setup));
    auto session = made.session;
    sinks.push_back(made.sink);
    // Only `initialize` is sent below and no ACP session is opened, so the id is written by hand.
    session->inner.with([](session::Inner& in) { in.acp_session_id = "acp-1"; });

    auto argv = scenarios.back().argv();
    acp::SpawnSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                        .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = home.path()};
    auto [sender, receiver] = acp::event_channel();
    receivers.push_back(std::move(receiver));
    auto& runtime = app->state<rt::Runtime>();
    auto connected = *support::run_task(runtime, boxed(acp::connect(spec, sender)), std::chrono::seconds{30});
    EXPECT_TRUE(connected) << connected.error();
    // A gtest ASSERT cannot be used in a function that returns a value, hence the check and early
    // return. The session returned here is neither connected nor registered.
    if (!connected) return session;
    groups.push_back(connected->tree().group());
    EXPECT_TRUE(support::run_task(runtime, connected->initialize(), std::chrono::seconds{30}));
    // The handshake has to come first, since this move leaves `connected` without its connection.
    if (auto slot = session->conn.try_lock()) (*slot)->emplace(std::move(*connected));
    opened.push_back(session);
    // Registered last, so a lookup of "s1" does not meet a session still being connected. An
    // earlier session under that id is replaced.
    sessions().sessions.with([&](auto& sessions) { sessions.insert_or_assign("s1", session); });
    return session;
}

// Reads the adapters' transcripts, oldest scenario first, and keeps the value of each model change
// received. A request without a value counts as an empty string, so it still shows up in the list.
std::vector<std::string> TurnAdmissionTest::models_sent() const {
    std::vector<std::string> out;
    for (const auto& scenario : scenarios)
        for (const auto& entry : scenario.transcript())
            if (entry.value("received", "") == "session/set_config_option")
                out.push_back(entry["params"].value("value", ""));
    return out;
}

std::optional<AvailabilityBlock> TurnAdmissionTest::admit(session::SessionSummary summary,
                                                          std::optional<AvailabilityBlock> incoming,
                                                          bool allow_paid_usage) {
    // The `*` removes only the optional added by `boxed`. The inner one is the answer itself, and
    // it is empty when the turn is admitted.
    return *support::run_task(app->state<rt::Runtime>(),
                              boxed(turn_admission_after_refusal(*app, std::move(summary), std::move(incoming),
                                                                 allow_paid_usage, neighbours)),
                              std::chrono::seconds{30});
}

}  // namespace corvane::agents::commands
