#pragma once

// The one way a live session talks to the rest of the program: every
// journal line, summary change, admission question, input receipt, turn
// acknowledgement, result, reply and usage report leaves it as a call here.
//
// Locking: the session asks eleven plain questions while it holds its state
// lock (`has_pending_reply`, `work_enabled`, `turns_held`, `disk_notice`,
// `accept_input`, `input_receipt`, `cancel_unsent`, `recovery_version`,
// `host_handoff`, `launch_reason`, `personal_lane`). An implementation
// answers them from its own state and must never call back into the session
// from them; a lock it takes there always comes after the session's. Every
// other operation is called with no session lock held and may act on the
// session (`blocked` closes it, `capacity_failed` may switch its model).
//
// Sync operations return at once and move slow work to background tasks.
// Async operations are awaited by the calling session task with no lock
// held; dropping that task drops the wait. Implementations are shared by
// the session and their own tasks and must be thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/session/records/session.h"
#include "agents/session/object/port.h"
#include "rt/off_worker.h"

namespace corvane::agents::session {

class Session;

// Performs the send of a turn; its result is the dispatch's own.
using CommitStep = std::function<std::expected<void, std::string>()>;

// The operations stay in this order: the port's table is laid out so.
class SessionSink {
public:
    virtual ~SessionSink() = default;

    // Always true for a session without a private lane.
    [[nodiscard]] virtual bool accepts_personal_attempt(const personal_jobs::Binding& attempt) = 0;
    [[nodiscard]] virtual std::optional<personal_jobs::LaneProof> personal_lane() = 0;
    // The platform's acknowledgement of a private input before it is sent:
    // an optional prompt text, or the refusal (nothing is sent then).
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<std::string>, TurnAckFailure>>
    owner_pre_dispatch(std::string sid, TurnOrigin origin) = 0;
    // None: saved, or nothing to save. An error text keeps the result
    // unsaved and holds the queue.
    [[nodiscard]] virtual std::optional<std::string> owner_completion(const TurnOrigin& origin,
                                                                      const OwnerCompletion& completion) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> dispatch_commit(const std::string& sid,
                                                                          const TurnOrigin& origin,
                                                                          const DispatchFacts& facts,
                                                                          CommitStep commit) = 0;
    // Once, when the session's state becomes final; does not wait.
    virtual void work_ended(const std::string& sid, const std::optional<std::string>& reason) = 0;
    // Whether every program file of the engine installation holding
    // `program` is cleared.
    [[nodiscard]] virtual boost::asio::awaitable<bool> clear_prompt(std::filesystem::path program) = 0;
    virtual void prompt_blocked(const SessionSummary& summary, const std::string& text) = 0;
    virtual void account_refused(const SessionSummary& summary) = 0;
    [[nodiscard]] virtual bool has_pending_reply(const std::string& sid) = 0;
    [[nodiscard]] virtual bool refresh_identity_valid(const SessionSummary& summary) = 0;
    [[nodiscard]] virtual bool work_enabled() = 0;
    [[nodiscard]] virtual bool turns_held() = 0;
    [[nodiscard]] virtual std::optional<DiskNotice> disk_notice() = 0;
    // True: a new input, queue it. False: already held, return without
    // queuing. An error text goes back to the caller unchanged.
    [[nodiscard]] virtual std::expected<bool, std::string> accept_input(const std::string& sid,
                                                                       const nlohmann::ordered_json& content,
                                                                       const TurnOrigin& origin) = 0;
    [[nodiscard]] virtual std::expected<std::optional<InputReceipt>, ReceiptError> input_receipt(
        const std::string& sid, const TurnOrigin& origin, const DispatchFacts& facts) = 0;
    [[nodiscard]] virtual std::optional<std::string> cancel_unsent(const std::string& sid) = 0;
    [[nodiscard]] virtual std::optional<std::string> input_result(const SessionSummary& summary,
                                                                  const TurnOrigin& origin,
                                                                  const std::optional<ReplyFact>& result,
                                                                  bool final) = 0;
    [[nodiscard]] virtual std::uint8_t recovery_version() = 0;
    [[nodiscard]] virtual bool host_handoff() = 0;
    [[nodiscard]] virtual std::optional<usage::LaunchReason> launch_reason() = 0;
    virtual void turn_given_up(const SessionSummary& summary, const TurnOrigin& origin, const std::string& reason) = 0;
    virtual void recovery_given_up(const RecoveredInput& input) = 0;
    // No block: the next turn may run.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<usage::AvailabilityBlock>> admit(
        SessionSummary summary) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<usage::AvailabilityBlock>> capacity_failed(
        SessionSummary summary) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<void> blocked(std::shared_ptr<Session> session,
                                                               std::vector<QueuedInput> unsent,
                                                               usage::AvailabilityBlock block) = 0;
    virtual void update(const std::string& sid, const journal::JournalLine& line) = 0;
    virtual void changed(const SessionSummary& summary) = 0;
    virtual void observed_options(const SessionSummary& summary, const options::OptionsObservation& observation) = 0;
    virtual void usage(const SessionSummary& summary) = 0;
    virtual void result(const SessionSummary& summary, const results::ResultKind& kind) = 0;
    virtual void context_supplied(const SessionSummary& summary, const steering::ContextFact& fact) = 0;
    virtual void steering_receipt(const SessionSummary& summary, const steering::Receipt& receipt) = 0;
    // `turn` is absent for a fresh turn.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<TurnAck, TurnAckFailure>> turn_ack(
        std::string sid, TurnOrigin origin, std::optional<std::uint64_t> turn) = 0;
    virtual void reply(const SessionSummary& summary, const ReplyFact& reply) = 0;
};

// Whether the sink keeps the session's inputs on disk (a private lane's
// receipts, the durable input queue): its commit and its result hooks then
// write files, so the session calls them on the blocking pool.
[[nodiscard]] inline bool keeps_inputs_on_disk(SessionSink& sink) {
    return sink.personal_lane() || sink.recovery_version() != 0;
}

// Runs `save`, a step that calls the sink's commit or result hooks. Where
// the sink keeps inputs on disk they write files: on the blocking pool then
// when the caller runs on a runtime worker (on any other thread, where
// blocking is allowed, at once). Elsewhere at once, without the task
// suspending, so nothing else of the session runs in between.
template <typename F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F>> run_sink_save(SessionSink& sink, F save) {
    if (keeps_inputs_on_disk(sink)) co_return co_await rt::off_worker(std::move(save));
    co_return save();
}

}  // namespace corvane::agents::session
