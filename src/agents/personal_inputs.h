#pragma once

// A private-lane session's input bindings, as far as its sink routes them.
// TODO(private lanes): the lanes replace this stand-in with their real
// bindings (attempt, sign-in context, receipt store, ACK, claim renewal and
// result posting). It binds input keys only, has no ACKs, and so refuses
// every commit: nothing of a private lane is sent without a confirmed ACK.

#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agents/session/port.h"
#include "agents/session/sink.h"

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view no_confirmed_ack = "The private attempt has no confirmed ACK.";
inline constexpr std::string_view no_captured_attempt = "This input has no captured private attempt.";
inline constexpr std::string_view not_durable = "Input has no durable identity.";

class Inputs {
public:
    // True for a new input, false for one already bound.
    [[nodiscard]] std::expected<bool, std::string> accept(const LaneProof& lane, const std::string& sid,
                                                          const session::TurnOrigin& origin);
    [[nodiscard]] bool accepts_attempt(const Attempt& attempt) const;
    [[nodiscard]] std::expected<std::optional<session::InputReceipt>, std::string> receipt(
        const LaneProof& lane, const session::TurnOrigin& origin, const session::DispatchFacts& facts) const;
    [[nodiscard]] std::expected<void, std::string> commit(const session::TurnOrigin& origin,
                                                          const session::DispatchFacts& facts,
                                                          const session::CommitStep& step) const;
    [[nodiscard]] std::optional<std::string> complete(const LaneProof& lane,
                                                      const session::OwnerCompletion& completion,
                                                      const session::TurnOrigin& origin);

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;  // guarded by mutex_
};

inline constexpr bool inputs_are_stand_in = true;

}  // namespace corvane::agents::personal_jobs
