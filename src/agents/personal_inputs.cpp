#include "agents/personal_inputs.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::personal_jobs {

namespace {

std::optional<std::string> key_of(const session::TurnOrigin& origin) {
    if (const auto* input = origin.owner_input()) return input->input;
    return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> Inputs::accept(const LaneProof& lane, const std::string& sid,
                                                const session::TurnOrigin& origin) {
    static_cast<void>(lane);
    static_cast<void>(sid);
    auto key = key_of(origin);
    if (!key) return std::unexpected(std::string{not_durable});
    std::lock_guard lock{mutex_};
    return keys_.insert(std::move(*key)).second;
}

bool Inputs::accepts_attempt(const Attempt& attempt) const {
    if (!attempt.value.is_object()) return false;
    const auto job = attempt.value.find("job");
    if (job == attempt.value.end() || !job->is_string()) return false;
    std::lock_guard lock{mutex_};
    return keys_.contains(job->get<std::string>());
}

std::expected<std::optional<session::InputReceipt>, std::string> Inputs::receipt(
    const LaneProof& lane, const session::TurnOrigin& origin, const session::DispatchFacts& facts) const {
    static_cast<void>(lane);
    static_cast<void>(facts);
    const auto key = key_of(origin);
    std::lock_guard lock{mutex_};
    if (!key || !keys_.contains(*key)) return std::unexpected(std::string{no_captured_attempt});
    return std::nullopt;
}

std::expected<void, std::string> Inputs::commit(const session::TurnOrigin& origin, const session::DispatchFacts& facts,
                                                const session::CommitStep& step) const {
    static_cast<void>(origin);
    static_cast<void>(facts);
    static_cast<void>(step);
    return std::unexpected(std::string{no_confirmed_ack});
}

std::optional<std::string> Inputs::complete(const LaneProof& lane, const session::OwnerCompletion& completion,
                                            const session::TurnOrigin& origin) {
    static_cast<void>(lane);
    static_cast<void>(completion);
    static_cast<void>(origin);
    return std::nullopt;
}

}  // namespace corvane::agents::personal_jobs
