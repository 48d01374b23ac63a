/*
 * Keeps an ordered list of plans with their last change and outcome, and turns it into JSON and
 * back. Each change moves its plan to the back of the list, which is what lets prune cut from the
 * front. Reading is strict: one malformed row refuses the whole ledger, so a caller never acts on
 * half a record. save_plans prunes before it writes, so the size limits are applied at each save.
 */
#include "agents/mail/watch/plan_ledger.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/mail/watch/record.h"
#include "agents/runtime/fields/json_fields.h"
#include "json/reader.h"

namespace corvane::agents::watch {

namespace {

constexpr std::string_view running_word = "running";

struct StateWord {
    std::string_view word;
    bool done;
    // Read only for rows that are not done.
    OutcomeKind kind;
};
// These words must match what status_word returns, since to_bytes writes that and parse refuses
// any other state. The running state is handled before this table is searched.
constexpr std::array<StateWord, 3> state_words = {{
    {"done", true, OutcomeKind::failed},
    {"failed", false, OutcomeKind::failed},
    {"skipped", false, OutcomeKind::skipped},
}};

// A row needs a non-zero id, an integer time and a known state; failed and skipped rows need their
// word as well. A running row comes back with no result.
std::optional<LedgerPlan> plan_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto id = fields::whole(fields::member(value, "id"));
    const auto* at = fields::member(value, "at");
    const auto* state = fields::text_member(value, "state");
    if (!id || *id == 0 || at == nullptr || !at->is_number_integer() || state == nullptr) return std::nullopt;
    LedgerPlan plan{.id = *id, .at = at->get<std::int64_t>()};
    if (*state == running_word) return plan;
    const auto known = std::ranges::find(state_words, *state, &StateWord::word);
    if (known == state_words.end()) return std::nullopt;
    if (known->done) {
        plan.result = PlanResult{};
        return plan;
    }
    const auto* word = fields::text_member(value, "word");
    if (word == nullptr) return std::nullopt;
    plan.result = std::unexpected(Outcome{.kind = known->kind, .word = *word});
    return plan;
}

}  // namespace

std::optional<PlanLedger> PlanLedger::parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* version = fields::member(*parsed, "version");
    const auto* plans = fields::member(*parsed, "plans");
    if (version == nullptr || *version != 1 || plans == nullptr || !plans->is_array()) return std::nullopt;
    PlanLedger ledger;
    for (const auto& element : *plans) {
        auto plan = plan_of(element);
        // A repeated id is refused because find would reach only the first of the two rows and
        // hide what the other one says.
        if (!plan || ledger.find(plan->id) != nullptr) return std::nullopt;
        ledger.plans_.push_back(std::move(*plan));
    }
    return ledger;
}

std::string PlanLedger::to_bytes() const {
    Json plans = Json::array();
    for (const auto& plan : plans_) {
        Json row{{"id", plan.id}, {"at", plan.at}};
        if (!plan.result) {
            row["state"] = running_word;
        } else {
            row["state"] = status_word(*plan.result);
            if (!plan.result->has_value()) row["word"] = plan.result->error().word;
        }
        plans.push_back(std::move(row));
    }
    // With the replace handler, invalid UTF-8 in an outcome word is written as a replacement
    // character; the default handler would throw and the save would be lost.
    return Json{{"version", 1}, {"plans", std::move(plans)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const LedgerPlan* PlanLedger::find(std::uint64_t id) const {
    const auto found = std::ranges::find(plans_, id, &LedgerPlan::id);
    return found == plans_.end() ? nullptr : &*found;
}

// Finds or creates the entry and puts it last: with ids 3, 5, 8, a call for 5 leaves 3, 8, 5. The
// reference holds only until the list changes again.
LedgerPlan& PlanLedger::plan(std::uint64_t id) {
    // A change moves the plan to the back, so pruning drops the stalest.
    LedgerPlan kept{.id = id};
    if (const auto found = std::ranges::find(plans_, id, &LedgerPlan::id); found != plans_.end()) {
        kept = std::move(*found);
        plans_.erase(found);
    }
    return plans_.emplace_back(std::move(kept));
}

void PlanLedger::mark_running(std::uint64_t id, std::int64_t now) {
    auto& marked = plan(id);
    marked.at = now;
    marked.result.reset();
}

void PlanLedger::set_result(std::uint64_t id, std::int64_t now, PlanResult result) {
    auto& ended = plan(id);
    ended.at = now;
    ended.result = std::move(result);
}

// The age limit is inclusive: at now = 1,000,000 the cutoff is 395,200, so a plan changed at that
// second stays and one from 395,199 goes. If 1,003 plans are left, the first three are erased,
// which are the stalest because of the list's order.
void PlanLedger::prune(std::int64_t now) {
    const auto oldest = now - static_cast<std::int64_t>(plans_keep.count());
    std::erase_if(plans_, [oldest](const LedgerPlan& plan) { return plan.at < oldest; });
    if (plans_.size() > plans_most)
        plans_.erase(plans_.begin(), plans_.begin() + static_cast<std::ptrdiff_t>(plans_.size() - plans_most));
}

// The local name "ann" gives ann.plans.json in the folder of that account's watch file.
std::optional<std::filesystem::path> plans_file(const std::filesystem::path& data_dir, std::string_view local) {
    auto record = google::watch_file(data_dir, local);
    if (!record) return std::nullopt;
    return record->parent_path() / (std::string{local} + ".plans.json");
}

std::optional<PlanLedger> read_plans(const std::filesystem::path& path, durable::FileOps& ops) {
    auto bytes = durable::read(path, ops);
    if (!bytes) {
        if (bytes.error().kind == durable::ErrorKind::not_found) return PlanLedger{};
        return std::nullopt;
    }
    return PlanLedger::parse(*bytes);
}

std::expected<void, durable::IoError> save_plans(const std::filesystem::path& path, PlanLedger& ledger,
                                                 std::int64_t now, durable::FileOps& ops) {
    // This also drops the stale plans from the caller's ledger in memory, even if the write then
    // fails.
    ledger.prune(now);
    return durable::save(path, ledger.to_bytes(), durable::Private::yes, ops);
}

}  // namespace corvane::agents::watch
