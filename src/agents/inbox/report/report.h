#pragma once

// Session reports to the platform. At most one report waits per session,
// put in order by the sign-in generation it was queued under and the
// summary's revision; one drain task per session posts it once the summary
// has been quiet for a moment, posts a session's final report again until
// the platform has it, and applies what the answer tells: stops, park
// clears, context stops and the report and heartbeat intervals.
//
// Threads: queue and post may be called from any thread or task. The
// queue's lock and the failing set's lock are held only for map work,
// never across a wait or a post, and never together.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/inbox/report/wake_gate.h"
#include "agents/session/records/session.h"
#include "auth/state.h"
#include "realtime/routing.h"
#include "rt/clock.h"
#include "rt/oneshot.h"

namespace corvane::framework {
class App;
}
namespace corvane::machine {
struct Owners;
}

namespace corvane::agents::report {

enum class ReportOutcome : std::uint8_t {
    delivered = 0,
    refused = 1,  // settled: not sent, and not sendable in this form
    unsent = 2,   // a passing failure; the one callers count as undelivered
};

// A live report waits until its summary has been quiet this long, but never
// longer than `longest_wait` after it was first queued.
inline constexpr std::chrono::seconds quiet_wait{1};
inline constexpr std::chrono::seconds longest_wait{3};
// How often a waiting drain looks again for a newer summary or a back-off.
inline constexpr std::chrono::milliseconds drain_recheck{100};
// The waits before a failed final report goes out again, by the failures
// before this one; the last one repeats.
inline constexpr std::array<std::chrono::seconds, 3> final_retry_waits{std::chrono::seconds{10},
                                                                      std::chrono::seconds{30},
                                                                      std::chrono::seconds{60}};
// The report interval at start and the least the platform may set.
inline constexpr std::uint64_t start_interval_secs = 60;
inline constexpr std::uint64_t least_interval_secs = 5;

using OutcomeSender = rt::OneshotSender<ReportOutcome>;

// The one report waiting to be posted for a session.
struct PendingReport {
    session::SessionSummary summary;
    auth::AuthContext context;          // the sign-in it was last queued under
    std::vector<OutcomeSender> waiters;  // in the order they queued
    std::chrono::steady_clock::time_point queued_at;
    std::chrono::steady_clock::time_point updated_at;
};

// Keyed by session id.
struct ReportQueue {
    std::set<std::string> draining;  // sessions with a drain task
    std::map<std::string, PendingReport> pending;
    // (sign-in generation, summary revision) of the newest report accepted.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> order;
    // The newest ended summary, kept until the platform has it.
    std::map<std::string, session::SessionSummary> terminal;
    std::set<std::string> delivered;  // the final report was accepted
    std::map<std::string, std::uint32_t> failures;  // of the final report since its last success
    // The last live body accepted, and the generation it was posted under.
    std::map<std::string, std::pair<std::uint64_t, nlohmann::ordered_json>> posted;

    // After each post of `sid`'s report: the wait before its final report
    // goes out again, when it failed in a way worth retrying.
    [[nodiscard]] std::optional<std::chrono::seconds> settled(const std::string& sid, bool failed, bool retry);
};

class ReportState {
public:
    // `clock` times the debounce and the retries; the computer's clock when
    // null. It outlives the state.
    explicit ReportState(rt::Clock* clock = nullptr)
        : own_clock_{clock == nullptr ? std::make_unique<rt::SystemClock>() : nullptr},
          clock_{clock != nullptr ? clock : own_clock_.get()} {}
    ReportState(const ReportState&) = delete;
    ReportState& operator=(const ReportState&) = delete;

    [[nodiscard]] rt::Clock& clock() const { return *clock_; }

    // The report interval the platform asked for, in whole seconds.
    [[nodiscard]] std::uint64_t interval_secs() const { return interval_secs_.load(); }
    void set_interval_secs(std::uint64_t secs) { interval_secs_.store(secs); }

    [[nodiscard]] WakeGate& wake_gate() { return wake_gate_; }

    // Whether the platform reads the stopped work of ended sessions, as the
    // last registration or beat reply said; off at start.
    [[nodiscard]] bool stopped_work_advertised() const { return stopped_work_advertised_.load(); }
    void set_stopped_work_advertised(bool on) { stopped_work_advertised_.store(on); }

    template <typename F>
    decltype(auto) with_queue(F&& action) {
        std::lock_guard lock{queue_mutex_};
        return action(queue_);
    }

    // A failed post of `sid`'s report: true when its reports were not
    // failing already, so the failure is logged once.
    bool note_failing(const std::string& sid) {
        std::lock_guard lock{failing_mutex_};
        return failing_.insert(sid).second;
    }
    // A delivered one: true when they were failing.
    bool note_recovered(const std::string& sid) {
        std::lock_guard lock{failing_mutex_};
        return failing_.erase(sid) != 0;
    }

private:
    std::unique_ptr<rt::SystemClock> own_clock_;
    rt::Clock* clock_;
    std::atomic<std::uint64_t> interval_secs_{start_interval_secs};
    std::atomic<bool> stopped_work_advertised_{false};
    WakeGate wake_gate_;
    std::mutex failing_mutex_;
    std::set<std::string> failing_;  // guarded by failing_mutex_
    std::mutex queue_mutex_;
    ReportQueue queue_;  // guarded by queue_mutex_
};

// Queues the session's report and answers nothing; `waiter`, when given,
// is kept with the pending report or told its outcome at once (refused:
// nobody signed in, another person's session, older than one queued;
// delivered: this final report was already delivered). Without the report
// state nothing is queued.
void queue(framework::App& app, session::SessionSummary summary, std::optional<OutcomeSender> waiter = std::nullopt);

// Queues the report and waits for its outcome; a report dropped unanswered
// is unsent. No time limit of its own: a caller that stops waiting leaves
// the report queued.
[[nodiscard]] boost::asio::awaitable<ReportOutcome> post(framework::App& app, session::SessionSummary summary);

// The body posted for `summary`.
[[nodiscard]] nlohmann::ordered_json payload_for(std::string_view machine_uid, const session::SessionSummary& summary,
                                                 bool include_stopped_work);
// `text` when it is usable as an identifier of at most `most_chars`
// characters: not empty, no white space, no control character, no "/" and
// no backslash.
[[nodiscard]] std::optional<std::string> exact_identity(std::string_view text, std::size_t most_chars);

// A stop of the platform's whose reason is "context".
struct ContextStop {
    std::string sid;
    std::uint64_t agent = 0;
    std::uint64_t ownership_epoch = 0;
    friend bool operator==(const ContextStop&, const ContextStop&) = default;
};

// What a good answer carries.
struct ReportReply {
    std::optional<std::uint64_t> heartbeat_interval{};
    std::vector<ContextStop> context_stops{};
    realtime::OwnedRows stops{};        // read by the supervisor's readers
    realtime::OwnedRows park_clears{};
    std::uint64_t report_interval = start_interval_secs;
    std::uint64_t socket = 0;  // the realtime contract; 0 without one
};

// Reads the answer's `data`; `readers` are the supervisor's readers of the
// `stop` array, the same the heartbeat and the realtime link use.
[[nodiscard]] ReportReply parse_reply(const nlohmann::ordered_json& body, const realtime::Readers& readers);

// What the drain applies to the machine after the answer.
struct AppliedReply {
    std::optional<std::uint64_t> heartbeat_interval{};  // none under a socket contract
    std::uint64_t report_interval = start_interval_secs;  // at least 5
    std::uint64_t socket = 0;
};

// Hands the stops to the supervisor's stop handling.
[[nodiscard]] AppliedReply apply_reply(framework::App& app, const ReportReply& reply);

// Hands machine presence the platform's stopped-work switch, which the
// report state keeps for the reports' payloads.
void connect(framework::App& app, machine::Owners& owners);

}  // namespace corvane::agents::report
