/*
 * Brings up a whole app for one cancel test and lets the test check the outcome from outside: in
 * the saved queue file, the session's journal and the scripted engine's transcript. SetUp loads
 * the refresh queue through `ops_`, so a test can make that queue's renames fail at a chosen
 * point. A session from `start()` is registered by sid in the same app that `cancel()` passes to
 * the command. The sessions run on the app's runtime, so TearDown closes them before it shuts the
 * runtime down.
 */
#include "session_cancel_fixture.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/session/session_commands.h"
#include "agents/commands/sink/sink.h"
#include "agents/connection/group_probe.h"
#include "agents/inbox/report/report.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/init/states.h"
#include "agents/session/object/object.h"
#include "agents/session/start/start.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::agents::commands::testing {
namespace {

using namespace std::chrono_literals;
using session::SessionAnchor;
using session::TurnOrigin;

// Wraps the task's result in an optional, which callers take off again with `*`. The task is taken
// by value because an awaitable starts only when awaited: the coroutine frame has to own it until
// then.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

}  // namespace

int QueueOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // `fetch_add` returns the old count, so `n` is this call's own number, starting at 1. After 3
    // renames, `fail_after(1)` sets the limit to 4: rename 4 goes through, rename 5 fails. Failed
    // calls are counted too, so the failures go on until `heal()`.
    const auto n = renames_.fetch_add(1) + 1;
    if (n > allowed_.load()) {
        // Fails as the system call would, with -1 and `errno`. The base is not called, so the
        // target keeps its previous content.
        errno = EIO;
        return -1;
    }
    return FileOps::rename(from, to);
}

TurnOrigin owner_input(std::string id) { return TurnOrigin{TurnOrigin::OwnerInput{std::move(id)}}; }
Json text(std::string_view words) { return Json::array({Json{{"type", "text"}, {"text", words}}}); }

CancelCommandTest::CancelCommandTest() = default;
CancelCommandTest::~CancelCommandTest() = default;

void CancelCommandTest::SetUp() {
    agents::testing::become_subreaper();
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app_ = std::move(*created);
    app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
    auto client = auth::sign_in_client(runtime());
    ASSERT_TRUE(client);
    app_->manage<auth::AuthState>(platform_.origin(), auth::AuthDeps{.runtime = &runtime(), .client = std::move(*client)});
    app_->manage<report::ReportState>();
    app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime()).value()});
    Stores stores{.data_dir = data_dir()};
    // The state writes through `ops_` for as long as it lives. `ops_` is declared before `app_` in
    // the class and is therefore destroyed after it.
    stores.refresh = context_refresh::RefreshState::load(queue_file(), ops_);
    manage_states(*app_, std::move(stores), StateDeps{.runtime = &runtime()});
    // User and origin match the provenance that `start()` gives its sessions, so the signed-in
    // person is their owner.
    auth::set_session(auth(), auth::Session{.token = "t", .user = {{"id", owner}}});
}

void CancelCommandTest::TearDown() {
    // A failed assertion in SetUp still leads here, possibly with no app made.
    if (!app_) return;
    for (auto& live : started_) support::run_task(runtime(), live->close(), 20s);
    runtime().shutdown();
}

rt::Runtime& CancelCommandTest::runtime() { return app_->state<rt::Runtime>(); }
auth::AuthState& CancelCommandTest::auth() { return app_->state<auth::AuthState>(); }
AgentsState& CancelCommandTest::state() { return app_->state<AgentsState>(); }
SessionsState& CancelCommandTest::sessions() { return app_->state<SessionsState>(); }
context_refresh::RefreshState& CancelCommandTest::refresh() { return app_->state<context_refresh::RefreshState>(); }
std::filesystem::path CancelCommandTest::data_dir() const { return home_.path() / "data"; }
std::filesystem::path CancelCommandTest::queue_file() const { return data_dir() / "agents" / "context_refresh.json"; }

std::shared_ptr<session::Session> CancelCommandTest::start() {
    SinkSetup setup{.data_dir = data_dir()};
    session::StartSpec spec;
    setup.recovery_version = 1;
    spec.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
    // The sink and the spec below carry equal provenance. Together with the recovery version it
    // makes the sink a durable one, whose inputs go to the saved queue.
    setup.agent_provenance = session::AgentProvenance{.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
    setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
    auto sink = std::make_shared<WebViewSink>(*app_, std::move(setup));
    // Numbered by the sessions started so far: `s-1`, then `s-2`. A test that starts one per loop
    // round thus gets a new sid and journal each time.
    spec.sid = "s-" + std::to_string(started_.size() + 1);
    spec.engine = engines::EngineId::codex;
    spec.profile = "p";
    spec.cwd = folder_.path();
    spec.agent_provenance = session::AgentProvenance{.ownership_epoch = 3, .origin = platform_.origin(), .owner = owner};
    auto argv = scenario_.argv();
    spec.spawn = {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
                  .cwd = folder_.path()};
    spec.runtime = &runtime();
    spec.budgets.commands = 100ms;
    spec.budgets.connection.close = 500ms;
    auto result = *support::run_task(runtime(), boxed(session::Session::try_start_typed(std::move(spec), sink)), 30s);
    // Throws because GoogleTest's fatal assertions work only in functions returning void, and this
    // one returns the session.
    if (!result) throw std::runtime_error("start failed: " + result.error().text());
    auto live = *result;
    started_.push_back(live);
    sessions().sessions.with([&](auto& map) { map.insert_or_assign(live->sid, live); });
    return live;
}

void CancelCommandTest::queue_two(const std::shared_ptr<session::Session>& live, std::array<std::string, 2> ids) {
    // The refresh request comes first, since it is what holds the queue. Without it the first
    // prompt could be dispatched at once and not stay queued.
    live->request_refresh();
    for (const auto& id : ids) ASSERT_TRUE(session::Session::prompt_from(live, text(id), owner_input(id)));
}

std::expected<session::SessionSummary, std::string> CancelCommandTest::cancel(const std::string& sid) {
    return *support::run_task(runtime(), boxed(agent_session_cancel(*app_, sid)), 30s);
}

std::map<std::string, std::string> CancelCommandTest::saved_states() const {
    std::map<std::string, std::string> out;
    const auto file = Json::parse(support::read_file(queue_file()));
    for (const auto& input : file.at("inputs")) out[input.at("origin").value("input", "")] = input.at("state");
    return out;
}

std::size_t CancelCommandTest::engine_cancels() const {
    std::size_t count = 0;
    for (const auto& line : scenario_.transcript())
        if (line.value("received", "") == "session/cancel") ++count;
    return count;
}

void CancelCommandTest::mark(const session::Session& live) {
    // Notifications on one connection arrive in order, so once the mark is in the transcript, a
    // cancel sent before it is there too. This is what gives a count of 0 from `engine_cancels()`
    // its meaning.
    ASSERT_TRUE(live.cx()->notify("_test/mark", Json::object()));
    ASSERT_TRUE(support::wait_until([&] {
        for (const auto& line : scenario_.transcript())
            if (line.value("received", "") == "_test/mark") return true;
        return false;
    }));
}

std::vector<std::string> CancelCommandTest::kinds(const std::string& sid) const {
    std::vector<std::string> out;
    for (const auto& line : journal::replay_file(journal::journal_path(data_dir(), sid), 0)) out.push_back(line.kind);
    return out;
}

std::optional<std::string> CancelCommandTest::detail(const session::Session& live) const {
    return live.inner.with([](const session::Inner& in) {
        return in.detail ? std::optional{in.detail->text()} : std::nullopt;
    });
}

}  // namespace corvane::agents::commands::testing
