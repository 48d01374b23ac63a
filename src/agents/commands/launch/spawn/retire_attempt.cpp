/*
 * Winds up a start that failed. retire_failed_attempt notes the refusal, settles which summary to
 * report and passes it to retire_attempt, which awaits the revocation and then the report. The two
 * results come back as separate flags, so an unconfirmed revocation does not hold back the report,
 * and the flags then decide which failure the caller gets.
 */
#include "agents/commands/launch/spawn/retire_attempt.h"

#include <utility>

#include "agents/commands/launch/spawn/start_services.h"
#include "agents/runtime/state/records.h"
#include "agents/inbox/report/report.h"

namespace corvane::agents::commands {

using model_selection::FailureKind;
using model_selection::StartFailure;

boost::asio::awaitable<RetireOutcome> retire_attempt(framework::App& app, StartServices& services, std::string sid,
                                                     std::optional<session::AgentProvenance> provenance,
                                                     session::SessionSummary summary) {
    RetireOutcome outcome;
    outcome.revoked = co_await services.grants->revoke_reserved(std::move(sid), std::move(provenance));
    const auto reported = co_await report::post(app, std::move(summary));
    outcome.reported = reported == report::ReportOutcome::delivered;
    co_return outcome;
}

boost::asio::awaitable<StartFailure> retire_failed_attempt(framework::App& app, StartServices& services,
                                                           FailedAttempt attempt, StartFailure failure) {
    if (attempt.agent && services.notes != nullptr) {
        services.notes->note_refusal(*attempt.agent, supervisor::Reason::unknown,
                                     std::pair{attempt.entry.engine, attempt.entry.profile.value_or("default")});
        services.notes->note_refusal_detail(*attempt.agent, failure.text());
    }
    session::SessionSummary summary;
    // A failure with its own summary is reported as it stands. Otherwise one is built from a copy
    // of the entry, since attempt.entry is a const reference to a record owned elsewhere.
    if (const auto* own = failure.summary()) {
        summary = *own;
    } else {
        auto entry = attempt.entry;
        entry.state = session::State::failed;
        entry.detail = failure.text();
        summary = summary_from_entry(entry);
    }
    const auto outcome =
        co_await retire_attempt(app, services, attempt.entry.sid, std::move(attempt.provenance), std::move(summary));
    // With both flags false only the revocation text is returned.
    if (!outcome.revoked) co_return StartFailure{FailureKind::plain, std::string{revoke_unconfirmed_text}};
    if (!outcome.reported) co_return StartFailure{FailureKind::plain, std::string{report_undelivered_text}};
    co_return failure;
}

}  // namespace corvane::agents::commands
