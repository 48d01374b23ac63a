/*
 * Builds sessions around one shared runtime, temporary folder and recording enforcer, and turns
 * their coroutine calls into blocking ones with a time limit. A test takes a spawn description
 * from one of the builders, opens a session made here, and then looks at the result through probes
 * that do not wait for the connection slot. The enforcer guards its records with its own mutex,
 * because an attach can run while the test thread reads them.
 */
#include "agents/session/lifecycle/session_lifecycle_fixture.h"

#include <stdexcept>

#include "agents/connection/group_probe.h"
#include "support/acp_peer.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {

std::expected<void, std::string> TestEnforcer::attach(std::string_view sid, pid_t pid) {
    std::unique_lock lock{mutex_};
    attached_.emplace_back(std::string{sid}, pid);
    // The record is made before this wait, so attached() reports a hung attach too. Waiting gives
    // up the mutex, which keeps attached(), release() and unhang() callable meanwhile.
    released_cv_.wait(lock, [&] { return !hang; });
    if (refusal) return std::unexpected(*refusal);
    return {};
}
void TestEnforcer::release(std::string_view sid) {
    std::lock_guard lock{mutex_};
    released_.emplace_back(sid);
}
void TestEnforcer::unhang() {
    {
        // Changed under the mutex, so that a waiter cannot test the old value and then miss the
        // notification.
        std::lock_guard lock{mutex_};
        hang = false;
    }
    released_cv_.notify_all();
}
std::vector<std::pair<std::string, pid_t>> TestEnforcer::attached() {
    std::lock_guard lock{mutex_};
    return attached_;
}
std::vector<std::string> TestEnforcer::released() {
    std::lock_guard lock{mutex_};
    return released_;
}

LifecycleTest::LifecycleTest() = default;
LifecycleTest::~LifecycleTest() = default;

void LifecycleTest::SetUp() {
    agents::testing::become_subreaper();
    logs.clear();
}
// Runs even when a failed assertion ended the test early, so a hung attach does not stay blocked.
void LifecycleTest::TearDown() { enforcer.unhang(); }

std::shared_ptr<Session> LifecycleTest::make(std::string sid) {
    SessionSetup setup;
    setup.sid = std::move(sid);
    setup.cwd = folder.path();
    setup.enforcer = &enforcer;
    setup.runtime = &runtime;
    auto made = support::make_session(std::move(setup));
    // Kept in creation order: the second make() is read with sink(1) or kinds(1).
    sinks.push_back(made.sink);
    return made.session;
}

acp::SpawnSpec LifecycleTest::scripted(const support::AdapterScenario& scenario) const {
    auto argv = scenario.argv();
    return {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
            .cwd = folder.path()};
}
acp::SpawnSpec LifecycleTest::wrapped(const support::AdapterScenario& scenario, std::string before,
                                      std::string after) const {
    std::string line = before + "\n";
    // Quoted so that an argument such as `a b` reaches the adapter as one word.
    for (const auto& arg : scenario.argv()) line += "'" + arg + "' ";
    line += "\n" + after;
    return {.program = "/bin/sh", .args = {"-c", line}, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = folder.path()};
}
acp::SpawnSpec LifecycleTest::raw(std::string script) const {
    return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = {{"PATH", "/usr/bin:/bin"}},
            .cwd = folder.path()};
}

std::expected<Opened, OpenError> LifecycleTest::open(Session& session, OpenArgs args) {
    // The dereference strips the optional that boxed adds; a failed open stays an error inside the
    // expected.
    return *support::run_task(runtime, boxed(session.open(std::move(args))), 20s);
}
Opened LifecycleTest::opened(Session& session, acp::SpawnSpec spec, acp::Budgets budgets) {
    auto result = open(session, OpenArgs{.spec = std::move(spec), .budgets = budgets});
    // Fatal gtest assertions need a void function, so an exception ends the test here.
    if (!result) throw std::runtime_error("open failed");
    return std::move(*result);
}
void LifecycleTest::run(boost::asio::awaitable<void> task, std::chrono::milliseconds limit) {
    support::run_task(runtime, std::move(task), limit);
}

bool LifecycleTest::has_connection(Session& session) {
    // A slot that someone else holds reads as no connection, instead of blocking the test.
    auto slot = session.conn.try_lock();
    return slot && (*slot)->has_value();
}
std::vector<std::string> LifecycleTest::live_tail(Session& session) {
    auto slot = session.conn.try_lock();
    if (!slot || !(*slot)->has_value()) return {};
    return (**slot)->stderr_tail();
}
std::vector<std::string> LifecycleTest::messages() {
    std::vector<std::string> out;
    for (auto& line : logs.take()) out.push_back(line.message);
    return out;
}
std::vector<std::string> LifecycleTest::kinds(std::size_t index) {
    std::vector<std::string> out;
    for (const auto& line : sink(index).lines()) out.push_back(line.kind);
    return out;
}

}  // namespace corvane::agents::session::testing
