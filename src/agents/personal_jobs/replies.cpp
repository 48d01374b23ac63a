/*
 * Turns loosely typed JSON into the small values the lanes decide on. The readers go through the
 * `fields` helpers, which give a null pointer or an empty optional for a member that does not fit,
 * so each reader picks its own answer for that case instead of failing. `final_of` works on the
 * engine's side: it maps a completion to a state, falls back to `state_text` for a blank answer,
 * shortens the text with `cut` and collects token counts with `usage_of`.
 */
#include "agents/personal_jobs/replies.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/runtime/fields/json_fields.h"
#include "agents/session/object/port.h"
#include "text/trim.h"

namespace corvane::agents::personal_jobs {

namespace {

// The longest prefix of at most `limit` bytes that ends where a character
// begins.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[end]` is the first byte to be dropped; while it is a UTF-8 continuation byte, the cut
    // would split a character. Example: limit 4 and bytes 61 62 63 C3 A9 start at A9, step back to
    // C3 and keep the three bytes before it.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    text.resize(end);
    return text;
}

std::string_view state_text(FinalState state) {
    switch (state) {
        case FinalState::completed: return "The engine completed without a text answer.";
        case FinalState::cancelled: return "The engine confirmed cancellation.";
        case FinalState::interrupted_unknown: return "The engine connection ended; prior effects are unknown.";
        // `failed` leaves the switch so that the last return also answers for a value outside the
        // enumerators.
        case FinalState::failed: break;
    }
    return "The engine did not complete this job.";
}

// The snake_case name is also tried when the camelCase member exists but is not a whole number.
std::optional<std::uint64_t> count(const Json& source, std::string_view camel, std::string_view snake) {
    if (auto found = fields::whole(fields::member(source, camel))) return found;
    return fields::whole(fields::member(source, snake));
}

// The first source holding both counts; none of them: unknown.
Json usage_of(const std::optional<Json>& response, const std::string& engine, const std::string& job) {
    std::vector<const Json*> sources;
    if (response) {
        sources.push_back(fields::member(*response, "usage"));
        const Json* quota = fields::member(*response, "_meta");
        quota = quota == nullptr ? nullptr : fields::member(*quota, "quota");
        sources.push_back(quota == nullptr ? nullptr : fields::member(*quota, "token_count"));
    }
    // Input and output must come from the same source, so counts are not mixed. Example: a `usage`
    // with only `inputTokens` 5 is passed over, and a `token_count` with `input_tokens` 7 and
    // `output_tokens` 2 reports 7 and 2.
    for (const Json* source : sources) {
        if (source == nullptr) continue;
        const auto input = count(*source, "inputTokens", "input_tokens");
        const auto output = count(*source, "outputTokens", "output_tokens");
        if (!input || !output) continue;
        Json usage = Json::object();
        usage["state"] = "reported";
        usage["provider"] = engine;
        usage["input_tokens"] = *input;
        usage["output_tokens"] = *output;
        usage["reference"] = job;
        return usage;
    }
    return Json{{"state", "unknown"}};
}

}  // namespace

HostCheck read_host(const Json& reply, std::string_view machine_uid) {
    const auto* machine = fields::text_member(reply, "machine_uid");
    // The computer is compared before the epoch is looked at, so an epoch that belongs to another
    // computer is not returned.
    if (machine == nullptr || *machine != machine_uid) return OtherComputer{};
    const auto epoch = fields::whole(fields::member(reply, "host_epoch"));
    if (!epoch || *epoch == 0) return NoHostEpoch{};
    return *epoch;
}

AgentSettings read_agent(const Json& reply) {
    const Json* agent = fields::member(reply, "agent");
    if (agent == nullptr) return {};
    const Json* paid = fields::member(*agent, "allow_paid_usage");
    // The type test has to precede `get<bool>()`, which throws on a value that is not a boolean.
    return AgentSettings{.home_group = fields::whole(fields::member(*agent, "home_group")).value_or(0),
                         .allow_paid_usage = paid != nullptr && paid->is_boolean() && paid->get<bool>()};
}

bool result_echoed(const Json& reply, const Binding& binding, std::string_view state) {
    const auto* job = fields::text_member(reply, "job");
    const auto* posted = fields::text_member(reply, "state");
    const auto revision = fields::whole(fields::member(reply, "revision"));
    // `revision` is an optional: when it is missing it compares unequal to the binding's number,
    // so such a reply does not count as an echo.
    return job != nullptr && *job == binding.job && revision == binding.revision && posted != nullptr &&
           *posted == state;
}

std::vector<std::string> cancelled_jobs(const Json& reply) {
    std::vector<std::string> out;
    const Json* jobs = fields::member(reply, "jobs");
    if (jobs == nullptr || !jobs->is_array()) return out;
    for (const auto& element : *jobs) {
        const auto* state = fields::text_member(element, "state");
        if (state == nullptr || *state != "cancel_requested") continue;
        const auto* job = fields::text_member(element, "job");
        out.push_back(job != nullptr ? *job : std::string{});
    }
    return out;
}

std::vector<Json> claimed_jobs(const Json& reply) {
    const Json* jobs = fields::member(reply, "jobs");
    if (jobs == nullptr || !jobs->is_array()) return {};
    return {jobs->begin(), jobs->end()};
}

bool cancel_requested(const Json& reply) {
    const auto* state = fields::text_member(reply, "state");
    return state != nullptr && *state == "cancel_requested";
}

Final final_of(const session::OwnerCompletion& completion, const std::string& engine, const std::string& job) {
    // This value stands when the turn neither completed nor was refused before dispatch. Example:
    // `completed` false with outcome `cancelled` stays `interrupted_unknown`, because a
    // cancellation counts as confirmed only on a completed turn.
    auto state = FinalState::interrupted_unknown;
    // An input refused before its turn never reached the engine; the
    // refusal is its result.
    using Outcome = session::OwnerCompletion::Outcome;
    const auto outcome = completion.outcome.known();
    if (outcome == Outcome::not_dispatched)
        state = FinalState::failed;
    else if (completion.completed)
        state = outcome == Outcome::completed   ? FinalState::completed
                : outcome == Outcome::cancelled ? FinalState::cancelled
                                                : FinalState::failed;
    // Trimming comes before the cut, so surrounding blanks do not use up the byte limit, and a
    // text of blanks alone gets the state's words.
    auto text = std::string{text::trim(completion.text.text())};
    if (text.empty()) text = state_text(state);
    return Final{.state = state, .text = cut(std::move(text), max_text_bytes),
                 .usage = usage_of(completion.response, engine, job)};
}

}  // namespace corvane::agents::personal_jobs
