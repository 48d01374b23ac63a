/*
 * Plays the session's sink: each call is logged, checked against the session's locks, then
 * answered from the script or by a default. Operations go through note() first; the plain
 * questions then run the scripted hook, and after that the answer is read under mutex_. Hooks and
 * the commit step run with mutex_ released, so they may use the sink themselves. The readers
 * return copies, so a test can look at them while the session goes on working. The helpers at the
 * end build sessions wired to such a sink, or set a session's members directly.
 */
#include "support/recording_sink.h"

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/scrubbed.h"
#include "rt/worker_thread.h"

namespace corvane::support {

namespace session = agents::session;
using Json = nlohmann::ordered_json;

namespace {

// Runs the section on the lock already held so the test goes on and fails.
void report_reentry(std::string_view lock) {
    ADD_FAILURE() << "called back into the session under its " << lock << " lock";
}

// Shared by all tests of the binary, so generated sids do not repeat within a run; the first is
// "s1". Atomic because sessions may be made on several threads.
std::atomic<int> next_sid{0};

// The queue belongs to the script, so the caller must hold mutex_. With {false} queued and true as
// the fallback, the first call gives false and later ones true. T is deduced from both arguments
// and must agree, which is why callers spell out the full type of an empty fallback.
template <typename T>
T take_front(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = std::move(queue.front());
    queue.pop_front();
    return value;
}

}  // namespace

RecordingSink::RecordingSink() {
    // Installed before any session is built on this sink. The handler keeps no state, so a second
    // sink setting it again changes nothing.
    session::set_reentry_handler(&report_reentry);
}

RecordingSink::~RecordingSink() = default;

void RecordingSink::watch(const std::shared_ptr<session::Session>& watched) {
    std::lock_guard lock{mutex_};
    // Held weakly, so watching does not keep the session alive. Until this is called, or once the
    // session is gone, calls are still logged but the lock check is skipped.
    session_ = watched;
}

void RecordingSink::script(const std::function<void(Script&)>& edit) {
    std::lock_guard lock{mutex_};
    // `edit` runs with mutex_ held, and that mutex is not recursive: it must change the script
    // only and not call the sink's own methods.
    edit(script_);
}

std::vector<RecordingSink::Call> RecordingSink::calls() const {
    std::lock_guard lock{mutex_};
    return calls_;
}

std::vector<std::string> RecordingSink::ops() const {
    std::lock_guard lock{mutex_};
    std::vector<std::string> out;
    // One entry for each call, in the order of calls(), so an index found here fits there too.
    for (const auto& call : calls_) out.push_back(call.op);
    return out;
}

std::vector<agents::journal::JournalLine> RecordingSink::lines() const {
    std::lock_guard lock{mutex_};
    return lines_;
}

std::vector<session::SessionSummary> RecordingSink::changes() const {
    std::lock_guard lock{mutex_};
    return changes_;
}

std::vector<std::optional<std::string>> RecordingSink::work_ends() const {
    std::lock_guard lock{mutex_};
    return work_ends_;
}

std::vector<std::vector<session::QueuedInput>> RecordingSink::blocked_inputs() const {
    std::lock_guard lock{mutex_};
    return blocked_;
}

std::vector<RecordingSink::Receipt> RecordingSink::receipts() const {
    std::lock_guard lock{mutex_};
    return receipts_;
}

std::vector<session::ReplyFact> RecordingSink::replies() const {
    std::lock_guard lock{mutex_};
    return replies_;
}

std::vector<std::pair<session::TurnOrigin, std::string>> RecordingSink::given_up() const {
    std::lock_guard lock{mutex_};
    return given_up_;
}

std::vector<std::pair<session::TurnOrigin, std::optional<session::ReplyFact>>> RecordingSink::input_results() const {
    std::lock_guard lock{mutex_};
    return input_results_;
}

std::vector<agents::results::ResultKind> RecordingSink::results() const {
    std::lock_guard lock{mutex_};
    return results_;
}

std::vector<agents::steering::ContextFact> RecordingSink::context_facts() const {
    std::lock_guard lock{mutex_};
    return context_facts_;
}

std::vector<agents::steering::Receipt> RecordingSink::steering_receipts() const {
    std::lock_guard lock{mutex_};
    return steering_receipts_;
}

std::vector<std::optional<std::uint64_t>> RecordingSink::turn_ack_turns() const {
    std::lock_guard lock{mutex_};
    return turn_ack_turns_;
}

std::vector<session::OwnerCompletion> RecordingSink::owner_completions() const {
    std::lock_guard lock{mutex_};
    return owner_completions_;
}

void RecordingSink::clear() {
    // Empties the records only. The script with its unused queued answers and the watched session
    // stay, so a test can clear after set-up and go on with the same sink.
    std::lock_guard lock{mutex_};
    receipts_.clear();
    replies_.clear();
    given_up_.clear();
    owner_completions_.clear();
    input_results_.clear();
    results_.clear();
    context_facts_.clear();
    steering_receipts_.clear();
    turn_ack_turns_.clear();
    calls_.clear();
    lines_.clear();
    changes_.clear();
    work_ends_.clear();
    blocked_.clear();
}

// Every operation comes through here before it answers, so the log also holds calls that are then
// refused. `op` is copied into the record rather than moved because the failure message below
// needs it.
void RecordingSink::note(std::string op, std::string sid, bool locked_ok) {
    std::shared_ptr<session::Session> watched;
    {
        std::lock_guard lock{mutex_};
        calls_.push_back(Call{.op = op, .sid = std::move(sid), .on_worker = rt::worker_runtime() != nullptr});
        // Taken as a strong pointer, so the session cannot end between here and the lock check.
        watched = session_.lock();
    }
    // Asks about this thread only: another thread may rightly hold a session lock at the same
    // moment. The check comes after mutex_ is released, and a violation is reported without
    // stopping the call, so the test runs on and shows what follows.
    if (!locked_ok && watched && (watched->inner.held_by_this_thread() || watched->tree.held_by_this_thread()))
        ADD_FAILURE() << "sink " << op << " called with a session lock held";
}

void RecordingSink::locked_question() {
    std::function<void()> hook;
    {
        std::lock_guard lock{mutex_};
        // Copied out so that the hook runs without mutex_. It may then change the script or read
        // the records, and replacing the hook from inside itself does not destroy the function
        // being run.
        hook = script_.on_locked_question;
    }
    if (hook) hook();
}

bool RecordingSink::accepts_personal_attempt(const agents::personal_jobs::Binding& attempt) {
    static_cast<void>(attempt);
    // Not one of the plain questions: asking this with a session lock held fails the test.
    note("accepts_personal_attempt", "", false);
    std::lock_guard lock{mutex_};
    return script_.accepts_personal_attempt;
}

std::optional<agents::personal_jobs::LaneProof> RecordingSink::personal_lane() {
    note("personal_lane", "", true);
    // The hook runs before the answer is read, so a hook that edits the script changes the answer
    // to this very question. The other plain questions keep the same order.
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.personal_lane;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, session::TurnAckFailure>>
RecordingSink::owner_pre_dispatch(std::string sid, TurnOrigin origin) {
    static_cast<void>(origin);
    // As a coroutine this body starts when it is awaited, so the call appears in the log then and
    // not when the awaitable is made. The parameters are taken by value to live in the coroutine's
    // frame. No suspension happens while mutex_ is held.
    note("owner_pre_dispatch", sid, false);
    std::lock_guard lock{mutex_};
    co_return take_front(script_.owner_pre_dispatch,
                         std::expected<std::optional<std::string>, session::TurnAckFailure>{std::nullopt});
}

std::optional<std::string> RecordingSink::owner_completion(const TurnOrigin& origin,
                                                           const session::OwnerCompletion& completion) {
    static_cast<void>(origin);
    note("owner_completion", "", false);
    std::lock_guard lock{mutex_};
    // Recorded whatever the answer. The queued answers go first, then the single
    // `owner_completion` is repeated: with {"a"} queued and it left empty, the calls give "a",
    // then nothing each time.
    owner_completions_.push_back(completion);
    return take_front(script_.owner_completions, script_.owner_completion);
}

std::expected<void, std::string> RecordingSink::dispatch_commit(const std::string& sid, const TurnOrigin& origin,
                                                                const session::DispatchFacts& facts,
                                                                session::CommitStep commit) {
    static_cast<void>(origin);
    static_cast<void>(facts);
    note("dispatch_commit", sid, false);
    std::optional<std::string> refusal;
    {
        std::lock_guard lock{mutex_};
        // Read but not used up, so each commit is refused until the script is changed.
        refusal = script_.dispatch_refusal;
    }
    if (refusal) return std::unexpected(*refusal);
    // Runs without mutex_, since the step comes from the session and may itself reach the sink. On
    // a refusal it is not called at all, and its own error is passed on unchanged.
    return commit();
}

void RecordingSink::work_ended(const std::string& sid, const std::optional<std::string>& reason) {
    note("work_ended", sid, false);
    std::lock_guard lock{mutex_};
    // An end without a reason is stored as an empty entry, so the number of entries is the number
    // of ends.
    work_ends_.push_back(reason);
}

boost::asio::awaitable<bool> RecordingSink::clear_prompt(std::filesystem::path program) {
    static_cast<void>(program);
    note("clear_prompt", "", false);
    std::lock_guard lock{mutex_};
    co_return take_front(script_.clear_prompt, true);
}

void RecordingSink::prompt_blocked(const SessionSummary& summary, const std::string& text) {
    static_cast<void>(text);
    // The text is not kept; a test sees just that the call was made and for which sid.
    note("prompt_blocked", summary.sid, false);
}

void RecordingSink::account_refused(const SessionSummary& summary) {
    note("account_refused", summary.sid, false);
}

bool RecordingSink::has_pending_reply(const std::string& sid) {
    note("has_pending_reply", sid, true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.has_pending_reply;
}

bool RecordingSink::refresh_identity_valid(const SessionSummary& summary) {
    note("refresh_identity_valid", summary.sid, false);
    std::lock_guard lock{mutex_};
    return script_.refresh_identity_valid;
}

bool RecordingSink::work_enabled() {
    note("work_enabled", "", true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.work_enabled;
}

bool RecordingSink::turns_held() {
    note("turns_held", "", true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.turns_held;
}

std::optional<session::DiskNotice> RecordingSink::disk_notice() {
    note("disk_notice", "", true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.disk_notice;
}

std::expected<bool, std::string> RecordingSink::accept_input(const std::string& sid, const Json& content,
                                                             const TurnOrigin& origin) {
    static_cast<void>(content);
    static_cast<void>(origin);
    // Neither content nor origin is recorded, so a test can check that input was offered and to
    // which sid, but not what it said.
    note("accept_input", sid, true);
    locked_question();
    std::lock_guard lock{mutex_};
    return take_front(script_.accept_input, std::expected<bool, std::string>{true});
}

std::expected<std::optional<session::InputReceipt>, session::ReceiptError> RecordingSink::input_receipt(
    const std::string& sid, const TurnOrigin& origin, const session::DispatchFacts& facts) {
    note("input_receipt", sid, true);
    locked_question();
    std::lock_guard lock{mutex_};
    // Stored as the word for the outcome, so tests compare readable text. The entry is made before
    // the answer is chosen, so a receipt answered with an error is listed too.
    receipts_.push_back(Receipt{.origin = origin, .word = std::string{session::dispatch_outcome_words.to_word(facts.outcome)}});
    return take_front(script_.input_receipts, script_.input_receipt);
}

std::optional<std::string> RecordingSink::cancel_unsent(const std::string& sid) {
    note("cancel_unsent", sid, true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.cancel_unsent;
}

std::optional<std::string> RecordingSink::input_result(const SessionSummary& summary, const TurnOrigin& origin,
                                                       const std::optional<session::ReplyFact>& result, bool final) {
    static_cast<void>(final);
    note("input_result", summary.sid, false);
    std::lock_guard lock{mutex_};
    // Keeps the origin with its result, which may be empty. `final` is not recorded, so the
    // records do not tell a final result from an earlier one.
    input_results_.emplace_back(origin, result);
    return take_front(script_.input_result, std::optional<std::string>{});
}

std::uint8_t RecordingSink::recovery_version() {
    note("recovery_version", "", true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.recovery_version;
}

bool RecordingSink::host_handoff() {
    note("host_handoff", "", true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.host_handoff;
}

std::optional<agents::usage::LaunchReason> RecordingSink::launch_reason() {
    note("launch_reason", "", true);
    locked_question();
    std::lock_guard lock{mutex_};
    return script_.launch_reason;
}

void RecordingSink::turn_given_up(const SessionSummary& summary, const TurnOrigin& origin, const std::string& reason) {
    note("turn_given_up", summary.sid, false);
    std::lock_guard lock{mutex_};
    given_up_.emplace_back(origin, reason);
}

void RecordingSink::recovery_given_up(const session::RecoveredInput& input) {
    static_cast<void>(input);
    note("recovery_given_up", "", false);
}

boost::asio::awaitable<std::optional<agents::usage::AvailabilityBlock>> RecordingSink::admit(SessionSummary summary) {
    note("admit", summary.sid, false);
    std::function<void()> hook;
    {
        std::lock_guard lock{mutex_};
        // Copied out and run without mutex_, as the hook may cancel the session, which can call
        // straight back into this sink.
        hook = script_.on_admit;
    }
    if (hook) hook();
    std::lock_guard lock{mutex_};
    // Read after the hook, so a block the hook queues already answers this admission. An empty
    // optional means nothing blocks the session.
    co_return take_front(script_.admit, std::optional<agents::usage::AvailabilityBlock>{});
}

boost::asio::awaitable<std::optional<agents::usage::AvailabilityBlock>> RecordingSink::capacity_failed(
    SessionSummary summary) {
    note("capacity_failed", summary.sid, false);
    std::lock_guard lock{mutex_};
    co_return take_front(script_.capacity_failed, std::optional<agents::usage::AvailabilityBlock>{});
}

boost::asio::awaitable<void> RecordingSink::blocked(std::shared_ptr<session::Session> blocked_session,
                                                    std::vector<session::QueuedInput> unsent,
                                                    agents::usage::AvailabilityBlock block) {
    static_cast<void>(block);
    // A null session is accepted and logged with an empty sid.
    note("blocked", blocked_session ? blocked_session->sid : std::string{}, false);
    std::lock_guard lock{mutex_};
    // Stored even when nothing was unsent, so each block leaves one entry. The reason for the
    // block is not kept.
    blocked_.push_back(std::move(unsent));
    co_return;
}

void RecordingSink::update(const std::string& sid, const agents::journal::JournalLine& line) {
    note("update", sid, false);
    std::lock_guard lock{mutex_};
    lines_.push_back(line);
}

void RecordingSink::changed(const SessionSummary& summary) {
    note("changed", summary.sid, false);
    std::lock_guard lock{mutex_};
    changes_.push_back(summary);
}

void RecordingSink::observed_options(const SessionSummary& summary, const agents::options::OptionsObservation& observation) {
    static_cast<void>(observation);
    note("observed_options", summary.sid, false);
}

void RecordingSink::usage(const SessionSummary& summary) {
    note("usage", summary.sid, false);
}

void RecordingSink::result(const SessionSummary& summary, const agents::results::ResultKind& kind) {
    note("result", summary.sid, false);
    std::lock_guard lock{mutex_};
    results_.push_back(kind);
}

void RecordingSink::context_supplied(const SessionSummary& summary, const agents::steering::ContextFact& fact) {
    note("context_supplied", summary.sid, false);
    std::lock_guard lock{mutex_};
    context_facts_.push_back(fact);
}

void RecordingSink::steering_receipt(const SessionSummary& summary, const agents::steering::Receipt& receipt) {
    note("steering_receipt", summary.sid, false);
    std::lock_guard lock{mutex_};
    steering_receipts_.push_back(receipt);
}

boost::asio::awaitable<std::expected<session::TurnAck, session::TurnAckFailure>> RecordingSink::turn_ack(
    std::string sid, TurnOrigin origin, std::optional<std::uint64_t> turn) {
    note("turn_ack", sid, false);
    std::lock_guard lock{mutex_};
    // The turn asked about is only recorded; the default answer below does not depend on it.
    turn_ack_turns_.push_back(turn);
    using Answer = std::expected<session::TurnAck, session::TurnAckFailure>;
    // By default the platform acknowledges the request asked about as turn 1.
    const auto* request = origin.request();
    // An origin with request 7 is acknowledged as request 7, turn 1; an origin without a request
    // as request 0. Queue an answer to get another turn or a failure.
    co_return take_front(script_.turn_ack,
                         Answer{session::TurnAck{.prompt = std::nullopt, .request = request != nullptr ? request->request : 0, .turn = 1}});
}

void RecordingSink::reply(const SessionSummary& summary, const session::ReplyFact& fact) {
    note("reply", summary.sid, false);
    std::lock_guard lock{mutex_};
    replies_.push_back(fact);
}

TestSession make_session(session::SessionSetup setup) {
    auto sink = std::make_shared<RecordingSink>();
    if (setup.sid.empty()) setup.sid = "s" + std::to_string(++next_sid);
    if (setup.cwd.empty()) setup.cwd = "/tmp";
    // Replaces any sink the caller put into `setup`, so the returned sink is the one the session
    // reports to.
    setup.sink = sink;
    auto session = session::Session::create(std::move(setup));
    // The session exists only after create(), so calls made while it is being built are logged
    // without the lock check.
    sink->watch(session);
    return TestSession{.session = std::move(session), .sink = std::move(sink)};
}

std::shared_ptr<session::Session> live_session(const session::SessionSummary& summary) {
    auto sink = std::make_shared<RecordingSink>();
    // Set before the session is created, so that the answers already match the summary should they
    // be asked for during creation.
    sink->script([&](RecordingSink::Script& script) {
        script.recovery_version = summary.recovery_version;
        script.host_handoff = summary.host_handoff;
    });
    session::SessionSetup setup;
    setup.invocation = summary.invocation;
    setup.anchor = summary.anchor;
    setup.sid = summary.sid;
    setup.profile = summary.profile;
    setup.cwd = summary.cwd;
    setup.provenance = summary.agent_provenance;
    setup.sink = sink;
    // An engine word that is not recognised becomes claude instead of failing the helper.
    setup.engine = agents::engines::parse_engine(summary.engine).value_or(agents::engines::EngineId::claude);
    // The session takes its start time from its clock.
    setup.clock = std::make_shared<rt::ManualClock>(
        std::chrono::system_clock::time_point{std::chrono::seconds(summary.started)});
    auto live = session::Session::create(std::move(setup));
    sink->watch(live);
    // Comes last, so that the summary's values replace whatever creation put into the changing
    // members.
    show(*live, summary);
    return live;
}

void show(session::Session& target, const session::SessionSummary& summary) {
    const auto kept = [](const std::optional<std::string>& text) {
        // Title and detail go through the scrubber, so the session holds the scrubbed text: if
        // something was removed, it differs from the summary's. An absent text stays absent and
        // does not become an empty one.
        return text ? std::optional{agents::local_secrets::scrubbed(*text)} : std::nullopt;
    };
    // All members are set in one locked section, so another thread sees either the old set or the
    // new one. The caller must not already hold this session's lock.
    target.inner.with([&](session::Inner& in) {
        in.state = summary.state;
        in.title = kept(summary.title);
        in.model = summary.model;
        in.effort = summary.effort;
        in.detail = kept(summary.detail);
        in.acp_session_id = summary.acp_session_id;
        in.config_options = summary.config_options;
        in.available_commands = summary.available_commands;
        in.capabilities = summary.capabilities;
        in.corvane_tools = summary.corvane_tools;
        in.corvane_tools_ready = summary.corvane_tools_ready;
        in.usage = summary.usage;
        in.additional_dirs.assign(summary.additional_dirs.begin(), summary.additional_dirs.end());
        // The summary calls this number `seq`.
        in.journal_seq = summary.seq;
        in.continued_from = summary.continued_from;
        in.stop = summary.stop;
        in.revision = summary.revision;
    });
}

void set_busy(session::Session& target, bool busy) {
    // A separate helper because show() leaves `busy` as it was: a session made by live_session()
    // keeps its initial value until this is called.
    target.inner.with([&](session::Inner& in) { in.busy = busy; });
}

}  // namespace corvane::support
