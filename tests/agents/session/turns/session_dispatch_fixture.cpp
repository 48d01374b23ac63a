/*
 * Reads the prompts back from the adapter's transcript and the waiting inputs from the session's
 * own state, so a test can tell what became a turn from what is still queued.
 */
#include "agents/session/turns/session_dispatch_fixture.h"

#include <optional>
#include <utility>

#include "agents/commands/launch/model_selection/model_selection.h"
#include "support/core.h"

namespace corvane::agents::session::testing {

std::vector<Json> TurnDispatch::prompts() const {
    std::vector<Json> out;
    for (const auto& line : adapter->transcript())
        if (line.value("received", "") == "session/prompt") {
            // A mismatch fails the test but does not stop the loop, so the prompt is still
            // returned.
            EXPECT_EQ(line.at("params").at("sessionId"), connection->second);
            out.push_back(line.at("params").at("prompt"));
        }
    return out;
}

bool TurnDispatch::idle() const {
    return session->inner.with([](const Inner& in) { return !in.busy && !in.dispatching; });
}

// Being idle is enough when no extra condition is given. A timeout ends only this function, as a
// fatal assertion returns from the function it is in; the calling test goes on.
void TurnDispatch::settle(std::function<bool()> also) {
    ASSERT_TRUE(support::wait_until([&] { return idle() && (!also || also()); }));
}

std::vector<std::string> TurnDispatch::queued() const {
    return session->inner.with([](const Inner& in) {
        std::vector<std::string> out;
        for (const auto& entry : in.queue) out.push_back(entry.content.dump());
        return out;
    });
}

void TurnDispatch::lane(SessionSetup& setup) {
    setup.start_selection = model_selection::Selection::fixed("pin", "m", std::nullopt);
}

void TurnDispatch::confirm_lane() {
    sink->script([](RecordingSink::Script& s) { s.personal_lane = personal_jobs::LaneProof{
            .scope = {"https://c.example", 7, "m-1"}, .host_epoch = 1, .lane = "quick", .config_revision = 1, .policy = "ask"}; });
    session->inner.with([](Inner& in) {
        // The mode here must agree with the mode in the options below.
        in.applied_permission = permission_preference::AppliedPermission{.option = std::pair{"mode", "default"}};
        // The engine echoes the pinned model the proof's session started with.
        in.config_options = Json::parse(R"([{"id":"mode","currentValue":"default"},{"id":"model","currentValue":"m"}])");
    });
}

}  // namespace corvane::agents::session::testing
