/*
 * Puts a signed-in app on the fake platform and lets a test drive the orders worker one pass at a
 * time. SetUp goes through build, which manages the states, installs the real owners and wraps
 * three of them so their calls land in `log`. A test then calls beat and looks at the result
 * through posts and ledger_bytes. The app must exist before auth, machine or beat is used, because
 * they take their states from it.
 */
#include "orders_fixture.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "agents/disk/repo_space/repo_space.h"
#include "agents/orders/frame/frame.h"
#include "agents/orders/owners.h"
#include "agents/orders/worker.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::orders {

OrdersFixture::OrdersFixture() : logs{support::LogCapture::install()} {}

OrdersFixture::~OrdersFixture() = default;

void OrdersFixture::SetUp() { build(true); }
void OrdersFixture::TearDown() { app->state<rt::Runtime>().shutdown(); }

// Replaces `app` with a fresh one on the same temporary folders, so a ledger written before a
// second call is still there afterwards.
void OrdersFixture::build(bool headless) {
    logs.clear();
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    // The runtime comes first because the clients and states below are made from it or keep a
    // pointer to it.
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app->manage<auth::AuthState>(platform.origin(),
                                 auth::AuthDeps{.runtime = &runtime, .clock = &clock, .client = std::move(*client),
                                                .store = [] { return auth::CredsStore::file; }});
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1",
                                                            .app_version = std::string{version},
                                                            .client = machine::shared_client(runtime).value(),
                                                            .clock = &clock});
    manage_states(*app, Stores{.data_dir = data.path(), .home = home.path()},
                  StateDeps{.runtime = &runtime, .clock = &clock, .headless = headless});
    // beat takes the context of this session with value(), which throws if there is none.
    auth::set_session(auth(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    ASSERT_TRUE(auth::write_stored(auth().creds(), auth::StoredCreds{.refresh_token = "r1",
                                                                     .api_base = platform.origin(), .email = {}}));
    repo_space::install_repository_orders(*app);
    install_frame(*app);
    // A reference, so the assignments below change the owners the app itself uses.
    auto& owners = order_owners(*app);
    // Copied before the slot is overwritten and captured by value; a wrapper that called through
    // owners.repository would call itself without end.
    const auto repository = owners.repository;
    owners.repository = [this, repository](framework::App& app, std::uint64_t id, OrderKind kind, Repository repo,
                                           bool by, auth::AuthContext context) {
        // Noted before the real owner runs, so the call is logged even if that owner refuses. A
        // clone given as order 1 reads "repository 1 repo_clone".
        log.add(fmt::format("repository {} {}", id, order_kind_words.to_word(kind)));
        return repository(app, id, kind, std::move(repo), by, std::move(context));
    };
    const auto github = owners.github;
    owners.github = [this, github](framework::App& app, GitHubKind kind, auth::AuthContext context) {
        log.add(fmt::format("github {}", order_kind_words.to_word(order_kind_of(kind))));
        return github(app, kind, std::move(context));
    };
    const auto update = owners.engine_update;
    owners.engine_update = [this, update](framework::App& app, std::string engine) {
        log.add(fmt::format("engine_update {}", engine));
        return update(app, std::move(engine));
    };
}

auth::AuthState& OrdersFixture::auth() { return app->state<auth::AuthState>(); }
machine::MachineState& OrdersFixture::machine() { return app->state<machine::MachineState>(); }
std::filesystem::path OrdersFixture::ledger_file() const { return ledger_path(data.path()); }
std::string OrdersFixture::ledger_bytes() const { return support::read_file(ledger_file()); }

void OrdersFixture::beat(std::vector<Order> orders) {
    support::run_task(app->state<rt::Runtime>(), work(*app, std::move(orders), auth().context().value()));
}
void OrdersFixture::beat(const Order& order) { beat(std::vector<Order>{order}); }

// Other requests reach the same platform, so the path picks out the results, in the order they are
// listed there.
std::vector<std::string> OrdersFixture::posts() const {
    std::vector<std::string> out;
    for (const auto& request : platform.requests())
        if (request.path() == result_path) out.push_back(request.body);
    return out;
}

// One reply per status, registered in the order given: {500, 200} registers a 500 and then a 200.
void OrdersFixture::replies(std::initializer_list<int> statuses) {
    for (const int status : statuses) platform.reply("POST", std::string{result_path}, status, "{}");
}

}  // namespace corvane::agents::orders
