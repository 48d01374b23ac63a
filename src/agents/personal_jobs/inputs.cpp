/*
 * Takes a lane session's inputs through accept, ack, commit, receipt and complete, with a table in
 * memory beside the stored receipts. The table says which attempt of a job this session holds and
 * which sign-in confirmed it; the stored receipt says how far that attempt got. The order matters:
 * the later steps find nothing until accept has made the entry, and commit refuses until ack has
 * put a sign-in into it. Store steps run outside the table's mutex, so the two locks never nest
 * here.
 */
#include "agents/personal_jobs/inputs.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/inbox/poll_gate.h"
#include "agents/personal_jobs/calls.h"
#include "agents/personal_jobs/renew.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/personal_jobs/records/store.h"
#include "agents/personal_jobs/replies.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::personal_jobs {

namespace {

// The input id of an owner input is the job id. Any other origin gives null, which the callers
// answer with durable_only.
const std::string* job_of(const session::TurnOrigin& origin) {
    const auto* input = origin.owner_input();
    return input == nullptr ? nullptr : &input->input;
}

}  // namespace

std::shared_ptr<session::Session> live_session(framework::App& app, const std::string& sid) {
    for (auto& session : sessions(app))
        if (session->sid == sid && session::is_live(session->state())) return session;
    return nullptr;
}

// The whole binding is compared, so the same job with another attempt or revision is refused. With
// a limit of 2 and jobs a and b held, b's own binding still passes while a new job c does not. The
// answer can be outdated once the lock is released, so accept checks again.
bool Inputs::accepts_attempt(const Binding& binding) const {
    std::lock_guard lock{mutex_};
    const auto found = entries_.find(binding.job);
    if (found == entries_.end()) return entries_.size() < limit_;
    return found->second.binding == binding;
}

std::expected<bool, std::string> Inputs::accept(framework::App& app, const LaneProof& proof, const std::string& sid,
                                                const session::TurnOrigin& origin) {
    const auto* job = job_of(origin);
    if (job == nullptr) return std::unexpected(std::string{durable_only});
    auto receipt = with_store(app, proof.scope, [&](Store& store) { return store.input(proof, sid, *job); });
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // An attempt with a dispatch intent may already have reached the engine, so queueing it again
    // could run the prompt twice.
    if (receipt->dispatch_intent || receipt->final_result) return false;
    std::lock_guard lock{mutex_};
    // Accepting the same attempt again keeps its entry as it is, a confirmed sign-in included. The
    // limit below therefore counts new jobs only.
    if (const auto found = entries_.find(*job); found != entries_.end()) {
        if (found->second.binding != receipt->binding) return std::unexpected(std::string{older_attempt});
        return true;
    }
    if (entries_.size() >= limit_) return std::unexpected(std::string{lane_full});
    entries_.emplace(*job, Entry{.binding = receipt->binding, .confirmed = std::nullopt});
    return true;
}

// Gives a copy, so the callers can do their slow store and fence work without the mutex. A sign-in
// recorded after the copy was taken does not show in it.
std::expected<Inputs::Entry, std::string> Inputs::captured(const session::TurnOrigin& origin) const {
    const auto* job = job_of(origin);
    if (job == nullptr) return std::unexpected(std::string{durable_only});
    std::lock_guard lock{mutex_};
    const auto found = entries_.find(*job);
    if (found == entries_.end()) return std::unexpected(std::string{no_captured_attempt});
    return found->second;
}

std::expected<std::string, std::string> Inputs::ack(framework::App& app, const Scope& scope, const Binding& binding,
                                                    const std::string& policy, std::string prompt,
                                                    const session::TurnOrigin& origin,
                                                    const auth::AuthContext& confirmed) {
    auto stored =
        with_store(app, scope, [&](Store& store) { return store.acknowledge(binding, policy, prompt); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    const auto* job = job_of(origin);
    if (job == nullptr) return std::unexpected(std::string{durable_only});
    std::lock_guard lock{mutex_};
    const auto found = entries_.find(*job);
    // The table is looked up again after the store step, and the sign-in is recorded only for the
    // attempt that was acknowledged, never for another one of the same job.
    if (found == entries_.end() || found->second.binding != binding)
        return std::unexpected(std::string{input_attempt_changed});
    found->second.confirmed = confirmed;
    return prompt;
}

std::expected<void, std::string> Inputs::commit(framework::App& app, const session::TurnOrigin& origin,
                                                const session::CommitStep& step) const {
    auto entry = captured(origin);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!entry->confirmed) return std::unexpected(std::string{no_confirmed_ack});
    // The fence gets the sign-in kept by ack, not the one current now, so the commit stays tied to
    // the account that confirmed the attempt.
    return fence(app, *entry->confirmed, [&] { return step(); });
}

std::expected<void, std::string> Inputs::receipt(framework::App& app, const LaneProof& proof,
                                                 const session::TurnOrigin& origin,
                                                 session::DispatchFacts::Outcome outcome) const {
    auto entry = captured(origin);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const auto& binding = entry->binding;
    // Reading the receipt and changing it happen in one store step, so no other step under the
    // store lock can come between the check and the write.
    auto step = with_store(app, proof.scope, [&](Store& store) -> std::expected<void, std::string> {
        auto stored = store.receipt(binding);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (outcome == session::DispatchFacts::Outcome::cancelled) {
            // Once an intent or a result is stored, "cancelled before submission" would no longer
            // be true, so a late cancel changes nothing and still succeeds.
            if (stored->dispatch_intent || stored->final_result) return {};
            const Final cancelled{.state = FinalState::cancelled, .text = std::string{cancelled_unsent},
                                  .usage = Json{{"state", "unknown"}}};
            return store.finish(binding, cancelled);
        }
        if (outcome == session::DispatchFacts::Outcome::dispatched)
            return store.dispatch(binding, stored->prompt, proof.policy);
        return {};
    });
    if (!step) return step;
    // Renewal starts only after the intent is stored; a failed store step has returned above.
    if (outcome == session::DispatchFacts::Outcome::dispatched)
        agents::task_group(app.state<rt::Runtime>())
            .spawn("agents: private claim renewal", renew_task(app, proof.scope, binding));
    return {};
}

// Here an empty optional means success and a text is the error, unlike the expected results of the
// other steps.
std::optional<std::string> Inputs::complete(framework::App& app, const LaneProof& proof,
                                            const session::TurnOrigin& origin, const session::SessionSummary& summary,
                                            const session::OwnerCompletion& completion) const {
    auto entry = captured(origin);
    if (!entry) return std::move(entry.error());
    const auto& binding = entry->binding;
    const auto result = final_of(completion, summary.engine, binding.job);
    auto stored = with_store(app, proof.scope, [&](Store& store) -> std::expected<void, std::string> {
        auto receipt = store.receipt(binding);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        // Given up before submission: the cancelled result stands.
        if (!receipt->dispatch_intent && receipt->final_result && receipt->final_result->state == FinalState::cancelled)
            return {};
        return store.finish(binding, result);
    });
    if (!stored) return std::move(stored.error());
    // The poll comes after the store step because the pass posts what it finds in the receipts.
    inbox::request_poll(app);
    return std::nullopt;
}

}  // namespace corvane::agents::personal_jobs
