#pragma once

// Live sessions over real adapters for the lifecycle tests: the scripted
// adapter (optionally wrapped in a shell that prints first or lingers after
// it), a recording sink, an enforcer that records, fails or hangs, and the
// real process groups they leave or do not leave.

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/group_probe.h"
#include "agents/session/object/object.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Records attaches and releases; fails the attach with `refusal`, or holds
// it until `unhang` when `hang` is set.
class TestEnforcer final : public resources::Enforcer {
public:
    std::expected<void, std::string> attach(std::string_view sid, pid_t pid) override {
        std::unique_lock lock{mutex_};
        attached_.emplace_back(std::string{sid}, pid);
        released_cv_.wait(lock, [&] { return !hang; });
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    void release(std::string_view sid) override {
        std::lock_guard lock{mutex_};
        released_.emplace_back(sid);
    }
    void unhang() {
        {
            std::lock_guard lock{mutex_};
            hang = false;
        }
        released_cv_.notify_all();
    }
    std::vector<std::pair<std::string, pid_t>> attached() {
        std::lock_guard lock{mutex_};
        return attached_;
    }
    std::vector<std::string> released() {
        std::lock_guard lock{mutex_};
        return released_;
    }

    std::optional<std::string> refusal;
    bool hang = false;  // set before the session opens

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    std::vector<std::pair<std::string, pid_t>> attached_;
    std::vector<std::string> released_;
};

// A result that cannot be empty, as the task runner needs.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        agents::testing::become_subreaper();
        logs.clear();
    }
    void TearDown() override { enforcer.unhang(); }

    std::shared_ptr<Session> make(std::string sid = "s1") {
        SessionSetup setup;
        setup.sid = std::move(sid);
        setup.cwd = folder.path();
        setup.enforcer = &enforcer;
        setup.runtime = &runtime;
        auto made = support::make_session(std::move(setup));
        sinks.push_back(made.sink);
        return made.session;
    }
    support::RecordingSink& sink(std::size_t index = 0) { return *sinks.at(index); }

    acp::SpawnSpec scripted(const support::AdapterScenario& scenario) const {
        auto argv = scenario.argv();
        return {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
                .cwd = folder.path()};
    }
    // The scripted adapter run by a shell: `before` runs first, `after`
    // once the adapter has ended (the shell leads the group throughout).
    acp::SpawnSpec wrapped(const support::AdapterScenario& scenario, std::string before, std::string after = "") const {
        std::string line = before + "\n";
        for (const auto& arg : scenario.argv()) line += "'" + arg + "' ";
        line += "\n" + after;
        return {.program = "/bin/sh", .args = {"-c", line}, .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = folder.path()};
    }
    acp::SpawnSpec raw(std::string script) const {
        return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = {{"PATH", "/usr/bin:/bin"}},
                .cwd = folder.path()};
    }

    std::expected<Opened, OpenError> open(Session& session, OpenArgs args) {
        return *support::run_task(runtime, boxed(session.open(std::move(args))), 20s);
    }
    // Opens over the spawn description and expects the handshake to succeed.
    Opened opened(Session& session, acp::SpawnSpec spec, acp::Budgets budgets = {}) {
        auto result = open(session, OpenArgs{.spec = std::move(spec), .budgets = budgets});
        if (!result) throw std::runtime_error("open failed");
        return std::move(*result);
    }
    void run(boost::asio::awaitable<void> task, std::chrono::milliseconds limit = 20s) {
        support::run_task(runtime, std::move(task), limit);
    }

    static bool has_connection(Session& session) {
        auto slot = session.conn.try_lock();
        return slot && (*slot)->has_value();
    }
    static std::vector<std::string> live_tail(Session& session) {
        auto slot = session.conn.try_lock();
        if (!slot || !(*slot)->has_value()) return {};
        return (**slot)->stderr_tail();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (auto& line : logs.take()) out.push_back(line.message);
        return out;
    }
    std::vector<std::string> kinds(std::size_t index = 0) {
        std::vector<std::string> out;
        for (const auto& line : sink(index).lines()) out.push_back(line.kind);
        return out;
    }

    support::LogCapture& logs = support::LogCapture::install();
    TestEnforcer enforcer;
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    support::TempDir folder{"corvane-session-cwd"};
    std::vector<std::shared_ptr<support::RecordingSink>> sinks;
};

}  // namespace corvane::agents::session::testing
