// One energy check's task: the claim, the shared read of the account and
// the answer's posting.

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/commands/launch/checks/start_checks.h"
#include "agents/capacity/energy/check.h"
#include "agents/capacity/state.h"
#include "agents/engines/state.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/timeout.h"

namespace corvane::agents::energy {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::energy";
constexpr std::chrono::seconds queued_max_age{180};
// The gate's pacing of a check without "accepts_from" is bypassed; with
// one, the check is the routine kind the gate paces.
constexpr std::uint8_t unpaced = 3;
constexpr std::uint8_t paced = 0;

// What a check knows of itself while it reads.
struct Check {
    auth::AuthContext context;
    Claim claim;
    std::uint64_t revision = 0;
    Source source;  // the source result of the first check
};

std::int64_t wall_now(rt::Clock& clock) { return usage::now_secs(clock.wall_now()); }

// The source once more: the stored failure, or a new check's failure.
asio::awaitable<std::optional<Answer>> recheck(framework::App& app, const Check& check) {
    // An answer from here means stop: the callers return it in place of whatever they have read.
    // None means the source still holds.
    if (!check.source) co_return check.source.error();
    auto again = co_await local_source(app, check.context, check.claim, check.revision, *check.source);
    if (!again) co_return std::move(again.error());
    co_return std::nullopt;
}

// The first value of the watch that `wanted` accepts, current or later;
// none once the watch is gone without one.
template <typename T, typename Wanted>
asio::awaitable<std::optional<T>> first_wanted(rt::WatchReceiver<T> watch, Wanted wanted) {
    // Looks at the current value before waiting. A value set before this call brings no further
    // change, so waiting alone could last until the caller's timeout.
    if (auto now = watch.current(); wanted(now)) co_return now;
    while (auto value = co_await watch.changed())
        if (wanted(*value)) co_return std::move(*value);
    co_return std::nullopt;
}

// The account's last usage-probe record as the runtime keeps it.
std::optional<std::pair<usage::Probed, std::int64_t>> probe_record(capacity::CapacityState& state,
                                                                    const std::string& engine,
                                                                    const std::string& account) {
    // The lock covers just the copying of the record; the limits are picked out of the copy
    // afterwards.
    auto record = state.probes.with([&](const auto& probes) -> std::optional<std::pair<Json, std::int64_t>> {
        const auto found = probes.find(capacity::AccountKey{engine, account});
        if (found == probes.end()) return std::nullopt;
        return found->second;
    });
    if (!record) return std::nullopt;
    usage::Probed probed;
    // A record without an object under "limits" still counts and gives a result with no limits,
    // which differs from having no record.
    if (const auto limits = record->first.find("limits"); limits != record->first.end() && limits->is_object())
        for (const auto& [name, entry] : limits->items()) probed.limits.emplace_back(name, entry);
    return std::pair{std::move(probed), record->second};
}

std::optional<std::string> label_of(profiles::ProfilesState& accounts, const Claim& claim) {
    return accounts.profiles.with(
        [&](const profiles::Profiles& registry) { return registry.label(claim.engine, claim.profile); });
}

// This check performs the read of the account.
asio::awaitable<Answer> read_account(framework::App& app, const Check& check) {
    auto& clock = app.state<SessionsState>().clock();
    const auto& claim = check.claim;
    const auto engine = engines::parse_engine(claim.engine);
    if (!engine || !engines::spec(*engine).usage_probe) co_return refusal(Outcome::unsupported, Reason::unavailable);
    // The row is copied out of the list, because it is used again after the awaits below, when the
    // lock is long released.
    auto row = app.state<engines::EnginesState>().engines.with([&](const std::vector<engines::EngineReadiness>& rows)
                                      -> std::optional<engines::EngineReadiness> {
        for (const auto& r : rows)
            if (r.id == *engine) return r;
        return std::nullopt;
    });
    if (!row) co_return refusal(Outcome::needs_setup, Reason::account_missing);
    // Being signed out keeps its own reason; every other readiness problem is reported as a
    // missing account.
    if (const auto reason = commands::readiness_reason(*row, claim.profile))
        co_return refusal(Outcome::needs_setup,
                          *reason == supervisor::Reason::signed_out ? Reason::signed_out : Reason::account_missing);
    auto changed = co_await recheck(app, check);
    if (changed) co_return std::move(*changed);

    auto receiver = queue_capacity(app, *engine, claim.profile, true, queued_max_age,
                                   claim.accepts_from ? paced : unpaced);
    // Nothing was queued. Without "accepts_from", or when the gate says the account is due, pacing
    // does not explain that, so the account is reported missing. Otherwise pacing held the read
    // back and the last stored probe may answer instead.
    if (!receiver) {
        if (!claim.accepts_from ||
            app.state<gate::Gate>().due(gate::Cell::usage(*engine, claim.profile), gate::Force::no))
            co_return refusal(Outcome::needs_setup, Reason::account_missing);
        const auto label = label_of(app.state<profiles::ProfilesState>(), claim);
        const auto record = probe_record(app.state<capacity::CapacityState>(), claim.engine, claim.profile);
        // The stored probe serves if it was taken at or after "accepts_from": with 1000, a record
        // from 1000 answers, while one from 999 ends as cooldown.
        if (record && record->second >= *claim.accepts_from)
            co_return answer_from(record->first, *row, claim.profile, label, record->second);
        co_return refusal(Outcome::cooldown, Reason::busy);
    }

    const auto& budgets = budgets_of(app);
    // A check that ended unbegun leaves its outcome to the result below.
    const auto started =
        co_await rt::timeout(clock, budgets.start, first_wanted(receiver->started, [](bool begun) { return begun; }));
    if (!started) co_return refusal(Outcome::failed, Reason::busy);
    changed = co_await recheck(app, check);
    if (changed) co_return std::move(*changed);
    auto result = co_await rt::timeout(clock, budgets.result, capacity::wait(std::move(*receiver)));
    // Checked before the result is examined, so a source that changed during the read decides the
    // answer even after a timeout or a failed probe.
    changed = co_await recheck(app, check);
    if (changed) co_return std::move(*changed);
    if (!result) co_return refusal(Outcome::failed, Reason::timed_out);
    // Three layers: the outer one is empty on a timeout, the middle one when the check ended
    // without a result, and the inner one holds either the probe's data or its error text.
    if (!*result || !**result) {
        const std::string error = *result ? (*result)->error() : std::string{"the capacity check ended"};
        log::warn(log_target, "Energy probe failed locally: {}", error);
        co_return refusal(Outcome::failed, Reason::probe_failed);
    }
    const auto label = label_of(app.state<profiles::ProfilesState>(), claim);
    co_return answer_from(***result, *row, claim.profile, label, wall_now(clock));
}

// One read per account at a time; later checks of the account join it.
asio::awaitable<Answer> shared_probe(framework::App& app, const Check& check) {
    auto& clock = app.state<SessionsState>().clock();
    const auto& budgets = budgets_of(app);
    // The generation is part of the key, so checks under another generation do not join this read.
    AccountKey key{check.context.generation, check.claim.engine, check.claim.profile};
    std::optional<rt::Watch<std::optional<Answer>>> writer;
    std::optional<rt::WatchReceiver<std::optional<Answer>>> joined;
    bool cooling = false;
    const auto now = wall_now(clock);
    // Joining, cooling down or reading is decided in one locked step. Otherwise two checks could
    // both find the account free and both start a read.
    ledger(app).with([&](auto&, auto& accounts) {
        auto found = accounts.find(key);
        // An expired entry is treated as absent and overwritten below, even if its read never
        // recorded an end.
        if (found != accounts.end() && found->second.expires_at <= now) found = accounts.end();
        if (found != accounts.end() && !found->second.finished_at) {
            joined = found->second.answers;
            return;
        }
        // If the cooldown were 60 and the last read finished at 1000, a check without
        // "accepts_from" would be refused at 1059 and would read at 1060. A check with
        // "accepts_from" skips this test.
        if (found != accounts.end() && !check.claim.accepts_from &&
            now - *found->second.finished_at < budgets.cooldown.count()) {
            cooling = true;
            return;
        }
        // The writer stays in this coroutine and the ledger keeps a receiver. If the read throws,
        // the writer goes with the coroutine, and the joined checks wake without an answer.
        writer.emplace(std::nullopt);
        accounts.insert_or_assign(key, AccountState{.answers = writer->subscribe(), .expires_at = check.claim.deadline});
    });
    if (cooling) co_return refusal(Outcome::cooldown, Reason::busy);

    if (joined) {
        const auto has_answer = [](const std::optional<Answer>& answer) { return answer.has_value(); };
        auto waited = co_await rt::timeout(clock, budgets.shared, first_wanted(std::move(*joined), has_answer));
        // The outer layer is empty on a timeout, the next when the reading check went away without
        // sending. Past both lies the optional that the watch carries, which has_answer has found
        // filled.
        Answer answer = !waited    ? refusal(Outcome::failed, Reason::timed_out)
                        : !*waited ? refusal(Outcome::failed, Reason::unavailable)
                                   : std::move(***waited);
        // The answer was read for another check's claim, so this check's own source has to be
        // confirmed before it is used.
        auto changed = co_await recheck(app, check);
        if (changed) co_return std::move(*changed);
        co_return answer;
    }

    // A read that throws still finishes, or its account would count as
    // being read until the entry expires.
    const auto finish = [&] {
        const auto finished = wall_now(clock);
        ledger(app).with([&](auto&, auto& accounts) {
            if (const auto found = accounts.find(key); found != accounts.end()) found->second.finished_at = finished;
        });
    };
    std::optional<Answer> answer;
    try {
        answer = co_await read_account(app, check);
    } catch (...) {
        finish();
        throw;
    }
    // Sent before the entry is marked finished: a check arriving between the two still joins and
    // finds the answer as the current value. In the other order it would cool down or start a
    // second read.
    writer->send(answer);
    finish();
    co_return std::move(*answer);
}

// The reusable prior answer, else the read; the source checked around it.
asio::awaitable<Answer> guarded_read(framework::App& app, const Check& check, std::optional<Answer> prior) {
    // Also ends the check when the first source lookup failed, so a prior answer is reused only
    // while the source holds.
    auto changed = co_await recheck(app, check);
    if (changed) co_return std::move(*changed);
    std::optional<Answer> answer = std::move(prior);
    if (!answer && !check.source) answer = check.source.error();
    if (!answer) answer = co_await shared_probe(app, check);
    changed = co_await recheck(app, check);
    if (changed) co_return std::move(*changed);
    co_return std::move(*answer);
}

bool same_question(const Claim& a, const Claim& b) {
    // The deadline, "accepts_from" and the start time are not compared. A retry whose claim
    // differs just in those can post the earlier answer without another read.
    return a.request == b.request && a.source == b.source && a.sid == b.sid && a.engine == b.engine &&
           a.profile == b.profile;
}

}  // namespace

// Claims the request, reads the account and posts the answer, without retrying a step. Returning
// none makes settle leave the entry unsettled, so a later dispatch starts over. A result with
// accepted false does the same but keeps the claim and answer for that next run.
asio::awaitable<std::optional<RunResult>> run(framework::App& app, auth::AuthContext context, std::uint64_t agent,
                                              std::string request, RequestState prior) {
    const auto* machine = app.try_state<machine::MachineState>();
    if (machine == nullptr) co_return std::nullopt;
    const Json claim_body{{"agent", agent}, {"request", request}, {"machine_uid", machine->machine_uid()}};
    auto data = co_await post(claim_body, app, context, "claim");
    if (!data) co_return std::nullopt;
    auto claim = read_claim(*data);
    if (!claim) co_return std::nullopt;
    // The claim must repeat the agent and request that were asked for and name the signed-in user
    // as its owner; otherwise nothing is read or posted.
    if (claim->agent != agent || claim->request != request || !context.user_id || claim->owner != *context.user_id)
        co_return std::nullopt;

    auto& state = app.state<SessionsState>();
    // A retry keeps the start time found by the earlier run, so a later change in the session's
    // summary does not alter it. Without one it is looked up by sid, and without a summary it
    // stays as claimed.
    if (prior.claim && prior.claim->started)
        claim->started = prior.claim->started;
    else if (claim->sid)
        if (auto summary = operation_summary(state, *claim->sid)) claim->started = summary->started;

    std::optional<Account> earlier;
    if (prior.profile) earlier = *prior.profile;
    // The revision is the one recorded when dispatch first made the entry, not the current one,
    // and retries carry it on.
    Check check{.context = context, .claim = *claim, .revision = prior.revision, .source = Source{}};
    check.source = co_await local_source(app, context, check.claim, prior.revision, earlier);
    std::optional<Answer> reusable;
    if (prior.claim && prior.answer && same_question(*prior.claim, check.claim)) reusable = prior.answer;

    auto answer = co_await guarded_read(app, check, std::move(reusable));
    // The read can take long, so the sign-in is confirmed again; nothing is posted for a context
    // that is no longer current.
    const bool signed_in = co_await current(app, context);
    if (!signed_in) co_return std::nullopt;
    // A last check right before posting. A failed source needs none, since its error already is
    // the answer.
    if (check.source) {
        auto changed = co_await recheck(app, check);
        if (changed) answer = std::move(*changed);
    }

    auto reply = co_await post(complete_body(claim_body, answer), app, context, "complete");
    // Stays false unless the reply holds a real boolean true: a failed post or "accepted": 1
    // leaves the entry unsettled, and the stored answer can be posted again.
    bool accepted = false;
    if (reply && reply->is_object())
        if (const auto found = reply->find("accepted"); found != reply->end() && found->is_boolean())
            accepted = found->get<bool>();

    // The presence is kicked just for an accepted answer that carries a reading, and only if
    // source and sign-in still hold after the post.
    if (accepted && answer.reading && check.source) {
        const auto changed = co_await recheck(app, check);
        const bool still_current = co_await current(app, context);
        if (!changed && still_current) machine::kick(app);
    }
    std::optional<Account> account;
    if (check.source) account = *check.source;
    co_return RunResult{.claim = std::move(check.claim), .answer = std::move(answer), .profile = std::move(account),
                        .accepted = accepted};
}

}  // namespace corvane::agents::energy
