// Closing a session, tearing it down, killing its group, and closing every
// session at once at quit and sign-out.

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/runtime/redact.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/lifecycle/pool.h"
#include "log/log.h"
#include "rt/all_within.h"

namespace corvane::agents::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view close_log = "corvane::agents::session";
constexpr std::size_t kept_tail_lines = 20;

}  // namespace

std::vector<std::string> kept_tail(const std::vector<std::string>& lines) {
    return redact_tail(fmt::format("{}", fmt::join(lines, "\n")), kept_tail_lines);
}

// Dropping the queue writes each dropped input's cancel receipt where the
// sink keeps inputs on disk: off the workers then.
asio::awaitable<void> Session::drop_queued() {
    co_await run_sink_save(*sink, [this] { drop_pending(DropQueued::yes); });
}

asio::awaitable<void> Session::close() {
    inner.with([](Inner& in) { in.closing = true; });
    co_await drop_queued();
    co_await teardown();
    inner.with([](Inner& in) { in.busy = false; });
    set_state(State::exited);
}

asio::awaitable<void> Session::close_for(supervisor::StopReason reason) {
    auto fact = reason.fact();
    const bool acts = inner.with([&](Inner& in) {
        if (is_final(in.state) || in.closing) return false;
        in.stop = fact;
        in.closing = true;
        return true;
    });
    if (!acts) co_return;
    journal("stopped", to_json(fact));
    co_await drop_queued();
    set_state(State::exited);
    co_await teardown();
    inner.with([](Inner& in) { in.busy = false; });
}

asio::awaitable<void> Session::teardown() {
    // Dropped outside the lock: the last sender closes the pump's channel.
    auto events = inner.with([](Inner& in) { return std::exchange(in.events, std::nullopt); });
    events.reset();

    std::optional<acp::Connection> connection;
    {
        auto slot = co_await conn.lock();
        if (slot->has_value()) {
            connection.emplace(std::move(**slot));
            slot->reset();
        }
    }
    if (connection) {
        auto tail = kept_tail(connection->stderr_tail());
        inner.with([&](Inner& in) { in.stderr_tail = std::move(tail); });
        co_await connection->close();
        auto group = tree.with([](std::optional<process::ProcessTree>& held) { return std::exchange(held, std::nullopt); });
        group.reset();
        connection.reset();
    }

    auto* scope = &enforcer;
    auto release = [scope, id = sid] { scope->release(id); };
    [[maybe_unused]] auto released = co_await on_pool(runtime, std::move(release));
    inner.with([](Inner& in) {
        in.acp.reset();
        in.torn_down = true;
    });
}

void Session::kill_group() {
    auto group = tree.with([](std::optional<process::ProcessTree>& held) { return std::exchange(held, std::nullopt); });
    if (group) {
        [[maybe_unused]] auto killed = group->terminate();
    }
}

asio::awaitable<void> close_all(std::vector<std::shared_ptr<Session>> sessions, supervisor::StopReason reason,
                                CloseAllRule rule, rt::Clock& clock) {
    // Every close runs on this task's executor, interleaved at its waits,
    // and is abandoned where it stands once the budget is spent. Each keeps
    // its session alive in its own frame.
    std::vector<asio::awaitable<void>> closes;
    closes.reserve(sessions.size());
    for (const auto& session : sessions)
        closes.push_back([](std::shared_ptr<Session> held, supervisor::StopReason why) -> asio::awaitable<void> {
            co_await held->close_for(why);
        }(session, reason));
    // An abandoned close still reaches the agent side's state through its
    // session: the agent side's group keeps it, and its stop awaits it.
    rt::TaskGroup* owner = nullptr;
    for (const auto& session : sessions)
        if (session->runtime != nullptr) {
            owner = &agents::task_group(*session->runtime);
            break;
        }
    const bool elapsed = !co_await rt::all_within(std::move(closes), rule.budget, clock, owner);
    if (elapsed) log::warn(close_log, "{}", rule.warning);
    if (elapsed || rule.kill_always)
        for (const auto& session : sessions) session->kill_group();
}

}  // namespace corvane::agents::session
