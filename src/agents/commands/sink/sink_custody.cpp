// Where a session's inputs are held (a private lane's bindings, the durable
// input queue, or nowhere), the session's custody questions, and the
// waiting operations.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/commands/session/frame.h"
#include "agents/personal_jobs/lane_cancel.h"
#include "agents/commands/sink/sink_impl.h"
#include "agents/commands/sink/sink_waits.h"
#include "agents/personal_jobs/calls.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/inbox/call/desktop_api.h"
#include "agents/inbox/inbox_state.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/identity/identity.h"
#include "agents/engines/state.h"
#include "agents/inbox/turn.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "agents/recovery/journal/transcript.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "rt/blocking_call.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view custody_log = "corvane::agents::commands";
constexpr std::string_view not_flushed = "The completed conversation could not be flushed.";
constexpr std::string_view evidence_missing = "The final conversation evidence was not saved.";
constexpr std::string_view session_changed = "The private session changed.";
constexpr std::string_view attempt_spent = "This private attempt already ended or was dispatched.";
constexpr std::string_view claim_not_live = "The private claim is no longer live.";
constexpr std::string_view ack_unconfirmed = "The private ACK could not be confirmed; it will be retried.";
constexpr std::string_view ack_mismatch = "The private ACK did not confirm the original attempt and policy.";
constexpr std::string_view prompt_invalid = "The authoritative private prompt is invalid.";
// Compared with std::string::size(), so it counts bytes and not characters. A prompt of 32768
// bytes passes and one of 32769 is refused; text outside ASCII reaches the limit with fewer
// characters.
constexpr std::size_t prompt_limit = 32'768;
constexpr std::chrono::seconds ack_limit{15};

// Set by start-up with the other waits: restart recovery sits above the
// sink. A durable turn must never go ahead unchecked.
const SinkWaits::BeforeAck& recovery_check(framework::App& app) {
    const auto* waits = app.try_state<SinkWaits>();
    // log::fatal has to end the program here, because the return below dereferences waits and
    // hands out a reference to the check.
    if (waits == nullptr || !waits->before_ack)
        log::fatal(custody_log, "agents: start-up set no recovery check for durable turns");
    return waits->before_ack;
}

// The platform must not hear that a turn ended without a reply unless the
// transcript on disk holds the session's latest line.
std::optional<std::string> check_transcript(const std::filesystem::path& data_dir,
                                            const session::SessionSummary& summary) {
    // A session whose id is no plain name has no transcript on disk.
    if (!journal::is_plain_sid(summary.sid)) return std::string{not_flushed};
    const auto path = journal::journal_path(data_dir, summary.sid);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A transcript that cannot be opened counts as not flushed, so a missing file holds the turn's
    // end back just as a failed fsync does.
    if (fd < 0) return std::string{not_flushed};
    rt::note_blocking("fsync");
    // A read-only descriptor is enough: on Linux fsync writes out the file's pending data
    // whichever descriptor wrote it. The result is kept so that the descriptor is closed before
    // either return.
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed) return std::string{not_flushed};
    // Starting one before the wanted line avoids replaying the whole transcript: for seq 7 the
    // replay starts from 6 and the loop looks for 7. The test for 0 keeps the unsigned subtraction
    // from wrapping to a huge number.
    const auto from = summary.seq == 0 ? 0 : summary.seq - 1;
    for (const auto& line : journal::replay_file(path, from))
        if (line.seq == summary.seq) return std::nullopt;
    return std::string{evidence_missing};
}

std::vector<Json> blocks_of(const Json& content) {
    // Content that is not an array yields no blocks, and the store then receives an empty list
    // instead of an error.
    if (!content.is_array()) return {};
    return {content.begin(), content.end()};
}

// Every access of this file to the durable input queue goes through with_store of the one
// RefreshState. The action's own result is passed back, so callers see the store's error
// unchanged.
template <typename F>
auto with_queue(WebViewSink::Impl& impl, F&& action) {
    return impl.app.state<context_refresh::RefreshState>().with_store(std::forward<F>(action));
}

// A cancellation does not wait for the recovery tick's paced retry of a
// queue that a failed write froze: kept in memory only, it would be lost if
// the program stopped first, and a restart would run the cancelled input.
void heal_for_cancellation(refresh_store::Store& store) {
    if (store.freeze()) static_cast<void>(store.recover());
}

// The session's work ends unless a context refresh still carries it; its
// processes are stopped, sparing the adapters of live sessions, and the
// session records what was stopped.
void end_work(const WebViewSink::Impl& impl, const std::string& sid, const std::optional<std::string>& reason) {
    auto& refresh = impl.app.state<context_refresh::RefreshState>();
    // An operation that is still open and names the session as source or target counts as a
    // refresh in progress. The answer is taken before the work is ended because end() needs it.
    const bool refreshing = refresh.with_store([&](const refresh_store::Store& store) {
        return std::ranges::any_of(store.data().operations, [&](const refresh_store::Operation& operation) {
            return !operation.is_closed() && (operation.source_sid == sid || operation.target_sid == sid);
        });
    });
    const auto ended = marked::works().end(sid, reason, refreshing);
    // An empty answer means there is nothing to stop, so no process is touched and no summary goes
    // out.
    if (!ended) return;
    const auto stopped =
        marked::stop_works_counted({{ended->work, ended->folder}}, live_adapters(impl.app), marked::Background::on);
    using Map = std::map<std::string, std::shared_ptr<session::Session>>;
    // The shared pointer is copied out of the map, so the session stays alive for the calls below
    // even if it leaves the map meanwhile, and those calls run outside the map's access.
    const auto live = impl.sessions().sessions.with([&](const Map& map) {
        const auto found = map.find(sid);
        return found == map.end() ? nullptr : found->second;
    });
    // Pages and reports hear of the stop only if the session is still listed and says that its
    // record took the count.
    if (live == nullptr || !live->note_stopped_work(stopped)) return;
    const auto summary = live->summary();
    emit_sessions(impl.app, summary);
    // The same hook-or-queue choice as in changed(), repeated here because the stopped work is
    // noted after the session's final change may have gone out.
    if (const auto& queue_report = impl.setup.neighbours.queue_report)
        queue_report(summary);
    else
        report::queue(impl.app, summary);
}

// Sets only the message and leaves the other fields at their defaults, unlike
// TurnAckFailure::refusal, which is used for a claim that is gone for good.
session::TurnAckFailure retry_later(std::string_view message) {
    return session::TurnAckFailure{.message = std::string{message}};
}

bool blank(const std::string& text) {
    // The parameter is an unsigned char because isspace is undefined for negative values, which
    // plain char gives for bytes above 127. An empty text is blank too, since all_of holds for an
    // empty range.
    return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// The reply must name the attempt and its policy, in a state that runs.
std::expected<std::string, session::TurnAckFailure> confirmed_prompt(const Json& reply,
                                                                     const personal_jobs::Binding& binding,
                                                                     const std::string& policy) {
    // Gives a pointer into the reply, or null if the reply is no object, the key is missing or the
    // value is no string. This makes get_ref below valid after a null check, and the pointer must
    // not outlive the reply.
    const auto field = [&](std::string_view key) -> const Json* {
        if (!reply.is_object()) return nullptr;
        const auto found = reply.find(key);
        return found == reply.end() || !found->is_string() ? nullptr : &*found;
    };
    const auto* state = field("state");
    const auto* named = field("policy");
    // The binding, state and policy are settled before the prompt is looked at, so a reply for
    // another attempt fails as a mismatch whatever text it carries. The null tests stand before
    // the get_ref calls and rely on short-circuiting.
    if (!personal_jobs::matches_reply(reply, binding) || state == nullptr ||
        (state->get_ref<const std::string&>() != "running" && state->get_ref<const std::string&>() != "waiting_owner") ||
        named == nullptr || named->get_ref<const std::string&>() != policy)
        return std::unexpected(retry_later(ack_mismatch));
    const auto* prompt = field("prompt");
    if (prompt == nullptr || prompt->get_ref<const std::string&>().size() > prompt_limit ||
        blank(prompt->get_ref<const std::string&>()))
        return std::unexpected(retry_later(prompt_invalid));
    return prompt->get<std::string>();
}

}  // namespace

std::expected<bool, std::string> WebViewSink::accept_input(const std::string& sid, const Json& content,
                                                           const session::TurnOrigin& origin) {
    auto& impl = *impl_;
    // The lane is asked first, so a private session's input goes to its bindings and does not
    // reach the durable queue. A session that is neither answers true without storing anything.
    if (impl.setup.personal_lane) return impl.inputs.accept(impl.app, *impl.setup.personal_lane, sid, origin);
    if (!impl.durable()) return true;
    return with_queue(impl, [&](refresh_store::Store& store) {
        return store.accept(sid, *impl.setup.agent_provenance, blocks_of(content), origin);
    });
}

std::expected<std::optional<session::InputReceipt>, session::ReceiptError> WebViewSink::input_receipt(
    const std::string& sid, const session::TurnOrigin& origin, const session::DispatchFacts& facts) {
    auto& impl = *impl_;
    if (impl.setup.personal_lane) {
        auto saved = impl.inputs.receipt(impl.app, *impl.setup.personal_lane, origin, facts.outcome);
        if (!saved) return std::unexpected(session::ReceiptError{.sentence = std::move(saved.error())});
        // Success carries no receipt value in any of the three cases; callers learn only that the
        // outcome was saved or needed no saving.
        return std::nullopt;
    }
    if (!impl.durable()) return std::nullopt;
    auto saved = with_queue(impl, [&](refresh_store::Store& store) {
        // Only a cancelled outcome tries to thaw the queue at once. Other outcomes leave a frozen
        // queue to the recovery tick. The thaw must come before the receipt so that the receipt
        // can reach the disk.
        if (facts.outcome == session::DispatchFacts::Outcome::cancelled) heal_for_cancellation(store);
        const auto word = session::dispatch_outcome_words.to_word(facts.outcome);
        return store.receipt(*impl.setup.agent_provenance, origin, word, sid);
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return std::nullopt;
}

std::optional<std::string> WebViewSink::input_result(const session::SessionSummary& summary,
                                                     const session::TurnOrigin& origin,
                                                     const std::optional<session::ReplyFact>& result, bool final) {
    auto& impl = *impl_;
    if (impl.setup.personal_lane || !impl.durable()) return std::nullopt;
    // The fsync and replay run only for a final end without a reply. Interim results and real
    // replies skip that cost. The check comes before the store call, so a refusal leaves the queue
    // entry as it was.
    if (!result && final)
        if (auto refused = check_transcript(impl.setup.data_dir, summary)) return refused;
    auto saved = with_queue(impl, [&](refresh_store::Store& store) {
        return store.result(*impl.setup.agent_provenance, summary.sid, origin, result, final);
    });
    if (!saved) return std::move(saved.error());
    return std::nullopt;
}

std::optional<std::string> WebViewSink::cancel_unsent(const std::string& sid) {
    auto& impl = *impl_;
    if (!impl.durable()) return std::nullopt;
    // Thawing and cancelling happen in one store access, so no other queue operation that goes
    // through with_store comes between them.
    auto cancelled = with_queue(impl, [&](refresh_store::Store& store) {
        heal_for_cancellation(store);
        return store.cancel_owned(*impl.setup.agent_provenance, refresh_store::Sids{sid});
    });
    if (!cancelled) return std::move(cancelled.error());
    return std::nullopt;
}

std::expected<void, std::string> WebViewSink::dispatch_commit(const std::string& sid, const session::TurnOrigin& origin,
                                                              const session::DispatchFacts& facts,
                                                              session::CommitStep commit) {
    static_cast<void>(sid);
    static_cast<void>(facts);
    // For a private lane the commit step is handed to the bindings, which decide whether it runs;
    // elsewhere it runs directly and its result is the answer.
    if (impl_->setup.personal_lane) return impl_->inputs.commit(impl_->app, origin, commit);
    return commit();
}

std::optional<std::string> WebViewSink::owner_completion(const session::TurnOrigin& origin,
                                                         const session::OwnerCompletion& completion) {
    auto& impl = *impl_;
    if (!impl.setup.personal_lane) return std::nullopt;
    // The origin must lead to a captured attempt, since the binding supplies the session id for
    // the lookup below. Without one the completion is refused with that error and nothing is
    // recorded.
    auto entry = impl.inputs.captured(origin);
    if (!entry) return std::move(entry.error());
    // The session reports its usage under its engine's name.
    auto summary = operation_summary(impl.sessions(), entry->binding.sid).value_or(session::SessionSummary{});
    // A session that is no longer listed is passed on as a default summary, so its completion is
    // still recorded, without an engine name.
    return impl.inputs.complete(impl.app, *impl.setup.personal_lane, origin, summary, completion);
}

bool WebViewSink::accepts_personal_attempt(const personal_jobs::Binding& binding) {
    // The binding question concerns private lanes alone; a sink without a lane has nothing to
    // compare and accepts.
    if (!impl_->setup.personal_lane) return true;
    return impl_->inputs.accepts_attempt(binding);
}

bool WebViewSink::has_pending_reply(const std::string& sid) {
    // Any one unanswered entry of this session is enough. An unanswered "context" item with the
    // session's sid gives true; the same item once answered, or with another sid, is passed over.
    return impl_->app.state<inbox::InboxState>().outbox.with([&](const outbox::Outbox& box) {
        for (const auto& entry : box.entries) {
            const auto& item = entry.item;
            // The platform has an answered entry's reply.
            if (entry.answered || !item.is_object()) continue;
            const auto kind = item.value("kind", std::string{});
            // Failure notices do not hold a session back.
            if (kind != "reply" && kind != "context" && kind != "steering") continue;
            const auto owner = item.find("sid");
            if (owner != item.end() && owner->is_string() && owner->get<std::string>() == sid) return true;
        }
        return false;
    });
}

bool WebViewSink::refresh_identity_valid(const session::SessionSummary& summary) {
    const auto engine = engines::parse_engine(summary.engine);
    if (!engine) return false;
    const auto& engine_state = impl_->app.state<engines::EnginesState>();
    return engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
        // The search ends at the matching engine row and, inside it, the matching profile. If
        // either is missing the identity cannot be confirmed, and the answer is false.
        for (const auto& row : rows) {
            if (row.id != *engine) continue;
            for (const auto& account : row.profiles) {
                if (account.id != summary.profile) continue;
                if (account.signed_in.state != engines::SignedIn::State::yes) return false;
                // Compares the account signed in now with the key observed when the session
                // started. After a switch from one account to another the keys differ, and a
                // refresh must not go on under the new one.
                const auto seen = account.account ? identity::observation_key(*account.account) : std::nullopt;
                return impl_->setup.observed_identity->get() == seen;
            }
            return false;
        }
        return false;
    });
}

// ---- the waiting operations

boost::asio::awaitable<std::optional<usage::AvailabilityBlock>> WebViewSink::admit(session::SessionSummary summary) {
    auto* waits = impl_->app.try_state<SinkWaits>();
    // Without a registered wait there is no admission check, and an empty answer lets the turn go
    // ahead. capacity_failed() treats a missing wait the same way.
    if (waits == nullptr || !waits->admit) co_return std::nullopt;
    co_return co_await waits->admit(impl_->app, impl_->facts(), std::move(summary));
}

boost::asio::awaitable<std::optional<usage::AvailabilityBlock>> WebViewSink::capacity_failed(
    session::SessionSummary summary) {
    auto* waits = impl_->app.try_state<SinkWaits>();
    if (waits == nullptr || !waits->capacity_failed) co_return std::nullopt;
    co_return co_await waits->capacity_failed(impl_->app, impl_->facts(), std::move(summary));
}

boost::asio::awaitable<void> WebViewSink::blocked(std::shared_ptr<session::Session> session,
                                                  std::vector<session::QueuedInput> unsent,
                                                  usage::AvailabilityBlock block) {
    auto* waits = impl_->app.try_state<SinkWaits>();
    // With nobody to take over the blocked session, it is closed here instead of being left open
    // with no one driving it.
    if (waits == nullptr || !waits->blocked) {
        co_await session->close();
        co_return;
    }
    co_await waits->blocked(impl_->app, std::move(session), std::move(unsent), std::move(block));
}

boost::asio::awaitable<std::expected<session::TurnAck, session::TurnAckFailure>> WebViewSink::turn_ack(
    std::string sid, session::TurnOrigin origin, std::optional<std::uint64_t> turn) {
    // The reference points into an Impl that this sink owns, and it is used again after each
    // await, so the sink must stay alive until the coroutine ends.
    auto& impl = *impl_;
    // Restart recovery sees a durable session's fresh turn first: an input
    // that was settled, or may already have acted, must not run again.
    const bool recorded = !turn && impl.setup.agent_provenance && impl.setup.recovery_version == 1;
    // Recorded covers a turn without a number, with provenance and recovery version 1. A call with
    // turn 3 goes straight to the platform, and its answer is not written to the queue here.
    if (recorded) {
        std::optional<session::TurnAckFailure> refused;
        if (const auto& check = impl.setup.neighbours.before_ack)
            refused = check(*impl.setup.agent_provenance, origin);
        else
            refused = co_await recovery_check(impl.app)(impl.app, *impl.setup.agent_provenance, origin, sid);
        if (refused) co_return std::unexpected(std::move(*refused));
    }
    // The platform is asked only after recovery has agreed, because a granted turn could no longer
    // be held back by that check.
    auto ack = co_await inbox::turn(impl.app, sid, origin, turn);
    if (!ack || !recorded) co_return ack;
    // Without this record a restarted program would ask again for the same
    // attempt. The queue's write blocks: on the pool.
    auto record = [&impl, &sid, &origin, &ack] {
        return with_queue(impl, [&](refresh_store::Store& store) {
            return store.acknowledge(*impl.setup.agent_provenance, sid, origin, ack->turn);
        });
    };
    auto saved = co_await rt::blocking(impl.app.state<rt::Runtime>(), std::move(record));
    // The caller gets a failure although the platform granted the turn: an acknowledgement that
    // could not be recorded is not passed on.
    if (!saved) co_return std::unexpected(session::TurnAckFailure{.message = std::move(saved.error())});
    co_return ack;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, session::TurnAckFailure>>
WebViewSink::owner_pre_dispatch(std::string sid, session::TurnOrigin origin) {
    using Failed = std::unexpected<session::TurnAckFailure>;
    auto& impl = *impl_;
    auto& app = impl.app;
    // Only a private lane's inputs wait for the platform; others go at once.
    if (!impl.setup.personal_lane) co_return std::nullopt;
    const auto* input = origin.owner_input();
    if (input == nullptr) co_return Failed{retry_later(personal_jobs::no_captured_attempt)};
    auto captured = impl.inputs.captured(origin);
    if (!captured) co_return Failed{retry_later(captured.error())};
    const auto& binding = captured->binding;
    // The captured attempt must belong to the session that asks. Otherwise one session could use
    // the attempt that was captured for another.
    if (binding.sid != sid) co_return Failed{retry_later(session_changed)};

    auto now = personal_jobs::current(app);
    if (!now) co_return Failed{retry_later(now.error())};
    const auto& proof = *impl.setup.personal_lane;
    // The lane was proved for one scope. If the current sign-in has another, the attempt stops
    // before the store is read or anything is posted.
    if (proof.scope != now->scope) co_return Failed{retry_later(personal_jobs::sign_in_changed)};

    auto& runtime = app.state<rt::Runtime>();
    auto read = [&app, &now, &binding] {
        return personal_jobs::with_store(app, now->scope,
                                         [&](personal_jobs::Store& store) { return store.receipt(binding); });
    };
    auto receipt = co_await rt::blocking(runtime, std::move(read));
    if (!receipt) co_return Failed{retry_later(receipt.error())};
    // A stored dispatch intent is enough to refuse, even without a final result: the attempt may
    // already have been sent, and a second dispatch could run it twice.
    if (receipt->dispatch_intent || receipt->final_result) co_return Failed{retry_later(attempt_spent)};

    // Nothing goes out while the platform asks this computer to slow down.
    if (machine::throttled_for(app)) co_return Failed{retry_later(ack_unconfirmed)};
    Json body = Json::object();
    body["machine_uid"] = proof.scope.machine_uid;
    body["binding"] = personal_jobs::to_json(binding);
    auto posted = co_await inbox::post_desktop_call(app, now->context, "desktop/my-agent/ack", std::move(body),
                                                    ack_limit);
    if (!posted) {
        const auto kind = posted.error().kind;
        const bool gone = kind == inbox::PostErrorKind::not_here || kind == inbox::PostErrorKind::conflict ||
                          kind == inbox::PostErrorKind::gone;
        // These three answers mean the claim no longer exists for this computer, so asking again
        // is pointless and the failure is a refusal. Other errors, a timeout among them, leave the
        // outcome open and stay retryable.
        if (gone) co_return Failed{session::TurnAckFailure::refusal(std::string{claim_not_live})};
        co_return Failed{retry_later(ack_unconfirmed)};
    }
    // The prompt used from here on is the one in the platform's reply, accepted only with the
    // lane's own policy. It is then stored together with the attempt.
    auto prompt = confirmed_prompt(*posted, binding, proof.policy);
    if (!prompt) co_return Failed{std::move(prompt.error())};

    // Under the fence of the sign-in the input was checked against: a
    // sign-out during the post leaves no receipt for another person.
    auto record = [&app, &impl, &now, &binding, &proof, &prompt, &origin] {
        return impl.inputs.ack(app, now->scope, binding, proof.policy, *prompt, origin, now->context);
    };
    // The fence gets the context read before the post and not a fresh one; a fresh one would
    // accept whoever is signed in by now. The closure borrows locals that stay in the frame until
    // this await ends.
    auto recorded = co_await personal_jobs::fence_async(app, now->context, std::move(record));
    if (!recorded) co_return Failed{retry_later(recorded.error())};
    co_return std::move(*recorded);
}

boost::asio::awaitable<bool> WebViewSink::clear_prompt(std::filesystem::path program) {
    static_cast<void>(program);
    // An engine program is cleared only once every program image of its
    // installation passes the code-signature vetting. That vetting reads
    // Mach-O images, and a Linux installation holds none, so no waiting
    // program is ever cleared here.
    co_return false;
}

void WebViewSink::work_ended(const std::string& sid, const std::optional<std::string>& reason) {
    auto* runtime = impl_->app.try_state<rt::Runtime>();
    // Without a runtime there is no pool to run the stop on, so the call does nothing.
    if (runtime == nullptr) return;
    // Scanning /proc and signalling block: the blocking pool, and the
    // session's final change does not wait for it.
    runtime->post_blocking([impl = impl_, sid, reason] { end_work(*impl, sid, reason); });
}

}  // namespace corvane::agents::commands
