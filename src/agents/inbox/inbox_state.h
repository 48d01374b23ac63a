#pragma once

// The inbox's state: the reply outbox, the summaries waiting to be
// reported, the poll's gate and marker, and the failure notes of the
// desktop calls. Start-up registers it beside the agents state. Lock
// order: lost_summaries before outbox.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/inbox/failing.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/inbox/poll_gate.h"
#include "agents/session/records/session.h"
#include "rt/locked.h"
#include "rt/mutex.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::inbox {

// A summary the sign-out close holds for the next inbox flush, tagged with
// the sign-in that ended: a flush posts only those of its own sign-in, so
// one person's session reports never go out under the next person's.
struct SignInTag {
    std::string api_base;
    std::optional<std::uint64_t> user_id;
    friend bool operator==(const SignInTag&, const SignInTag&) = default;
};
struct HeldSummary {
    SignInTag sign_in;
    session::SessionSummary summary;
};

struct InboxState {
    // What start-up loaded: the outbox file and the lost sessions' summaries;
    // the program's data folder and the clock of the posts' times.
    InboxState(outbox::Outbox loaded, std::vector<session::SessionSummary> lost, std::filesystem::path data_dir,
               rt::Clock& clock)
        : lost_summaries{std::move(lost)}, outbox{std::move(loaded)}, data_dir_{std::move(data_dir)}, clock_{&clock} {}
    InboxState(const InboxState&) = delete;
    InboxState& operator=(const InboxState&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }

    rt::Locked<std::vector<session::SessionSummary>> lost_summaries;
    // Stop paths: the final summaries of a sign-out's sessions.
    rt::Locked<std::vector<HeldSummary>> signed_out_summaries;
    rt::Locked<outbox::Outbox> outbox;
    rt::AsyncMutex inbox_poll_lock;
    rt::AsyncMutex flush_lock;
    PollGate poll_gate;
    // The inbox marker of the last good beat.
    std::atomic<std::uint64_t> last_inbox_marker{0};
    // Desktop calls whose last outcome failed, logged once per run.
    FailingSet failing_calls;
    // Result shares ("kind:sid") whose last post failed.
    FailingSet failing_shares;

private:
    std::filesystem::path data_dir_;
    rt::Clock* clock_;
};

}  // namespace corvane::agents::inbox
