/*
 * Builds an application whose sign-in service is a fake platform and whose neighbour hooks write
 * to a log, for tests of account commands that need a signed-in user. SetUp registers the runtime
 * first, then the auth, machine and agent states that use it, and finally replaces the hooks.
 * Tests sign in, choose the agents the platform lists through owns, run a command, and then read
 * the new log lines with take and the number of listing requests with asked. The user id set by
 * sign_in matches the owner in row, so a plain row belongs to the signed-in user.
 */
#include "accounts_fixture.h"

#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"

namespace corvane::agents::commands {

AccountsFixture::AccountsFixture() = default;
AccountsFixture::~AccountsFixture() = default;

void AccountsFixture::SetUp() {
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    // This reference goes into each state below, so the runtime has to be registered before them.
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    // Sign-in requests go to the fake platform's origin, and the store is fixed to the file kind.
    app->manage<auth::AuthState>(platform.origin(),
                                 auth::AuthDeps{.runtime = &runtime, .clock = &clock, .client = std::move(*client),
                                                .store = [] { return auth::CredsStore::file; }});
    app->manage<machine::MachineState>(
        machine::MachineDeps{.client = machine::shared_client(runtime).value(), .clock = &clock});
    manage_states(*app, Stores{.data_dir = data.path(), .home = data.path()},
                  StateDeps{.runtime = &runtime, .clock = &clock});
    auto& neighbours = account_neighbours(*app);
    neighbours.on_readiness_changed = [this](framework::App&) { log.add("on_readiness_changed"); };
    neighbours.clear_page_refusal = [this](framework::App&, std::string_view reason) {
        log.add(fmt::format("clear_page_refusal {}", reason));
    };
    neighbours.release_for_accounts = [this](framework::App&, std::uint64_t agent) {
        log.add(fmt::format("release_for_accounts {}", agent));
    };
    neighbours.release_signed_out_naming = [this](framework::App&, std::string_view engine,
                                                  std::string_view account) {
        log.add(fmt::format("release_signed_out_naming {} {}", engine, account));
    };
    neighbours.invalidate_folders = [this](framework::App&, const std::vector<std::string>& keys) {
        log.add(fmt::format("invalidate_folders {}", fmt::join(keys, ",")));
    };
    neighbours.emit = [this](framework::App&, std::string event, Json payload) {
        log.add(fmt::format("emit {} {}", event, payload.dump()));
    };
    // The existing fence is copied before the hook is replaced; calling neighbours.fenced from
    // inside the wrapper would call the wrapper itself without end.
    const auto fenced = neighbours.fenced;
    neighbours.fenced = [this, fenced](framework::App& app, const auth::AuthContext& context,
                                       const std::function<void()>& change) -> std::optional<std::string> {
        // Counts before comparing: with fences at 0 and refuse_fence at 2, the first call passes
        // and the second is refused. A refused call returns without running change; other calls go
        // through the real fence.
        if (++fences == refuse_fence) return std::string{"sign-in changed — reload Agents and try again"};
        return fenced(app, context, change);
    };
}

// The hooks capture this, so the runtime is stopped while the fixture's members still exist.
void AccountsFixture::TearDown() { app->state<rt::Runtime>().shutdown(); }

auth::AuthState& AccountsFixture::auth() { return app->state<auth::AuthState>(); }
AgentsState& AccountsFixture::agents() { return app->state<AgentsState>(); }
SessionsState& AccountsFixture::sessions() { return app->state<SessionsState>(); }
rt::Runtime& AccountsFixture::app_runtime() { return app->state<rt::Runtime>(); }

void AccountsFixture::sign_in(std::string token) {
    auth::set_session(auth(), auth::Session{.token = std::move(token), .user = {{"id", 7}}});
}

AccountsFixture::Json AccountsFixture::row(std::uint64_t id) { return row(id, Json::object()); }

// Keys in extra replace the defaults whole, without merging nested objects. Passing {"owner":
// {"id": 8}} gives a row owned by someone else, though is_owner stays true unless extra changes it
// too.
AccountsFixture::Json AccountsFixture::row(std::uint64_t id, Json extra) {
    Json out{{"id", id}, {"is_owner", true}, {"owner", {{"id", 7}}}, {"engine", "claude-agent"}};
    out.update(extra);
    return out;
}

// Wraps the rows in the reply envelope, where the list sits under data.agents.
AccountsFixture::Json AccountsFixture::listing(Json rows) {
    return Json{{"status", true}, {"data", {{"agents", std::move(rows)}}}};
}

// Replaces the platform's default reply, so a later call changes what the next listing shows.
void AccountsFixture::owns(Json rows) {
    platform.set_default_reply(support::FakeReply{.status = 200, .body = listing(std::move(rows)).dump()});
}

// Returns the lines added since the previous call without clearing the log: after three lines were
// taken, two new ones come back alone. taken advances to the size of the snapshot, so a line
// logged by a task in the meantime is left for the next call.
std::vector<std::string> AccountsFixture::take() {
    auto all = log.lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(taken), all.end());
    taken = all.size();
    return out;
}

// Counts over the whole test rather than since the last call, so a test that wants a difference
// has to remember the earlier number.
std::size_t AccountsFixture::asked() const {
    std::size_t count = 0;
    for (const auto& request : platform.requests()) count += request.path() == list_path ? 1 : 0;
    return count;
}

}  // namespace corvane::agents::commands
