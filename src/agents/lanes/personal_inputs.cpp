#include "agents/lanes/personal_inputs.h"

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
    if (!keys_.contains(*key) && keys_.size() >= max_inputs) return std::unexpected(std::string{inputs_full});
    return keys_.insert(std::move(*key)).second;
}

bool Inputs::accepts_attempt(const Binding& attempt) const {
    std::lock_guard lock{mutex_};
    if (const auto bound = captured_.find(attempt.job); bound != captured_.end())
        return bound->second.binding == attempt;
    // A full table refuses every new job, so the pass must not keep
    // claiming jobs for this session.
    return keys_.contains(attempt.job) || keys_.size() < max_inputs;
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

void Inputs::capture(const std::string& key, Captured captured) {
    std::lock_guard lock{mutex_};
    if (keys_.contains(key)) captured_.insert_or_assign(key, std::move(captured));
}

std::expected<Captured, std::string> Inputs::captured(const std::string& key) const {
    std::lock_guard lock{mutex_};
    const auto found = captured_.find(key);
    if (found == captured_.end()) return std::unexpected(std::string{no_captured_attempt});
    return found->second;
}

std::expected<void, std::string> Inputs::ack(const std::string& key,
                                             const std::function<std::expected<void, std::string>()>& record) const {
    if (auto bound = captured(key); !bound) return std::unexpected(std::move(bound.error()));
    return record();
}

std::optional<std::string> Inputs::complete(const LaneProof& lane, const session::OwnerCompletion& completion,
                                            const session::TurnOrigin& origin) {
    static_cast<void>(lane);
    static_cast<void>(completion);
    static_cast<void>(origin);
    return std::nullopt;
}

}  // namespace corvane::agents::personal_jobs
