/*
 * Wraps a single start attempt in two nested retries. The inner one, run_fresh_attempt, reacts to
 * a load failure; the outer one, run_start_inner, checks the store once and then loops while a
 * capacity model is to blame. The seed carries state between rounds: its retry count and cleared
 * session id shape the next attempt.
 */
#include "agents/commands/launch/attempts/start_inner.h"

#include <cstdint>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using model_selection::StartFailure;

// The first attempt and four retries, each on the next capacity model.
constexpr std::uint64_t max_capacity_retries = 4;

// The failed session ran on a model chosen for capacity.
bool failed_on_capacity_model(const AttemptResult& result) {
    // A success, another failure kind, or a missing or differently shaped runtime selection counts
    // as no, which ends the outer loop.
    if (result || result.error().kind() != FailureKind::candidate) return false;
    const session::SessionSummary* summary = result.error().summary();
    if (summary == nullptr || !summary->runtime_selection) return false;
    const auto& selection = *summary->runtime_selection;
    if (!selection.is_object()) return false;
    const auto source = selection.find("source");
    return source != selection.end() && source->is_string() && source->get_ref<const std::string&>() == "capacity";
}

}  // namespace

boost::asio::awaitable<AttemptResult> run_fresh_attempt(StartRequest request, StartSeed seed, Attempt once) {
    // Named first: GCC 12 miscompiles such temporaries inside co_await.
    StartRequest first_request = request;
    StartSeed first_seed = seed.clone();
    AttemptResult result = co_await once(std::move(first_request), std::move(first_seed));
    if (result || result.error().kind() != FailureKind::load || !seed.continue_from) co_return result;
    // Just the session id is cleared and the detail replaced; the rest of the continuation reaches
    // the second attempt.
    seed.continue_from->acp_session_id.reset();
    seed.continue_from->detail = std::string{reload_note};
    co_return co_await once(std::move(request), std::move(seed));
}

boost::asio::awaitable<AttemptResult> run_start_inner(StartRequest request, StartSeed seed,
                                                      recovery::StoreCheck* store, Attempt once) {
    if (store != nullptr && request.anchor.is_agent()) {
        if (auto checked = store->check_store(); !checked) co_return std::unexpected(StartFailure{checked.error()});
    }
    for (;;) {
        StartRequest attempt_request = request;
        StartSeed attempt_seed = seed.clone();
        AttemptResult result = co_await run_fresh_attempt(std::move(attempt_request), std::move(attempt_seed), once);
        // Starting from 0, the count reaches 4 after four retries, and the fifth failure is
        // returned.
        if (!failed_on_capacity_model(result) || seed.capacity_retries >= max_capacity_retries) co_return result;
        // Kept in the seed so the next clone carries it into the attempt. A seed that arrives with
        // 3 gets one more retry.
        ++seed.capacity_retries;
        if (seed.continue_from) seed.continue_from->acp_session_id.reset();
    }
}

}  // namespace corvane::agents::commands
