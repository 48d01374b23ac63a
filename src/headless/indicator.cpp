// The status writer: one task for the life of a headless process, a pass
// every few seconds and at every action, so the extension can tell a live
// writer from a stale file by the report's time alone.

#include "headless/indicator.h"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/runtime/live/session_list.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/accounts/profiles/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/supervisor/declaration.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/bus.h"
#include "flags/flags.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "rt/timeout.h"

namespace corvane::headless::indicator {

namespace {

namespace asio = boost::asio;

constexpr std::string_view indicator_log = "corvane::headless";

std::uint64_t whole_seconds(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Reads what the menu shows and writes both files. Blocking: the fence,
// the state locks and the writes.
std::expected<void, std::string> status_pass(framework::App& app, const std::filesystem::path& folder) {
    auto& agents = app.state<agents::AgentsState>();
    auto* auth = app.try_state<auth::AuthState>();
    std::optional<auth::AuthContext> context;
    if (auth != nullptr)
        if (auto current = auth->context()) context = std::move(*current);
    std::optional<machine::MachineStatus> status;
    if (const auto* machine = app.try_state<machine::MachineState>()) status = machine::machine_status(*machine);

    const auto roster = agents::supervisor::indicator_roster(app);
    std::vector<agents::profiles::BindingKey> owned;
    owned.reserve(roster.size());
    for (const auto& row : roster) owned.push_back(row.key);
    auto& sessions = app.state<agents::SessionsState>();
    const auto live = live_summaries(sessions);
    auto summaries =
        sessions.index.with([&](const agents::journal::Index& index) { return menu_history(index, live, owned); });
    std::erase_if(summaries, [&](const auto& summary) { return !agents::visible_under(summary, context); });
    auto rows = rows_of(roster, summaries, app.state<Names>());

    std::optional<std::string> presence;
    if (status && context) presence = status->presence;
    const auto generation = context ? std::optional{context->generation} : std::nullopt;
    const auto object = report(whole_seconds(agents.clock().wall_now()), presence, generation, std::move(rows));
    if (!context) return write_report(folder, object);
    return auth->with_context(*context, [&] { return write_report(folder, object); });
}

asio::awaitable<void> write_status(framework::App& app, std::filesystem::path folder) {
    auto& runtime = app.state<rt::Runtime>();
    auto& agents = app.state<agents::AgentsState>();
    auto& changed = app.state<Changed>();
    bool failing = false;
    while (!agents.stopping.load()) {
        const auto written = co_await rt::blocking(runtime, [&app, &folder] { return status_pass(app, folder); });
        // One warning per run of failures.
        if (!written && !failing) log::warn(indicator_log, "headless: desktop status could not be updated");
        failing = !written;
        static_cast<void>(co_await rt::timeout(agents.clock(), pass_interval, changed.notify.notified()));
    }
    co_await rt::blocking(runtime, [&folder] {
        std::error_code ignored;
        std::filesystem::remove(folder / status_file, ignored);
        std::filesystem::remove(folder / legacy_status_file, ignored);
    });
    {
        const std::lock_guard lock{changed.mutex};
        changed.ended = true;
    }
    changed.ended_cv.notify_all();
}

}  // namespace

void init(framework::App& app) {
    if (!flags().headless) return;
    app.manage<Names>();
    app.manage<Changed>();
    auto& changed = app.state<Changed>();
    const auto folder = bus::runtime_dir() / "my-corvane";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error) {
        log::warn(indicator_log, "headless: desktop status could not be initialized");
        const std::lock_guard lock{changed.mutex};
        changed.ended = true;  // no writer to wait for at quit
        return;
    }
    rt::tasks_of<headless::Flags>(app.state<rt::Runtime>()).spawn("headless: status writer", write_status(app, folder));
}

void note_name(framework::App& app, const agents::profiles::BindingKey& key, std::string_view name) {
    if (auto* names = app.try_state<Names>()) names->note(key, name);
}

void wake(framework::App& app) {
    if (auto* changed = app.try_state<Changed>()) changed->notify.notify_one();
}

void finish(framework::App& app, std::chrono::milliseconds limit) {
    auto* changed = app.try_state<Changed>();
    if (changed == nullptr) return;
    changed->notify.notify_one();
    std::unique_lock lock{changed->mutex};
    changed->ended_cv.wait_for(lock, limit, [changed] { return changed->ended; });
}

}  // namespace corvane::headless::indicator
