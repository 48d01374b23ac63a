/*
 * Builds the values and lane sessions that the lane tests share, all tied to one scope: the
 * platform's origin, the owner and the machine. Settings and receipts go through that scope's
 * store, while sessions are put straight into the application's session map in the state a started
 * engine would have left. Proofs, bindings and sessions fit together by default, and a test
 * changes one argument to break the match.
 */
#include "agents/personal_jobs/lanes_fixture.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"

namespace corvane::agents::personal_jobs::testing {

// `job_id(7)` ends in 000000000007; the 8000 or 9000 group keeps a job and its attempt apart for
// the same `n`.
std::string job_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string attempt_id(int n) { return fmt::format("00000000-0000-4000-9000-{:012}", n); }

void LanesTest::SetUp() {
    InboxTest::SetUp();
    sign_in();
}

Scope LanesTest::scope() const { return Scope{platform_.origin(), owner, machine_uid}; }

LaneProof LanesTest::proof(std::string lane, std::uint64_t revision, std::string policy) const {
    return LaneProof{.scope = scope(), .host_epoch = epoch, .lane = std::move(lane), .config_revision = revision,
                     .policy = std::move(policy)};
}

// The settings revision is fixed at 1, so a binding matches a proof only when that proof has
// revision 1 too.
Binding LanesTest::binding(int n, const std::string& sid, std::string lane) const {
    return Binding{.job = job_id(n), .revision = 3, .attempt = attempt_id(n), .host_epoch = epoch,
                   .lane = std::move(lane), .config_revision = 1, .sid = sid};
}

// The config's own revision is also the expected one, so a second save must start from the
// revision stored by the first. A failed save answers 0.
std::uint64_t LanesTest::configure(Config config) {
    auto saved = store([&](Store& store) { return store.configure(config, config.revision); });
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->revision : 0;
}

Config LanesTest::lanes(std::initializer_list<std::string_view> enabled) {
    auto config = Config::defaults();
    for (const auto name : enabled)
        config.lanes[std::string{name}] = LaneConfig{.enabled = true, .engine = "grok", .profile = "default",
                                                     .model = "grok-4", .effort = std::nullopt};
    return config;
}

std::vector<Receipt> LanesTest::receipts() {
    auto all = store([](Store& store) { return store.receipts(); });
    EXPECT_TRUE(all) << all.error();
    return all.value_or(std::vector<Receipt>{});
}

std::shared_ptr<session::Session> LanesTest::lane_session(const LaneProof& lane, std::string sid, bool confirmed) {
    // Given to both the sink and the session, so that the two agree on the sign-in they belong to.
    const session::AgentProvenance provenance{.ownership_epoch = 0, .origin = lane.scope.origin,
                                              .owner = lane.scope.owner};
    commands::SinkSetup setup{.data_dir = data_.path()};
    setup.personal_lane = lane;
    setup.agent_provenance = provenance;
    // Drops every event and reports success, as no page is there to receive it.
    setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
    session::SessionSetup made;
    made.sid = std::move(sid);
    made.cwd = folder_.path();
    made.anchor = session::SessionAnchor{.kind = session::SessionAnchor::Persona{.group = 5, .persona = "my-agent"}};
    made.provenance = provenance;
    made.engine = engines::EngineId::grok;
    made.start_selection = model_selection::Selection::fixed("pin", "grok-4", std::nullopt);
    made.sink = std::make_shared<commands::WebViewSink>(*app_, std::move(setup));
    made.runtime = &app_->state<rt::Runtime>();
    made.corvane_tools.state = session::CorvaneToolsState::Brokered{
        .workspace = "g5", .actions = {"read"}, .server = "corvane", .browser = false, .helper_tools = std::nullopt};
    auto live = session::Session::create(std::move(made));
    // No engine runs to report these, so they are set by hand. An unconfirmed session shows grok-3
    // as current against the pinned grok-4.
    live->inner.with([&](session::Inner& in) {
        in.state = session::State::waiting;
        in.corvane_tools_ready = true;
        in.config_options = Json::array({{{"id", "model"}, {"currentValue", confirmed ? "grok-4" : "grok-3"}}});
        // Stays at "ask" whatever policy the proof names, which fits the default proof.
        in.applied_permission = permission_preference::AppliedPermission{.option = std::nullopt,
                                                                          .preference = permission_preference::
                                                                              PermissionPreference::ask};
    });
    // A second session with the same sid replaces the first in the map.
    sessions().sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
    return live;
}

std::vector<Json> LanesTest::bodies(std::string_view path) const {
    std::vector<Json> out;
    for (const auto& request : sent(path)) out.push_back(Json::parse(request.body));
    return out;
}

}  // namespace corvane::agents::personal_jobs::testing
