// The reply a request turn leaves for the platform and the completion an
// owner input's turn leaves for its owner, gathered from the text the pump
// collected; the context receipt and the slow-sink warning the pump asks for.

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/session/object/attribution.h"
#include "agents/session/object/object.h"
#include "agents/session/turns/turns.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"
#include "text/trim.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

// Turns the text held in `inner` into the outcome of a turn: a ReplyFact for a request, an
// OwnerCompletion for an owner input. The take methods copy identity and text and reset the turn's
// origin in one step under the session mutex, so a request's reply can be taken once. Secrets are
// scrubbed from the copies after the mutex is released. For a turn cut short,
// report_interrupted_reply chooses the reason, runs the takes, saves their results through the
// sink and then reports the reply. The two note methods at the end keep a flag or a time in
// `inner` to limit how often they speak.
constexpr std::string_view replies_log = "corvane::agents::session";
constexpr std::string_view no_absorbed_answer = "the engine took this message into a turn of its own and wrote no answer";
constexpr auto slow_sink = std::chrono::seconds(1);
constexpr auto sink_warning_every = std::chrono::seconds(60);

// Stop words that count as an answer, even when the engine ran out of tokens or refused.
// take_reply turns any other word, such as "failed", into a failed reply.
bool is_answered_stop(std::string_view word) {
    return word == "end_turn" || word == "max_tokens" || word == "max_turn_requests" || word == "refusal" ||
           word == "other";
}

// The text from byte `mark` on, trimmed at both ends; empty when the mark
// falls inside a character.
std::string from_mark(std::string_view text, std::uint64_t mark) {
    // A mark past the end is clamped, because substr throws beyond the size: mark 9 in a 5-byte
    // text gives an empty result.
    const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(mark, text.size()));
    // UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), mark 1 lands on A9, and A9
    // & C0 is 80, so the result is empty rather than half a character.
    if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) return {};
    return std::string{text::trim(text.substr(at), text::unicode_space)};
}

// The running request turn's identity, taken with its buffers; the origin
// goes back to the owner kind so a second take finds nothing.
struct Taken {
    std::uint64_t request = 0;
    std::optional<std::uint64_t> turn;
    std::optional<std::string> attempt;
};
// Returns nothing, and changes nothing, when no turn is set or the turn belongs to an owner input.
// Call it with the session mutex held, as both callers do.
std::optional<Taken> take_request_turn(Inner& in) {
    const auto* request = in.turn_origin ? in.turn_origin->request() : nullptr;
    if (request == nullptr) return std::nullopt;
    // `request` points into turn_origin, so its fields must be copied before the reset below
    // destroys what it points to.
    Taken taken{.request = request->request,
                .turn = in.turn_ack ? std::optional{in.turn_ack->turn} : std::nullopt,
                .attempt = request->attempt};
    in.turn_origin = TurnOrigin{};
    in.turn_ack.reset();
    return taken;
}

// Carries the turn's identity and a reason but no collected text, so partial output is not passed
// off as an answer. An empty context_supplied leaves open whether the engine got the context,
// where the answered replies say true.
ReplyFact failed_reply(const Taken& taken, std::optional<std::string> reason) {
    return ReplyFact{.request = taken.request,
                     .turn = taken.turn,
                     .attempt = taken.attempt,
                     .context_supplied = std::nullopt,
                     .text = "",
                     .completion_text = std::nullopt,
                     .stop_reason = "failed",
                     .reason = std::move(reason)};
}

}  // namespace

// The reply's texts alone: its request, turn, attempt and stop reason are
// what the platform matches it by.
ReplyFact Session::scrubbed(ReplyFact reply) const {
    const auto hide = [this](std::string& text) { text = local_secrets::scrub(sid, text); };
    hide(reply.text);
    // Both fields are optional, and an absent one stays absent.
    for (auto* text : {&reply.completion_text, &reply.reason})
        if (*text) hide(**text);
    return reply;
}

std::optional<ReplyFact> Session::take_reply(std::string_view stop_word, std::optional<std::string> reason) {
    auto reply = inner.with([&](Inner& in) -> std::optional<ReplyFact> {
        // Consumed even when no request turn is running, so an old interruption cannot fail a
        // later turn.
        auto failure = std::exchange(in.interrupt_reason, std::nullopt);
        auto taken = take_request_turn(in);
        if (!taken) return std::nullopt;
        // The buffers are emptied only once a request turn has been taken. An owner turn returns
        // above with its text intact for take_owner_completion.
        const auto reply_text = std::exchange(in.reply_text, {});
        const auto answer_text = std::exchange(in.answer_text, {});
        // A recorded interruption outranks the stop word: after a stall cancel, even "end_turn"
        // gives a failed reply with the stall's text.
        if (failure) return failed_reply(*taken, std::move(failure));
        if (!is_answered_stop(stop_word)) return failed_reply(*taken, std::move(reason));
        // The reply text keeps its leading space and loses only the trailing one, while the
        // completion is cut at the post mark and trimmed at both ends. The caller's `reason` is
        // dropped for an answered stop.
        return ReplyFact{.request = taken->request,
                         .turn = taken->turn,
                         .attempt = taken->attempt,
                         .context_supplied = true,
                         .text = std::string{text::trim_end(reply_text, text::unicode_space)},
                         .completion_text = from_mark(answer_text, in.answer_mark_post),
                         .stop_reason = std::string{stop_word},
                         .reason = std::nullopt};
    });
    if (!reply) return std::nullopt;
    return scrubbed(std::move(*reply));
}

// The counterpart of absorbed_cancel: clears the flag it set and builds the reply from
// answer_text, not from reply_text, which is discarded. There is no stop word to judge; having
// text or not decides between "end_turn" and "failed".
std::optional<ReplyFact> Session::take_absorbed_reply() {
    auto reply = inner.with([](Inner& in) -> std::optional<ReplyFact> {
        in.absorbed = false;
        in.interrupt_reason.reset();
        auto taken = take_request_turn(in);
        if (!taken) return std::nullopt;
        const auto answer = std::exchange(in.answer_text, {});
        in.reply_text.clear();
        auto completion = from_mark(answer, in.answer_mark_post);
        // What the engine wrote after its last tool step, finishing its own turn.
        auto text = from_mark(answer, in.answer_mark_tool);
        // Falls back to the text after the post mark if nothing follows the tool mark and posts
        // were made. For "Sent it. Bye" with tool mark 12 and post mark 9, the first cut is empty
        // and the reply becomes "Bye"; with no post calls it would be a failed reply.
        if (text.empty() && !in.post_calls.empty()) text = completion;
        if (text.empty()) return failed_reply(*taken, std::string{no_absorbed_answer});
        return ReplyFact{.request = taken->request,
                         .turn = taken->turn,
                         .attempt = taken->attempt,
                         .context_supplied = true,
                         .text = std::move(text),
                         .completion_text = std::move(completion),
                         .stop_reason = "end_turn",
                         .reason = std::nullopt};
    });
    if (!reply) return std::nullopt;
    return scrubbed(std::move(*reply));
}

// Takes the whole answer without regard to the marks, and clears the turn whatever its kind. The
// caller must first make sure that an owner input is running, or a request's identity would be
// lost.
OwnerCompletion Session::take_owner_completion(OwnerCompletion::Outcome outcome, std::optional<Json> response,
                                               bool completed) {
    auto text = inner.with([](Inner& in) {
        // The trimmed copy must be made before the clear below.
        std::string answer{text::trim(in.answer_text, text::unicode_space)};
        in.answer_text.clear();
        in.reply_text.clear();
        in.turn_origin = TurnOrigin{};
        in.turn_ack.reset();
        return answer;
    });
    return OwnerCompletion{.outcome = outcome,
                           .text = scrubbed(text),
                           .response = std::move(response),
                           .completed = completed};
}

boost::asio::awaitable<void> Session::report_interrupted_reply(std::optional<std::string> reason) {
    struct Facts {
        bool stopped = false;
        bool app_update = false;
        bool interrupted = false;
        std::optional<std::string> detail;
    };
    const auto facts = inner.with([](const Inner& in) {
        return Facts{.stopped = in.stop.has_value() || in.cancel_requested,
                     .app_update = in.stop && in.stop->reason == "app_update",
                     .interrupted = in.interrupted,
                     .detail = in.stop_note};
    });
    // Read before the takes, which reset turn_origin; the saves still need to know whose outcome
    // they store.
    const auto origin = inner.with([](const Inner& in) { return in.turn_origin.value_or(TurnOrigin{}); });
    std::optional<OwnerCompletion> completion;
    if (origin.owner_input() != nullptr)
        completion = take_owner_completion(OwnerCompletion::Outcome::interrupted_unknown, std::nullopt, false);

    // The reason is the first one found of the stop note, "app_update", the stopped-turn text for
    // a sink with a recovery version, and the caller's reason. An interrupt_reason still in
    // `inner` beats them all inside take_reply.
    std::optional<std::string> passed = facts.detail ? facts.detail : std::nullopt;
    if (!passed && facts.stopped) {
        if (facts.app_update)
            passed = "app_update";
        else if (sink->recovery_version() != 0)
            passed = std::string{stopped_turn};
    }
    if (!passed) passed = std::move(reason);
    // "failed" is not an answered stop, so this gives a failed reply or nothing. After an owner
    // completion was taken the origin is already reset, and it gives nothing.
    auto reply = take_reply("failed", std::move(passed));

    // A stopped or interrupted turn's outcome is saved first, so the durable
    // queue learns it even if posting fails; otherwise a durable input stays
    // open in its queue for recovery.
    const bool settles = facts.stopped || facts.interrupted;
    // Captures locals by reference, which holds because the coroutine waits for the save before it
    // goes on. An owner completion is saved in either case, a result only when the turn settles;
    // persist_result leaves `reply` intact for the report below.
    auto save = [&] {
        if (completion) persist_owner_completion(origin, std::move(*completion));
        if (settles) persist_result(origin, reply);
    };
    // Where the sink keeps inputs on disk the saves write its files: off the
    // workers then. Everything they save was taken above, before any wait.
    co_await run_sink_save(*sink, std::move(save));

    if (settles) {
        if (reply) report_reply_fact(std::move(*reply));
        co_return;
    }
    // An unsettled reply is reported only for a sink without a recovery version; with one, it is
    // neither saved nor reported here.
    if (reply && sink->recovery_version() == 0) report_reply_fact(std::move(*reply));
}

void Session::note_reply_dropped(std::uint64_t request, const std::string& reason) {
    Json payload = Json::object();
    payload["request"] = request;
    payload["reason"] = reason;
    journal("reply_dropped", std::move(payload));
}

// `update.params` must not be null. The fact is handed over at most once while context_supplied
// stays set.
void Session::note_context_supplied(const acp::Update& update) {
    const auto& params = *update.params;
    const auto found = params.is_object() ? params.find("sessionId") : params.end();
    const std::optional<std::string> engine_sid =
        found != params.end() && found->is_string() ? std::optional{found->get<std::string>()} : std::nullopt;
    auto fact = inner.with([&](Inner& in) -> std::optional<steering::ContextFact> {
        // Only updates received after the prompt count: with the prompt at receipt 7, an update at
        // 7 is ignored and one at 8 is taken.
        if (in.context_supplied || in.prompt_receipt >= update.receipt) return std::nullopt;
        // The first test matters because two empty optionals compare equal, so an update without a
        // session id would match a session that has none.
        if (!in.acp_session_id || in.acp_session_id != engine_sid) return std::nullopt;
        const auto running = permission_turn(in);
        if (!running) return std::nullopt;
        in.context_supplied = true;
        const auto* request = running->origin.request();
        // Request 0 stands for an owner's turn, which has no request.
        return steering::ContextFact{.request = request != nullptr ? request->request : 0,
                                     .turn = running->ack_turn,
                                     .attempt = request != nullptr ? request->attempt : std::nullopt};
    });
    if (fact) sink->context_supplied(summary(), *fact);
}

void Session::note_sink_time(std::string_view kind, std::chrono::nanoseconds took) {
    if (took < slow_sink) return;
    const auto now = clock->monotonic_now();
    const bool warn = inner.with([&](Inner& in) {
        // A suppressed warning does not move the time, so a sink that stays slow is still
        // reported: after a warning at second 100, second 159 is silent and second 160 warns
        // again.
        if (in.sink_warned_at && now - *in.sink_warned_at < sink_warning_every) return false;
        in.sink_warned_at = now;
        return true;
    });
    if (warn)
        log::warn(replies_log, "agents: {} event sink took {} ms after {}", sid,
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), kind);
}

}  // namespace corvane::agents::session
