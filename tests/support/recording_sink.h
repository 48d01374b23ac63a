#pragma once

// The session sink for tests: records every call in order, answers from a
// script, and fails the running test when the session breaks the sink's
// lock rules: an operation other than the eleven plain questions called with
// a session lock held, or a call back into the session from under its lock
// (a scripted hook that does so is reported instead of deadlocking).
// Thread-safe.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/session/object/object.h"
#include "agents/session/object/sink.h"

namespace corvane::support {

class RecordingSink final : public agents::session::SessionSink {
public:
    using SessionSummary = agents::session::SessionSummary;
    using TurnOrigin = agents::session::TurnOrigin;

    struct Call {
        std::string op;
        std::string sid;  // the sid given, or the summary's; empty for the others
        // Made on a runtime worker, where nothing may write a file.
        bool on_worker = false;
    };

    // What the sink answers. Queued answers are used up front first; an
    // empty queue gives the default (no block, acknowledged, cleared).
    struct Script {
        bool accepts_personal_attempt = true;
        std::optional<agents::personal_jobs::LaneProof> personal_lane;
        std::deque<std::expected<std::optional<std::string>, agents::session::TurnAckFailure>> owner_pre_dispatch;
        std::optional<std::string> owner_completion;
        // Used up before `owner_completion` answers.
        std::deque<std::optional<std::string>> owner_completions;
        std::optional<std::string> dispatch_refusal;  // refused without running the step
        std::deque<bool> clear_prompt;
        bool has_pending_reply = false;
        bool refresh_identity_valid = true;
        bool work_enabled = true;
        bool turns_held = false;
        std::optional<agents::session::DiskNotice> disk_notice;
        std::deque<std::expected<bool, std::string>> accept_input;
        std::expected<std::optional<agents::session::InputReceipt>, agents::session::ReceiptError> input_receipt{
            std::nullopt};
        // Used up before `input_receipt` answers.
        std::deque<std::expected<std::optional<agents::session::InputReceipt>, agents::session::ReceiptError>>
            input_receipts;
        std::optional<std::string> cancel_unsent;
        std::deque<std::optional<std::string>> input_result;
        std::uint8_t recovery_version = 0;
        bool host_handoff = false;
        std::optional<agents::usage::LaunchReason> launch_reason;
        std::deque<std::optional<agents::usage::AvailabilityBlock>> admit;
        std::deque<std::optional<agents::usage::AvailabilityBlock>> capacity_failed;
        std::deque<std::expected<agents::session::TurnAck, agents::session::TurnAckFailure>> turn_ack;
        // Runs inside each of the plain questions asked under the lock.
        std::function<void()> on_locked_question;
        // Runs when admission is asked, before it answers; no session lock
        // is held, so it may act on the session (a cancel during the wait).
        std::function<void()> on_admit;
    };

    RecordingSink();
    ~RecordingSink() override;

    // The session whose locks the sink checks.
    void watch(const std::shared_ptr<agents::session::Session>& session);
    // Changes the script under the sink's lock.
    void script(const std::function<void(Script&)>& edit);

    [[nodiscard]] std::vector<Call> calls() const;
    [[nodiscard]] std::vector<std::string> ops() const;
    [[nodiscard]] std::vector<agents::journal::JournalLine> lines() const;
    [[nodiscard]] std::vector<SessionSummary> changes() const;
    [[nodiscard]] std::vector<std::optional<std::string>> work_ends() const;
    [[nodiscard]] std::vector<std::vector<agents::session::QueuedInput>> blocked_inputs() const;
    // The input receipts asked for, with their words, in call order.
    struct Receipt {
        TurnOrigin origin;
        std::string word;
        friend bool operator==(const Receipt&, const Receipt&) = default;
    };
    [[nodiscard]] std::vector<Receipt> receipts() const;
    [[nodiscard]] std::vector<agents::session::ReplyFact> replies() const;
    [[nodiscard]] std::vector<std::pair<TurnOrigin, std::string>> given_up() const;
    [[nodiscard]] std::vector<agents::session::OwnerCompletion> owner_completions() const;
    // The results asked to be saved, the repository results shared and the
    // context receipts queued, in call order.
    [[nodiscard]] std::vector<std::pair<TurnOrigin, std::optional<agents::session::ReplyFact>>> input_results() const;
    [[nodiscard]] std::vector<agents::results::ResultKind> results() const;
    [[nodiscard]] std::vector<agents::steering::ContextFact> context_facts() const;
    [[nodiscard]] std::vector<agents::steering::Receipt> steering_receipts() const;
    // The acknowledged turn each turn acknowledgement asked about (none for
    // a fresh turn), in call order.
    [[nodiscard]] std::vector<std::optional<std::uint64_t>> turn_ack_turns() const;
    void clear();

    bool accepts_personal_attempt(const agents::personal_jobs::Binding& attempt) override;
    std::optional<agents::personal_jobs::LaneProof> personal_lane() override;
    boost::asio::awaitable<std::expected<std::optional<std::string>, agents::session::TurnAckFailure>>
    owner_pre_dispatch(std::string sid, TurnOrigin origin) override;
    std::optional<std::string> owner_completion(const TurnOrigin& origin,
                                                const agents::session::OwnerCompletion& completion) override;
    std::expected<void, std::string> dispatch_commit(const std::string& sid, const TurnOrigin& origin,
                                                     const agents::session::DispatchFacts& facts,
                                                     agents::session::CommitStep commit) override;
    void work_ended(const std::string& sid, const std::optional<std::string>& reason) override;
    boost::asio::awaitable<bool> clear_prompt(std::filesystem::path program) override;
    void prompt_blocked(const SessionSummary& summary, const std::string& text) override;
    void account_refused(const SessionSummary& summary) override;
    bool has_pending_reply(const std::string& sid) override;
    bool refresh_identity_valid(const SessionSummary& summary) override;
    bool work_enabled() override;
    bool turns_held() override;
    std::optional<agents::session::DiskNotice> disk_notice() override;
    std::expected<bool, std::string> accept_input(const std::string& sid, const nlohmann::ordered_json& content,
                                                  const TurnOrigin& origin) override;
    std::expected<std::optional<agents::session::InputReceipt>, agents::session::ReceiptError> input_receipt(
        const std::string& sid, const TurnOrigin& origin, const agents::session::DispatchFacts& facts) override;
    std::optional<std::string> cancel_unsent(const std::string& sid) override;
    std::optional<std::string> input_result(const SessionSummary& summary, const TurnOrigin& origin,
                                            const std::optional<agents::session::ReplyFact>& result,
                                            bool final) override;
    std::uint8_t recovery_version() override;
    bool host_handoff() override;
    std::optional<agents::usage::LaunchReason> launch_reason() override;
    void turn_given_up(const SessionSummary& summary, const TurnOrigin& origin, const std::string& reason) override;
    void recovery_given_up(const agents::session::RecoveredInput& input) override;
    boost::asio::awaitable<std::optional<agents::usage::AvailabilityBlock>> admit(SessionSummary summary) override;
    boost::asio::awaitable<std::optional<agents::usage::AvailabilityBlock>> capacity_failed(
        SessionSummary summary) override;
    boost::asio::awaitable<void> blocked(std::shared_ptr<agents::session::Session> session,
                                         std::vector<agents::session::QueuedInput> unsent,
                                         agents::usage::AvailabilityBlock block) override;
    void update(const std::string& sid, const agents::journal::JournalLine& line) override;
    void changed(const SessionSummary& summary) override;
    void observed_options(const SessionSummary& summary,
                          const agents::options::OptionsObservation& observation) override;
    void usage(const SessionSummary& summary) override;
    void result(const SessionSummary& summary, const agents::results::ResultKind& kind) override;
    void context_supplied(const SessionSummary& summary, const agents::steering::ContextFact& fact) override;
    void steering_receipt(const SessionSummary& summary, const agents::steering::Receipt& receipt) override;
    boost::asio::awaitable<std::expected<agents::session::TurnAck, agents::session::TurnAckFailure>> turn_ack(
        std::string sid, TurnOrigin origin, std::optional<std::uint64_t> turn) override;
    void reply(const SessionSummary& summary, const agents::session::ReplyFact& reply) override;

private:
    // Records the call; `locked_ok` marks the plain questions.
    void note(std::string op, std::string sid, bool locked_ok);
    // Runs the scripted hook of a plain question.
    void locked_question();

    mutable std::mutex mutex_;
    Script script_;                                            // guarded by mutex_
    std::weak_ptr<agents::session::Session> session_;          // guarded by mutex_
    std::vector<Call> calls_;                                  // guarded by mutex_
    std::vector<agents::journal::JournalLine> lines_;          // guarded by mutex_
    std::vector<SessionSummary> changes_;                      // guarded by mutex_
    std::vector<std::optional<std::string>> work_ends_;        // guarded by mutex_
    std::vector<std::vector<agents::session::QueuedInput>> blocked_;  // guarded by mutex_
    std::vector<Receipt> receipts_;                                    // guarded by mutex_
    std::vector<agents::session::ReplyFact> replies_;                  // guarded by mutex_
    std::vector<std::pair<TurnOrigin, std::string>> given_up_;         // guarded by mutex_
    std::vector<agents::session::OwnerCompletion> owner_completions_;  // guarded by mutex_
    std::vector<std::pair<TurnOrigin, std::optional<agents::session::ReplyFact>>> input_results_;  // guarded by mutex_
    std::vector<agents::results::ResultKind> results_;         // guarded by mutex_
    std::vector<agents::steering::ContextFact> context_facts_;  // guarded by mutex_
    std::vector<agents::steering::Receipt> steering_receipts_;  // guarded by mutex_
    std::vector<std::optional<std::uint64_t>> turn_ack_turns_;  // guarded by mutex_
};

// A session with the recording sink, built from `setup` (a sid and a
// working folder are filled in when empty); the sink watches it.
struct TestSession {
    std::shared_ptr<agents::session::Session> session;
    std::shared_ptr<RecordingSink> sink;
};
[[nodiscard]] TestSession make_session(agents::session::SessionSetup setup = {});

// A live session standing for `summary`: the fixed members and the
// changing ones it shows, the sink answering its recovery version and
// hand-off flag. For tests of the session's readers.
[[nodiscard]] std::shared_ptr<agents::session::Session> live_session(const agents::session::SessionSummary& summary);
// Sets what `summary` shows of the changing members (state, title, model,
// effort, detail, seq, usage, config options and the like).
void show(agents::session::Session& session, const agents::session::SessionSummary& summary);
void set_busy(agents::session::Session& session, bool busy);

}  // namespace corvane::support
