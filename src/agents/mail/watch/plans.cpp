/*
 * Carries out the mail plans handed to this machine and reports how each one ended. plans_of turns
 * the JSON into rows that hold an action or a refusal word. run_plans takes the account's lock,
 * answers what the ledger already knows, and runs the rest through run_steps inside one
 * google::direct_call. Each plan is marked running on disk before its action starts and gets its
 * result there afterwards; tell then posts the results. The Batch in run_plans's frame carries the
 * steps and the ledger through all of this.
 */
#include "agents/mail/watch/plans.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/google/extension.h"
#include "agents/google/helper_writes/helper_writes.h"
#include "agents/inbox/call/call.h"
#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/reading/people.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/mail/watch/plan_ledger.h"
#include "agents/mail/watch/state/state.h"
#include "agents/orders/records/text.h"
#include "agents/runtime/fields/json_fields.h"
#include <boost/asio/awaitable.hpp>
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/overloaded.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

constexpr std::string_view plans_log = "agents::watch";

using Refusal = std::unexpected<std::string>;

Refusal refuse(std::string_view word) { return Refusal{std::string{word}}; }

PlanResult skipped(std::string_view word) {
    return std::unexpected(Outcome{.kind = OutcomeKind::skipped, .word = std::string{word}});
}

// The pointer leads into answer, so the caller must keep that JSON alive while it uses the id.
const std::string* valid_made_id(const Json& answer) {
    const auto* id = fields::text_member(answer, "id");
    return id != nullptr && gmail_id(*id) ? id : nullptr;
}

// A reply answers exactly one message and needs a valid thread id. The text must be more than
// blanks and at most most_reply_chars by char_count; the trimming is only for this check, and the
// text is kept as it came.
std::expected<Action, std::string> reply_of(const Json& plan, std::vector<std::string> ids) {
    if (ids.size() != 1) return refuse(bad_args);
    const auto* thread = fields::text_member(plan, "thread_id");
    if (thread == nullptr || !gmail_id(*thread)) return refuse(bad_args);
    const auto* text = fields::text_member(plan, "text");
    if (text == nullptr || text::trim(*text, text::separator_space).empty() ||
        orders::char_count(*text) > most_reply_chars)
        return refuse(bad_args);
    return Reply{.id = std::move(ids.front()), .thread = *thread, .text = *text};
}

// The source is the plan itself for a label and its nested undo object for an undo. Both give the
// same Label action, and the flag decides whether the label is put on or taken off.
std::expected<Action, std::string> label_of(const Json& source, std::vector<std::string> ids, bool undo) {
    auto name = label_name(fields::member(source, "label"));
    if (!name) return refuse(name.error());
    return Label{.undo = undo, .ids = std::move(ids), .name = std::move(*name)};
}

// The nested kind names the action to reverse: archive removed INBOX, so its undo adds INBOX back.
// A kind without a reverse here, such as reply, is refused.
std::expected<Action, std::string> undo_of(const Json& plan, std::vector<std::string> ids) {
    const auto* undo = fields::member(plan, "undo");
    const auto* kind = undo != nullptr ? fields::text_member(*undo, "kind") : nullptr;
    if (kind == nullptr) return refuse(bad_args);
    if (*kind == "mark_read") return Modify{.ids = std::move(ids), .add = {"UNREAD"}};
    if (*kind == "archive") return Modify{.ids = std::move(ids), .add = {"INBOX"}};
    if (*kind == "label") return label_of(*undo, std::move(ids), true);
    return refuse(bad_args);
}

asio::awaitable<PlanResult> modified(google::Mcp& mcp, std::vector<std::string> ids, std::vector<std::string> add,
                                     std::vector<std::string> remove) {
    auto done = co_await modify(mcp, std::move(ids), std::move(add), std::move(remove));
    if (!done) co_return failed(done.error());
    co_return PlanResult{};
}

// Puts the label on or takes it off by id, which means listing the account's labels first to find
// the id for the name. A label to be put on is created when the list lacks it.
asio::awaitable<PlanResult> run_label(google::Mcp& mcp, Label label) {
    // System labels are refused twice: by name before any call is made, and again below if the
    // account's own list marks the match as one.
    if (system_name(label.name)) co_return failed("system_label");
    auto list = Json::object();
    auto labels = co_await tool(mcp, "gmail_listLabels", std::move(list));
    if (!labels) co_return failed(to_message(labels.error()));
    auto found = find_label(*labels, label.name);
    if (found.kind == LabelKind::system) co_return failed("system_label");
    if (found.kind == LabelKind::not_found) {
        // Nothing to take off.
        if (label.undo) co_return PlanResult{};
        Json named{{"name", label.name}};
        auto made = co_await tool(mcp, "gmail_createLabel", std::move(named));
        if (!made) co_return failed(to_message(made.error()));
        const auto* id = valid_made_id(*made);
        // Without a valid id for the new label there is nothing to put on the messages, so the
        // plan fails before they are touched.
        if (id == nullptr) co_return failed(call_failed);
        found.id = *id;
    }
    // The same single id goes into the add list for a label and into the remove list for an undo;
    // the other list stays empty.
    std::vector<std::string> one{std::move(found.id)};
    std::vector<std::string> none;
    if (label.undo) co_return co_await modified(mcp, std::move(label.ids), std::move(none), std::move(one));
    co_return co_await modified(mcp, std::move(label.ids), std::move(one), std::move(none));
}

// Two reads come first, the raw message to work out whom to answer and the metadata for the
// subject; then a draft is made and sent. The checks on the message all come before the draft, so
// a plan that fails or is skipped there has written nothing.
asio::awaitable<PlanResult> run_reply(google::Mcp& mcp, Reply reply) {
    Json raw_read{{"messageId", reply.id}, {"format", "raw"}};
    auto raw = co_await tool(mcp, "gmail_get", std::move(raw_read));
    if (!raw) co_return failed(to_message(raw.error()));
    const auto* id = fields::text_member(*raw, "id");
    // The reply must be about the message that was asked for, or the headers below could belong to
    // another mail. The thread is compared only when the answer names one.
    if (id == nullptr || *id != reply.id) co_return failed(call_failed);
    if (const auto* thread = fields::text_member(*raw, "threadId"); thread != nullptr && *thread != reply.thread)
        co_return failed(bad_args);
    std::vector<std::string> labels;
    if (const auto* list = fields::member(*raw, "labelIds"); list != nullptr && list->is_array())
        for (const auto& label : *list)
            if (label.is_string()) labels.push_back(label.get<std::string>());
    const auto* text = fields::text_member(*raw, "raw");
    // Unreadable headers and a target refused by reply_target count as skipped, not failed: the
    // message was fetched, but no reply is made to it.
    const auto block = text != nullptr ? header_block(*text) : std::nullopt;
    if (!block) co_return skipped("headers_unreadable");
    auto target = reply_target(headers(*block), labels);
    if (!target) co_return skipped(target.error());
    Json meta_read{{"messageId", reply.id}, {"format", "metadata"}};
    auto meta = co_await tool(mcp, "gmail_get", std::move(meta_read));
    if (!meta) co_return failed(to_message(meta.error()));
    // A missing subject is passed on as an empty one and does not stop the reply.
    const auto* subject = fields::text_member(*meta, "subject");
    Json draft{{"to", Json::array({*target})},
               {"subject", reply_subject(subject != nullptr ? std::string_view{*subject} : std::string_view{})},
               {"body", reply.text},
               {"threadId", reply.thread}};
    auto made = co_await tool(mcp, "gmail_createDraft", std::move(draft));
    if (!made) co_return failed(to_message(made.error()));
    const auto* draft_id = valid_made_id(*made);
    if (draft_id == nullptr) co_return failed(call_failed);
    Json send{{"draftId", *draft_id}};
    auto sent = co_await tool(mcp, "gmail_sendDraft", std::move(send));
    if (!sent) co_return failed(to_message(sent.error()));
    co_return PlanResult{};
}

// One run of an account's plans at a time: the poll's and the drain's may
// meet, and each must read the ledger as the other left it, or a plan both
// were handed would run twice and one run's save would drop the other's.
struct PlansLocks {
    std::mutex mutex;
    std::optional<std::map<std::string, std::shared_ptr<rt::AsyncMutex>, std::less<>>> locks;  // guarded by mutex
};

// The table's mutex covers only the lookup; the caller waits for the account's lock after it is
// released, so one account's long run does not hold up another's. Entries are made on first use
// and stay for the life of the process.
std::shared_ptr<rt::AsyncMutex> plans_lock(const std::string& account) {
    static PlansLocks table;
    std::lock_guard lock{table.mutex};
    if (!table.locks) table.locks.emplace();
    auto& entry = (*table.locks)[account];
    if (!entry) entry = std::make_shared<rt::AsyncMutex>();
    return entry;
}

// One plan's way through a run: its result once known, and whether the
// ledger marked it running.
struct Step {
    PlanRow plan;
    // Empty means the plan still has to run. Refusals, ledger answers and finished runs all fill
    // it, and later stages pass over a filled step.
    std::optional<PlanResult> result{};
    // Set when the result is a refusal from action_of, so that a failed direct call can put its
    // own word in its place.
    bool refused = false;
    // Set once the running mark is saved. It separates a plan that may have acted from one that
    // never started.
    bool marked = false;
};

// Lives in run_plans's frame and is used by reference from the blocking pool and the direct call.
// Both are awaited there, so it outlives them.
struct Batch {
    framework::App& app;
    std::vector<Step> steps;
    std::optional<std::filesystem::path> ledger_path{};
    PlanLedger ledger{};
    bool recorded = true;  // false once the ledger could not be saved
};

asio::awaitable<bool> save(Batch& batch) {
    // With no path there is no ledger to keep, and this counts as saved so that the plans can
    // still run.
    if (!batch.ledger_path) co_return true;
    const auto now = unix_now(batch.app);
    auto& ops = ops_of(batch.app);
    // The file work blocks, so it goes to the blocking pool. This coroutine is suspended until it
    // is done and does not touch the ledger meanwhile.
    auto saved = co_await rt::blocking(batch.app.state<rt::Runtime>(), [&batch, now, &ops] {
        return save_plans(*batch.ledger_path, batch.ledger, now, ops);
    });
    if (!saved) log::warn(plans_log, "google watch: the plans record could not be saved: {}", saved.error().text);
    co_return saved.has_value();
}

// The step keeps its result even if the save fails. The file may then still show the plan as
// running, and unless a later save in this batch corrects it, the next run answers that plan as
// interrupted_unknown.
asio::awaitable<void> end_step(Batch& batch, Step& step, PlanResult result) {
    batch.ledger.set_result(step.plan.id, unix_now(batch.app), result);
    step.result = std::move(result);
    static_cast<void>(co_await save(batch));
}

// The body of the direct run: the plans not answered yet, one after the
// other. A plan runs only once its mark is on disk, so a crash can never
// make it run twice.
asio::awaitable<bool> run_steps(google::Mcp& mcp, Batch& batch) {
    for (auto& step : batch.steps) {
        if (step.result) continue;
        if (!batch.recorded) continue;
        // A whole copy is needed because marking moves the plan to the back and saving prunes, so
        // clearing the one entry would not restore the earlier state.
        auto unmarked = batch.ledger;
        batch.ledger.mark_running(step.plan.id, unix_now(batch.app));
        if (!co_await save(batch)) {
            // The mark goes too, from the file as well when only the folder's
            // flush failed: the plan never ran, and handed out again it must
            // run, not be answered as cut off.
            batch.ledger = std::move(unmarked);
            static_cast<void>(co_await save(batch));
            // From here on the loop starts no further plan; the steps without a result stay
            // unanswered.
            batch.recorded = false;
            continue;
        }
        step.marked = true;
        // The action can be dereferenced because refused plans got their result in run_plans and
        // were passed over above.
        auto result = co_await run_action(mcp, *step.plan.action);
        co_await end_step(batch, step, std::move(result));
    }
    co_return true;
}

// A failed post is only logged, not tried again here. If the plan's result is in the ledger,
// handing the plan out again gets it answered from there.
asio::awaitable<void> tell(framework::App& app, std::uint64_t id, PlanResult result) {
    const auto status = status_word(result);
    const std::string word = result ? std::string{} : result.error().word;
    std::string path{result_path};
    auto body = result_body(id, result);
    if (co_await helper_writes::post_answer(app, std::move(path), std::move(body)))
        log::info(plans_log, "google watch: plan {} {} {}", id, status, word);
    else
        log::warn(plans_log, "google watch: plan {} {} {} but Corvane was not told", id, status, word);
}

}  // namespace

PlanResult failed(std::string_view word) {
    return std::unexpected(Outcome{.kind = OutcomeKind::failed, .word = std::string{word}});
}

// These words are also the ledger's stored states, so changing one makes older files unreadable to
// PlanLedger::parse.
std::string_view status_word(const PlanResult& result) {
    if (result) return "done";
    return result.error().kind == OutcomeKind::skipped ? "skipped" : "failed";
}

// A row without a usable id is dropped, since no result could be reported for it. A row with a
// good id but a bad action is kept, so its refusal can be told.
std::vector<PlanRow> plans_of(const Json* plans, std::string_view account) {
    std::vector<PlanRow> out;
    if (plans == nullptr || !plans->is_array()) return out;
    for (const auto& plan : *plans) {
        const auto* id = fields::member(plan, "id");
        // An id written as 12.0 or "12" is not a JSON integer and drops the row.
        if (id == nullptr || !id->is_number_integer()) continue;
        const auto value = fields::whole(id);
        if (!value || *value == 0) continue;
        out.push_back(PlanRow{.action = action_of(plan, account), .id = *value});
    }
    return out;
}

// The plan must name this very account and list between one and most_plan_ids messages before its
// kind is looked at. The error is the word that is later reported for the plan.
std::expected<Action, std::string> action_of(const Json& plan, std::string_view account) {
    const auto* owner = fields::text_member(plan, "account");
    if (owner == nullptr || *owner != account) return refuse(bad_args);
    const auto* list = fields::member(plan, "message_ids");
    if (list == nullptr || !list->is_array() || list->empty() || list->size() > most_plan_ids) return refuse(bad_args);
    auto ids = message_ids(*list);
    if (!ids) return refuse(ids.error());
    const auto* kind = fields::text_member(plan, "kind");
    if (kind == nullptr) return refuse(bad_args);
    // Archiving and marking as read are both label removals, so they share Modify with their
    // undos, which add the same label back.
    if (*kind == "archive") return Modify{.ids = std::move(*ids), .remove = {"INBOX"}};
    if (*kind == "mark_read") return Modify{.ids = std::move(*ids), .remove = {"UNREAD"}};
    if (*kind == "label") return label_of(plan, std::move(*ids), false);
    if (*kind == "reply") return reply_of(plan, std::move(*ids));
    if (*kind == "undo") return undo_of(plan, std::move(*ids));
    return refuse(bad_args);
}

// The handlers only create the coroutine for their kind, and it is awaited after the visit. Each
// one moves its parts out of action, which this frame owns.
asio::awaitable<PlanResult> run_action(google::Mcp& mcp, Action action) {
    auto ran = std::visit(text::overloaded{
                              [&](Modify& change) {
                                  return modified(mcp, std::move(change.ids), std::move(change.add),
                                                  std::move(change.remove));
                              },
                              [&](Label& label) { return run_label(mcp, std::move(label)); },
                              [&](Reply& reply) { return run_reply(mcp, std::move(reply)); },
                          },
                          action);
    co_return co_await std::move(ran);
}

// Sorts the plans into refused, already answered and still to run, runs the last group, then
// reports. The account's lock is held until the reports are out.
asio::awaitable<void> run_plans(std::vector<PlanRow> plans, framework::App& app, std::string account,
                                auth::AuthContext context, std::uint64_t user) {
    // Declared before the guard so that it is released after it, since the guard's mutex must
    // still exist when it unlocks.
    const auto lock = plans_lock(account);
    const auto held = co_await lock->lock();
    Batch batch{.app = app, .steps = {}};
    for (auto& plan : plans) {
        Step step{.plan = std::move(plan)};
        if (!step.plan.action) {
            step.result = failed(step.plan.action.error());
            step.refused = true;
        }
        batch.steps.push_back(std::move(step));
    }
    // If each plan was refused, the ledger is not read and no direct call is made; only the
    // refusals are reported.
    const bool any_to_run = std::ranges::any_of(batch.steps, [](const Step& step) { return !step.result; });
    if (any_to_run) {
        if (const auto data_dir = data_dir_of(app)) batch.ledger_path = plans_file(*data_dir, account);
        if (batch.ledger_path) {
            auto& ops = ops_of(app);
            auto read = co_await rt::blocking(app.state<rt::Runtime>(),
                                              [&batch, &ops] { return read_plans(*batch.ledger_path, ops); });
            if (read) {
                batch.ledger = std::move(*read);
            } else {
                // What ran before is unknown, so nothing may run again.
                log::warn(plans_log, "google watch: the plans record could not be read; no plan runs");
                batch.recorded = false;
            }
        }
        // Plans with a stored result are answered with it again. One still marked running was cut
        // off, because the lock rules out another run of this account in the process, and what it
        // did cannot be known.
        for (auto& step : batch.steps) {
            if (!batch.recorded) break;
            if (step.result) continue;
            const auto* seen = batch.ledger.find(step.plan.id);
            if (seen == nullptr) continue;
            if (seen->result)
                step.result = *seen->result;
            else
                co_await end_step(batch, step, failed(interrupted_unknown));
        }
    }
    // Asked again because the ledger may have answered everything, and then no direct call is
    // needed.
    if (batch.recorded && std::ranges::any_of(batch.steps, [](const Step& step) { return !step.result; })) {
        auto features = google::overrides_on("gmail.write").value_or(std::string());
        auto body = [&batch](google::Mcp& mcp) { return run_steps(mcp, batch); };
        auto ran = co_await google::direct_call(app, account, context.api_base, user, std::move(features),
                                                std::move(body));
        // Say plan 7 finished, 8 was marked but has no result, 9 never started and 10 was refused.
        // Then 7 keeps its result, 8 becomes interrupted_unknown, and 9 and 10 get the call's
        // error. Plan 9 is not entered in the ledger, so it can still run if handed out again.
        if (!ran) {
            // The run's word stands for every plan not answered before,
            // refused ones included.
            for (auto& step : batch.steps) {
                if (step.refused) step.result.reset();
                if (step.result) continue;
                if (step.marked) {
                    co_await end_step(batch, step, failed(interrupted_unknown));
                } else {
                    step.result = failed(ran.error());
                }
            }
        }
    }
    for (auto& step : batch.steps) {
        // Left unanswered only when the ledger could not be read or its mark
        // not saved: nothing ran, and the platform may hand it out again.
        if (!step.result) continue;
        co_await tell(app, step.plan.id, std::move(*step.result));
    }
}

// The key tells a skip from a failure: plan 7 gives {"id":7,"ok":true} when done and
// {"id":7,"ok":false,"skipped":"headers_unreadable"} when its headers could not be read.
Json result_body(std::uint64_t id, const PlanResult& result) {
    if (result) return Json{{"id", id}, {"ok", true}};
    const auto key = result.error().kind == OutcomeKind::skipped ? "skipped" : "error";
    return Json{{"id", id}, {"ok", false}, {key, result.error().word}};
}

std::string_view post_word(const inbox::PostError& error) {
    switch (error.kind) {
        case inbox::PostErrorKind::unauthorized:
            return "unauthorized";
        case inbox::PostErrorKind::not_here:
            return "refused";
        case inbox::PostErrorKind::gone:
        case inbox::PostErrorKind::conflict:
            return "conflict";
        case inbox::PostErrorKind::unreachable:
            return "unreachable";
        case inbox::PostErrorKind::other:
            break;
    }
    // An error of kind other with a status means that something answered, so 500 becomes
    // "refused"; status 0 becomes "unreachable".
    return error.status != 0 ? "refused" : "unreachable";
}

// Folds many failures into a few words, much like page_word, except that "auth_changed" becomes
// "not_homed_here" here. Words that are not listed become call_failed.
std::string_view read_word(std::string_view failure) {
    if (failure == timeout_word) return timeout_word;
    if (failure == bad_args) return bad_args;
    if (failure == needs_sign_in || failure == "account_missing") return needs_sign_in;
    if (failure == "not_homed_here" || failure == "not_owner" || failure == "auth_changed") return "not_homed_here";
    return call_failed;
}

}  // namespace corvane::agents::watch
