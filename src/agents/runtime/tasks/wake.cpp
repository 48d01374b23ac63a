#include "agents/runtime/tasks/wake.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/inbox/report/report.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/spawn.h"
#include "rt/timeout.h"

namespace corvane::agents {

namespace {

constexpr std::string_view wake_log = "corvane::agents";
constexpr std::string_view session_log_target = "corvane::agents::session";

// The outcomes of one report's posts; shared with the post tasks, which may
// outlive a report that stopped waiting.
class Tally {
public:
    explicit Tally(std::uint64_t expected) : expected_{expected} {}

    void settle(report::ReportOutcome outcome) {
        {
            std::lock_guard lock{mutex_};
            ++settled_;
            if (outcome == report::ReportOutcome::unsent)
                ++counts_.failed;
            else
                ++counts_.delivered;
        }
        all_settled_.notify_one();
    }
    [[nodiscard]] boost::asio::awaitable<ReportResult> settled() {
        for (;;) {
            {
                std::lock_guard lock{mutex_};
                if (settled_ == expected_) co_return counts_;
            }
            co_await all_settled_.notified();
        }
    }

private:
    const std::uint64_t expected_;
    std::mutex mutex_;
    std::uint64_t settled_ = 0;  // guarded by mutex_
    ReportResult counts_;        // guarded by mutex_
    rt::Notify all_settled_;
};

// A post whose task ends without an answer (the runtime stopping) counts
// as unsent, like an outcome slot dropped unanswered.
class Settlement {
public:
    explicit Settlement(std::shared_ptr<Tally> tally) : tally_{std::move(tally)} {}
    Settlement(const Settlement&) = delete;
    Settlement& operator=(const Settlement&) = delete;
    ~Settlement() {
        if (tally_) tally_->settle(report::ReportOutcome::unsent);
    }
    void settle(report::ReportOutcome outcome) { std::exchange(tally_, nullptr)->settle(outcome); }

private:
    std::shared_ptr<Tally> tally_;
};

boost::asio::awaitable<void> post_counted(framework::App& app, session::SessionSummary summary,
                                          std::shared_ptr<Tally> tally) {
    Settlement settlement{std::move(tally)};
    settlement.settle(co_await report::post(app, std::move(summary)));
}

}  // namespace

boost::asio::awaitable<ReportResult> report_live_sessions(framework::App& app, std::chrono::nanoseconds limit) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    std::vector<std::shared_ptr<session::Session>> found;
    sessions.sessions.with([&](const std::map<std::string, std::shared_ptr<session::Session>>& live) {
        for (const auto& [sid, session] : live) found.push_back(session);
        for (auto& successor : refresh.successors()) found.push_back(std::move(successor));
    });
    // A session in both maps keeps the successor's summary.
    std::map<std::string, session::SessionSummary> summaries;
    for (const auto& session : found) {
        auto summary = session->summary();
        auto sid = summary.sid;
        summaries.insert_or_assign(std::move(sid), std::move(summary));
    }
    std::erase_if(summaries, [](const auto& item) { return session::is_final(item.second.state); });
    if (summaries.empty()) co_return ReportResult{};

    const auto count = static_cast<std::uint64_t>(summaries.size());
    auto tally = std::make_shared<Tally>(count);
    auto& runtime = app.state<rt::Runtime>();
    for (auto& [sid, summary] : summaries)
        agents::task_group(runtime).spawn("agents: live-session report", post_counted(app, std::move(summary), tally));
    auto settled = co_await rt::timeout(sessions.clock(), limit, tally->settled());
    if (!settled) co_return ReportResult{.delivered = 0, .failed = count};
    co_return *settled;
}

boost::asio::awaitable<ReportResult> wake_burst(framework::App& app) {
    auto& gate = app.state<report::ReportState>().wake_gate();
    auto& clock = app.state<SessionsState>().clock();
    WakeGate::Report report = [&app] { return report_live_sessions(app, wake_report_limit); };
    co_return co_await gate.burst(clock, std::move(report));
}

void note_wake(framework::App& app, std::chrono::nanoseconds elapsed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    log::warn(wake_log, "agents: clock advanced {}s across a tick (system slept?) — re-reporting live sessions", secs);
    context_refresh::cancel(app);
    auto& state = app.state<SessionsState>();
    const auto sids = state.sessions.with([](const std::map<std::string, std::shared_ptr<session::Session>>& live) {
        std::vector<std::string> out;
        for (const auto& [sid, session] : live) out.push_back(sid);
        return out;
    });
    for (const auto& sid : sids)
        log::debug(session_log_target, "agents: {} clock advanced {}s; preserving the active turn and awake watchdog",
                   sid, secs);
}

}  // namespace corvane::agents
