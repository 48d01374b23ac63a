#pragma once

// The inputs of one private-lane session, tied to the receipts of their
// jobs: which attempt of a job the session holds (never two of one job),
// the sign-in under which the platform confirmed its ACK, the dispatch
// intent stored before the engine gets the prompt, and the final result
// stored before it is posted. The session's sink hands its hooks here.
//
// Locking: the table's mutex is held only for a lookup or an insert, never
// together with the receipt store's lock; a caller may hold the session's
// state lock and the commit fence around them.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/personal_jobs/records/records.h"
#include "agents/session/object/port.h"
#include "agents/session/object/sink.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view durable_only = "This private lane accepts only durable ReDezidid jobs.";
inline constexpr std::string_view no_captured_attempt = "This input has no captured private attempt.";
inline constexpr std::string_view no_confirmed_ack = "The private attempt has no confirmed ACK.";
inline constexpr std::string_view older_attempt = "This session already owns an older attempt of this job.";
inline constexpr std::string_view lane_full = "Start a fresh private lane to accept more jobs.";
inline constexpr std::string_view input_attempt_changed = "The private input attempt changed.";
inline constexpr std::string_view cancelled_unsent = "Cancelled before engine submission.";

// The live session `sid` (starting, running or waiting), if any.
[[nodiscard]] std::shared_ptr<session::Session> live_session(framework::App& app, const std::string& sid);

class Inputs {
public:
    // The attempt a session holds for a job, and the sign-in that
    // confirmed its ACK once that is recorded.
    struct Entry {
        Binding binding;
        std::optional<auth::AuthContext> confirmed;
    };
    static constexpr std::size_t max_jobs = 1024;

    // `limit`: the jobs one session may hold.
    explicit Inputs(std::size_t limit = max_jobs) : limit_{limit} {}

    // False for another attempt of a held job, and for a new job once the
    // table is full: the pass then starts a fresh session.
    [[nodiscard]] bool accepts_attempt(const Binding& binding) const;
    // True: queue the input. False: its attempt was already dispatched or
    // ended; drop it.
    [[nodiscard]] std::expected<bool, std::string> accept(framework::App& app, const LaneProof& proof,
                                                          const std::string& sid, const session::TurnOrigin& origin);
    [[nodiscard]] std::expected<Entry, std::string> captured(const session::TurnOrigin& origin) const;
    // The fenced part of the ACK: records the acknowledged prompt in the
    // receipt, then the confirming sign-in in the input's entry; gives the
    // prompt back. The caller holds the fence of `confirmed`. The store's
    // record stays when the entry refuses.
    [[nodiscard]] std::expected<std::string, std::string> ack(framework::App& app, const Scope& scope,
                                                              const Binding& binding, const std::string& policy,
                                                              std::string prompt, const session::TurnOrigin& origin,
                                                              const auth::AuthContext& confirmed);
    // Runs the session's commit step inside the fence of the sign-in that
    // confirmed the ACK (a wait of up to 10 s: off the workers).
    [[nodiscard]] std::expected<void, std::string> commit(framework::App& app, const session::TurnOrigin& origin,
                                                          const session::CommitStep& step) const;
    // Dispatched stores the dispatch intent and starts the claim renewal;
    // cancelled gives an unsent attempt its cancelled result.
    [[nodiscard]] std::expected<void, std::string> receipt(framework::App& app, const LaneProof& proof,
                                                           const session::TurnOrigin& origin,
                                                           session::DispatchFacts::Outcome outcome) const;
    // Stores the turn's final result and asks for the poll that posts it.
    [[nodiscard]] std::optional<std::string> complete(framework::App& app, const LaneProof& proof,
                                                      const session::TurnOrigin& origin,
                                                      const session::SessionSummary& summary,
                                                      const session::OwnerCompletion& completion) const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // by job id; guarded by mutex_; only grows
};

}  // namespace corvane::agents::personal_jobs
