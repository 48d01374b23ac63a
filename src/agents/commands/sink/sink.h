#pragma once

// The session sink of the program: turns a live session's happenings into
// transcript lines, page events, records and platform reports, and answers
// the session's custody questions. One sink per start attempt, shared by
// the session and the tasks it starts; thread-safe, and it holds no lock of
// its own across a call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/engines/options/catalogs.h"
#include "agents/session/object/sink.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {
class Inputs;
}

namespace corvane::agents::commands {

// Sends one page event to every window; an error text when it could not.
using Emitter = std::function<std::expected<void, std::string>(const std::string& event,
                                                               const nlohmann::ordered_json& payload)>;
// A copy of a journal line's value with every known secret value hidden.
using Scrubber = std::function<nlohmann::ordered_json(const std::string& sid, const std::string& kind,
                                                      const nlohmann::ordered_json& value)>;

// The account identity key the start observed just before it spawned the
// adapter; empty until then.
class ObservedIdentity {
public:
    void set(std::optional<std::string> key) {
        std::lock_guard lock{mutex_};
        key_ = std::move(key);
    }
    [[nodiscard]] std::optional<std::string> get() const {
        std::lock_guard lock{mutex_};
        return key_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> key_;  // guarded by mutex_
};

// The neighbours the sink reports to. The start fills `revoke_grant` (the
// broker's revocation), `refresh_on_usage` (context refresh) and
// `recovery_give_up` (restart recovery) for each session. Every other entry
// stays empty in the program, and an empty one makes the sink call the owner
// itself: the supervisor's four (its own hooks and notes), `kick_heartbeat`
// (machine presence's kick), `resources_changed` (the resource runner),
// `share_result` (the result share), `reply` (the durable outbox),
// `queue_report` (the session-report queue), `failed_admission` (the inbox's
// failure notice) and `auth_required` (the token store's refusal); an empty
// `before_ack` makes it ask restart recovery's check, which start-up
// registers with the sink waits. Tests set one to watch or replace that
// call.
struct SinkNeighbours {
    std::function<void(const session::SessionSummary&)> supervisor_changed{};
    std::function<void()> kick_heartbeat{};
    std::function<void(const session::SessionSummary&)> resources_changed{};
    std::function<void(const std::string& sid)> revoke_grant{};
    std::function<void(const std::string& sid, const results::ResultKind&)> share_result{};
    std::function<void(const session::SessionSummary&)> queue_report{};
    std::function<void(const session::SessionSummary&)> refresh_on_usage{};
    std::function<void(const session::SessionSummary&)> supervisor_usage{};
    std::function<void(const std::string& sid, const session::ReplyFact&)> reply{};
    std::function<void(const std::string& sid, const session::TurnOrigin::Request&, const usage::AvailabilityBlock&,
                       std::optional<std::uint64_t> ownership_epoch)>
        failed_admission{};
    std::function<void(const session::AgentProvenance&, const session::RecoveredInput&)> recovery_give_up{};
    std::function<void(std::uint64_t agent, const std::string& detail)> note_refusal_detail{};
    std::function<void(std::uint64_t agent, const std::string& reason, const std::string& engine,
                       const std::string& profile)>
        note_refusal{};
    std::function<void(engines::EngineId, const std::string& profile)> auth_required{};
    // Restart recovery's check of a durable session's fresh turn before the
    // platform is asked: the failure when the input must not run again.
    std::function<std::optional<session::TurnAckFailure>(const session::AgentProvenance&, const session::TurnOrigin&)>
        before_ack{};
};

// What the prepared start gives a sink; fixed for the sink's life.
struct SinkSetup {
    options::CatalogSource catalog{};
    std::optional<context_refresh::Launch> refresh{};
    std::optional<usage::LaunchReason> launch_reason{};
    std::filesystem::path data_dir{};
    std::optional<session::AgentProvenance> agent_provenance{};
    std::optional<personal_jobs::LaneProof> personal_lane{};
    std::shared_ptr<ObservedIdentity> observed_identity = std::make_shared<ObservedIdentity>();
    bool allow_paid_usage = false;
    bool host_handoff = false;
    std::uint8_t recovery_version = 0;  // 1 for a session anchored to a platform agent

    // Seams. Empty: every window of the app, the known-secret scrubber.
    Emitter emit{};
    Scrubber scrub{};
    SinkNeighbours neighbours{};
    // The longest wait for the commit lock before a private line is shown.
    std::chrono::nanoseconds fence_wait = std::chrono::seconds{10};
};

class WebViewSink final : public session::SessionSink {
public:
    // `app` holds the registered agents state, sign-in state and runtime,
    // and outlives the sink.
    WebViewSink(framework::App& app, SinkSetup setup);
    ~WebViewSink() override;
    WebViewSink(const WebViewSink&) = delete;
    WebViewSink& operator=(const WebViewSink&) = delete;

    // Derived conditions.
    [[nodiscard]] bool is_durable() const;
    [[nodiscard]] bool is_private_to_owner() const;

    bool accepts_personal_attempt(const personal_jobs::Binding& attempt) override;
    std::optional<personal_jobs::LaneProof> personal_lane() override;
    boost::asio::awaitable<std::expected<std::optional<std::string>, session::TurnAckFailure>> owner_pre_dispatch(
        std::string sid, session::TurnOrigin origin) override;
    std::optional<std::string> owner_completion(const session::TurnOrigin& origin,
                                                const session::OwnerCompletion& completion) override;
    std::expected<void, std::string> dispatch_commit(const std::string& sid, const session::TurnOrigin& origin,
                                                     const session::DispatchFacts& facts,
                                                     session::CommitStep commit) override;
    void work_ended(const std::string& sid, const std::optional<std::string>& reason) override;
    boost::asio::awaitable<bool> clear_prompt(std::filesystem::path program) override;
    void prompt_blocked(const session::SessionSummary& summary, const std::string& text) override;
    void account_refused(const session::SessionSummary& summary) override;
    bool has_pending_reply(const std::string& sid) override;
    bool refresh_identity_valid(const session::SessionSummary& summary) override;
    bool work_enabled() override;
    bool turns_held() override;
    std::optional<session::DiskNotice> disk_notice() override;
    std::expected<bool, std::string> accept_input(const std::string& sid, const nlohmann::ordered_json& content,
                                                  const session::TurnOrigin& origin) override;
    std::expected<std::optional<session::InputReceipt>, session::ReceiptError> input_receipt(
        const std::string& sid, const session::TurnOrigin& origin, const session::DispatchFacts& facts) override;
    std::optional<std::string> cancel_unsent(const std::string& sid) override;
    std::optional<std::string> input_result(const session::SessionSummary& summary, const session::TurnOrigin& origin,
                                            const std::optional<session::ReplyFact>& result, bool final) override;
    std::uint8_t recovery_version() override;
    bool host_handoff() override;
    std::optional<usage::LaunchReason> launch_reason() override;
    void turn_given_up(const session::SessionSummary& summary, const session::TurnOrigin& origin,
                       const std::string& reason) override;
    void recovery_given_up(const session::RecoveredInput& input) override;
    boost::asio::awaitable<std::optional<usage::AvailabilityBlock>> admit(session::SessionSummary summary) override;
    boost::asio::awaitable<std::optional<usage::AvailabilityBlock>> capacity_failed(
        session::SessionSummary summary) override;
    boost::asio::awaitable<void> blocked(std::shared_ptr<session::Session> session,
                                         std::vector<session::QueuedInput> unsent,
                                         usage::AvailabilityBlock block) override;
    void update(const std::string& sid, const journal::JournalLine& line) override;
    void changed(const session::SessionSummary& summary) override;
    void observed_options(const session::SessionSummary& summary,
                          const options::OptionsObservation& observation) override;
    void usage(const session::SessionSummary& summary) override;
    void result(const session::SessionSummary& summary, const results::ResultKind& kind) override;
    void context_supplied(const session::SessionSummary& summary, const steering::ContextFact& fact) override;
    void steering_receipt(const session::SessionSummary& summary, const steering::Receipt& receipt) override;
    boost::asio::awaitable<std::expected<session::TurnAck, session::TurnAckFailure>> turn_ack(
        std::string sid, session::TurnOrigin origin, std::optional<std::uint64_t> turn) override;
    void reply(const session::SessionSummary& summary, const session::ReplyFact& reply) override;

    // The sink's inside, complete only in its own source files.
    struct Impl;

private:
    std::shared_ptr<Impl> impl_;  // shared with the sink's own emission jobs
};

}  // namespace corvane::agents::commands
