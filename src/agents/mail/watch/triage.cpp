/*
 * Reads an account's triage settings and keeps the table that lets one drain at a time run for
 * each account. offer stores settings and tells the caller whether to start a drain; that drain
 * calls next before each pass until it gives nothing. Both change shared maps without locking, so
 * they belong inside triage_queues, as triage_said does it.
 */
#include "agents/mail/watch/triage.h"

#include <nlohmann/json.hpp>

#include "agents/connection/oneshot/job.h"
#include "agents/orders/records/text.h"
#include "agents/runtime/fields/json_fields.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

std::optional<Triage> triage_of(const Json* settings) {
    const Json* triage = settings != nullptr ? fields::member(*settings, "triage") : nullptr;
    if (triage == nullptr || !triage->is_object()) return std::nullopt;
    const Json* on = fields::member(*triage, "on");
    // Requires the JSON value true; 1 or "true" leaves triage off.
    if (on == nullptr || *on != true) return std::nullopt;
    Triage out;
    const auto* mode = fields::text_member(*triage, "mode");
    out.server = mode != nullptr && *mode == "server";
    const auto* words = fields::text_member(*triage, "words");
    // Blank or overlong words make a local sort impossible, so the settings are rejected; for a
    // platform sort they are merely left empty.
    if (words != nullptr && !text::trim(*words, text::separator_space).empty() &&
        orders::char_count(*words) <= most_words_chars)
        out.words = *words;
    else if (!out.server)
        return std::nullopt;
    const auto* effort = fields::text_member(*triage, "effort");
    if (effort != nullptr && oneshot::plain_word(*effort)) out.effort = *effort;
    return out;
}

bool Queues::offer(const std::string& account, Triage triage) {
    auto& queue = queues[account];
    queue.triage = std::move(triage);
    // Sets the flag and returns the opposite of its old value: a first offer gives true, a second
    // during the drain gives false but its settings still serve the next pass.
    return !std::exchange(queue.running, true);
}

std::optional<std::pair<Triage, std::vector<Json>>> Queues::next(std::string_view account, std::vector<Json> rows) {
    const auto found = queues.find(account);
    if (found != queues.end() && found->second.triage && !rows.empty())
        return std::pair{*found->second.triage, std::move(rows)};
    // Erasing the entry also clears its running flag, so the next offer starts a new drain.
    if (found != queues.end()) queues.erase(found);
    return std::nullopt;
}

TriageTable& triage_table() {
    static TriageTable table;
    return table;
}

// For the words quota, quota, none, none the results are true, false, true, false.
bool triage_said(std::string_view account, std::optional<std::string_view> word) {
    return triage_queues([&](Queues& queues) {
        const auto found = queues.said.find(account);
        if (!word) {
            if (found == queues.said.end()) return false;
            queues.said.erase(found);
            return true;
        }
        if (found == queues.said.end()) {
            queues.said.emplace(std::string{account}, std::string{*word});
            return true;
        }
        if (found->second == *word) return false;
        found->second = std::string{*word};
        return true;
    });
}

}  // namespace corvane::agents::watch
