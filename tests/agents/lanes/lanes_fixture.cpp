#include "agents/lanes/lanes_fixture.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/inbox/report/report.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"

namespace corvane::agents::personal_jobs::testing {

std::string envelope(const Json& data) { return Json{{"status", true}, {"data", data}}.dump(); }
std::string job_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string attempt_id(int n) { return fmt::format("00000000-0000-4000-9000-{:012}", n); }

LanesTest::LanesTest() { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }
LanesTest::~LanesTest() = default;

void LanesTest::SetUp() {
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "lanes"});
    auto& runtime = app_->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app_->manage<auth::AuthState>(platform_.origin(),
                                  auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                 .store = [] { return auth::CredsStore::file; }});
    app_->manage<report::ReportState>();
    app_->manage<machine::MachineState>(
        machine::MachineDeps{.machine_uid = machine_uid, .client = machine::shared_client(runtime).value()});
    app_->manage<AgentsState>(Stores{.data_dir = data_.path()}, StateDeps{.runtime = &runtime, .clock = &clock_});
    sign_in();
}

void LanesTest::TearDown() {
    if (app_) app_->state<rt::Runtime>().shutdown();
}

auth::AuthState& LanesTest::auth() { return app_->state<auth::AuthState>(); }
AgentsState& LanesTest::agents() { return app_->state<AgentsState>(); }
rt::Runtime& LanesTest::runtime() { return app_->state<rt::Runtime>(); }

void LanesTest::sign_in(std::uint64_t user, std::string token) {
    auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", user}}});
}

Scope LanesTest::scope() const { return Scope{platform_.origin(), owner, machine_uid}; }

LaneProof LanesTest::proof(std::string lane, std::uint64_t revision, std::string policy) const {
    return LaneProof{.scope = scope(), .host_epoch = epoch, .lane = std::move(lane), .config_revision = revision,
                     .policy = std::move(policy)};
}

Binding LanesTest::binding(int n, const std::string& sid, std::string lane) const {
    return Binding{.job = job_id(n), .revision = 3, .attempt = attempt_id(n), .host_epoch = epoch,
                   .lane = std::move(lane), .config_revision = 1, .sid = sid};
}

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
    const session::AgentProvenance provenance{.ownership_epoch = 0, .origin = lane.scope.origin,
                                              .owner = lane.scope.owner};
    commands::SinkSetup setup{.data_dir = data_.path()};
    setup.personal_lane = lane;
    setup.agent_provenance = provenance;
    setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
    session::SessionSetup made;
    made.sid = std::move(sid);
    made.cwd = folder_.path();
    made.anchor = session::SessionAnchor{.kind = session::SessionAnchor::Persona{.group = 5, .persona = "my-agent"}};
    made.provenance = provenance;
    made.engine = engines::EngineId::grok;
    made.start_selection = model_selection::Selection::fixed("pin", "grok-4", std::nullopt);
    made.sink = std::make_shared<commands::WebViewSink>(*app_, std::move(setup));
    made.runtime = &runtime();
    made.corvane_tools.state = session::CorvaneToolsState::Brokered{.workspace = "g5"};
    auto live = session::Session::create(std::move(made));
    live->inner.with([&](session::Inner& in) {
        in.state = session::State::waiting;
        in.corvane_tools_ready = true;
        in.config_options = Json::array({{{"id", "model"}, {"currentValue", confirmed ? "grok-4" : "grok-3"}}});
        in.applied_permission = permission_preference::AppliedPermission{.option = std::nullopt,
                                                                          .preference = permission_preference::
                                                                              PermissionPreference::ask};
    });
    agents().sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
    return live;
}

std::vector<support::RecordedRequest> LanesTest::sent(std::string_view path) const {
    std::vector<support::RecordedRequest> out;
    for (auto& request : platform_.requests())
        if (request.path() == path) out.push_back(std::move(request));
    return out;
}

std::vector<Json> LanesTest::bodies(std::string_view path) const {
    std::vector<Json> out;
    for (const auto& request : sent(path)) out.push_back(Json::parse(request.body));
    return out;
}

}  // namespace corvane::agents::personal_jobs::testing
