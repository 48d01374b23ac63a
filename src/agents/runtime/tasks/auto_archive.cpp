#include "agents/runtime/tasks/auto_archive.h"

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"

namespace corvane::agents {

namespace {

constexpr std::string_view archive_log = "corvane::agents";

std::uint64_t whole_secs(std::chrono::system_clock::time_point at) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

void auto_archive_pass(framework::App& app) {
    auto& state = app.state<SessionsState>();
    // Never `sessions` and `index` at once.
    const auto live = state.sessions.with([](const std::map<std::string, std::shared_ptr<session::Session>>& map) {
        std::set<std::string> sids;
        for (const auto& [sid, session] : map) sids.insert(sid);
        return sids;
    });
    const auto now = whole_secs(state.clock().wall_now());
    const auto path = state.index_path();
    struct Outcome {
        std::size_t archived = 0;
        std::expected<void, std::string> saved{};
    };
    // A failed save keeps the entries archived in memory; the next good save
    // of the index writes them.
    const auto outcome = state.index.with([&](journal::Index& index) {
        const auto newly = index.auto_archive(now, static_cast<std::uint64_t>(auto_archive_age.count()), live);
        Outcome out{.archived = newly.size()};
        if (!newly.empty()) out.saved = index.save(path);
        return out;
    });
    if (!outcome.saved) log::warn(archive_log, "agents: index save failed: {}", outcome.saved.error());
    const auto archived = outcome.archived;
    log::info(archive_log, "agents: auto-archived {} session(s) older than 7 days", archived);
    if (archived != 0) emit_sessions(app);
}

}  // namespace corvane::agents
