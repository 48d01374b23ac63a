/*
 * Runs the agents program inside a test, over temporary config and data folders and with sign-in
 * pointed at a fake platform. SetUp registers the states on the App in order of need: the runtime
 * first, then sign-in, reports and machine presence, and last the agents state over stores loaded
 * from the data folder. The accessors look states up in the App, so they need one that SetUp has
 * made. A restart replaces the App but keeps the folders and the platform with its recorded
 * requests, so references to states taken before it are no longer valid. The remaining helpers
 * seed a session or credentials, script the platform's replies and read back what it received.
 */
#include "agents/inbox/inbox_fixture.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/inbox/inbox_state.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/inbox/report/report.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/session/records/session.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace corvane::agents::testing {

namespace {

// Falls back to the system clock on null. A time before 1970 gives 0, since casting -1 to unsigned
// would give a huge time far in the future.
std::uint64_t unix_now(const rt::Clock* clock) {
    const auto wall = clock != nullptr ? clock->wall_now() : std::chrono::system_clock::now();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string envelope(Json data) { return Json{{"status", true}, {"data", std::move(data)}}.dump(); }

InboxTest::InboxTest() { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }

// Defined here because the header only declares App, and destroying the unique_ptr needs the whole
// type.
InboxTest::~InboxTest() = default;

void InboxTest::SetUp() {
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "app"});
    auto& runtime = app_->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app_->manage<auth::AuthState>(platform_.origin(),
                                  auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                 .store = [] { return auth::CredsStore::file; }});
    app_->manage<report::ReportState>();
    app_->manage<machine::MachineState>(
        machine::MachineDeps{.machine_uid = machine_uid, .client = machine::shared_client(runtime).value()});
    // The paths are the same on each call, which is how a restart finds what the last run wrote.
    // The file operations come from virtual methods; calling them here and not in the constructor
    // lets a derived fixture's override take effect.
    Stores stores{.data_dir = data_.path(),
                  .refresh = context_refresh::RefreshState::load(data_.path() / "agents" / "context_refresh.json",
                                                               queue_ops()),
                  .outbox = outbox::Outbox::load(outbox_path(), outbox_ops())};
    // As start-up does: what the queue still owes goes back into the outbox.
    take_owed_replies(*stores.refresh, stores.outbox, unix_now(agents_clock_));
    // Moves the stores away, so the refill above has to come first.
    manage_states(*app_, std::move(stores), StateDeps{.runtime = &runtime, .clock = agents_clock_});
}

void InboxTest::TearDown() { app_->state<rt::Runtime>().shutdown(); }

void InboxTest::restart() {
    TearDown();
    // The old App goes before SetUp loads the same files again. SetUp is virtual, so a derived
    // fixture's own seeding runs again too.
    app_.reset();
    SetUp();
}

durable::FileOps& InboxTest::queue_ops() { return durable::system_ops(); }
durable::FileOps& InboxTest::outbox_ops() { return durable::system_ops(); }

std::filesystem::path InboxTest::outbox_path() const { return data_.path() / "agents" / "pending_replies.json"; }
auth::AuthState& InboxTest::auth() { return app_->state<auth::AuthState>(); }
AgentsState& InboxTest::agents() { return app_->state<AgentsState>(); }
SessionsState& InboxTest::sessions() { return app_->state<SessionsState>(); }
inbox::InboxState& InboxTest::inbox_state() { return app_->state<inbox::InboxState>(); }
rt::Runtime& InboxTest::app_runtime() { return app_->state<rt::Runtime>(); }

void InboxTest::sign_in(std::uint64_t user, std::string token) {
    auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", user}}});
}

void InboxTest::store_refresh_token() {
    ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r",
                                                                       .api_base = platform_.origin(),
                                                                       .email = "ada@example.com"}));
}

void InboxTest::refresh_to(std::string token) {
    platform_.reply("POST", "/api/refresh_token", 200, envelope(Json{{"access_token", std::move(token)}}));
}

session::AgentProvenance InboxTest::source(std::uint64_t epoch, std::uint64_t user) const {
    return session::AgentProvenance{.ownership_epoch = epoch, .origin = platform_.origin(), .owner = user};
}

// Adds an entry on each call, without looking for one with the same sid. The session is recorded
// as exited, so the index knows it though nothing is running.
void InboxTest::known_session(std::string sid, std::optional<session::AgentProvenance> provenance,
                              std::optional<std::uint64_t> invocation) {
    journal::IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = "claude";
    entry.cwd = "/work/repo";
    entry.anchor = Json{{"kind", "discuss"}};
    entry.state = session::State::exited;
    entry.started = 10;
    if (provenance) entry.agent_provenance = session::to_json(*provenance);
    entry.invocation = invocation;
    sessions().index.with([&](journal::Index& index) { index.sessions.push_back(std::move(entry)); });
}

// Compares the path without its query: a fetch of "/inbox?machine_uid=m-1" is found under
// "/inbox". Requests from before a restart are still counted.
std::vector<support::RecordedRequest> InboxTest::sent(std::string_view path) const {
    std::vector<support::RecordedRequest> out;
    for (auto& request : platform_.requests())
        if (request.path() == path) out.push_back(std::move(request));
    return out;
}

}  // namespace corvane::agents::testing
