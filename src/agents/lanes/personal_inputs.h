#pragma once

// A private-lane session's input bindings, as far as its sink routes them.
// TODO(private lanes): the lanes replace this stand-in with their real
// bindings (receipt store, claim renewal and result posting). It binds input
// keys and the attempts captured for them, and records an ACK through the
// caller's store step, but keeps no dispatch intent, and so refuses every
// commit: nothing of a private lane is sent before its intent is durable.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/lanes/records/records.h"
#include "agents/session/object/port.h"
#include "agents/session/object/sink.h"
#include "auth/state.h"

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view no_confirmed_ack = "The private attempt has no confirmed ACK.";
inline constexpr std::string_view no_captured_attempt = "This input has no captured private attempt.";
inline constexpr std::string_view not_durable = "Input has no durable identity.";
inline constexpr std::string_view inputs_full = "Start a fresh private lane to accept more jobs.";

// A session holds at most this many jobs.
inline constexpr std::size_t max_inputs = 1'024;

// The attempt an input was bound to, and the sign-in it was accepted under.
struct Captured {
    Binding binding;
    auth::AuthContext context;
};

class Inputs {
public:
    // True for a new input, false for one already bound.
    [[nodiscard]] std::expected<bool, std::string> accept(const LaneProof& lane, const std::string& sid,
                                                          const session::TurnOrigin& origin);
    // False for a new job once the session holds `max_inputs`.
    [[nodiscard]] bool accepts_attempt(const Binding& attempt) const;
    [[nodiscard]] std::expected<std::optional<session::InputReceipt>, std::string> receipt(
        const LaneProof& lane, const session::TurnOrigin& origin, const session::DispatchFacts& facts) const;
    [[nodiscard]] std::expected<void, std::string> commit(const session::TurnOrigin& origin,
                                                          const session::DispatchFacts& facts,
                                                          const session::CommitStep& step) const;
    [[nodiscard]] std::optional<std::string> complete(const LaneProof& lane,
                                                      const session::OwnerCompletion& completion,
                                                      const session::TurnOrigin& origin);

    // Binds an accepted input to its attempt.
    void capture(const std::string& key, Captured captured);
    [[nodiscard]] std::expected<Captured, std::string> captured(const std::string& key) const;
    // The recording step of a private ACK: `record` stores the attempt as
    // acknowledged; the caller runs this under the sign-in's commit fence.
    [[nodiscard]] std::expected<void, std::string> ack(
        const std::string& key, const std::function<std::expected<void, std::string>()>& record) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;                // guarded by mutex_
    std::map<std::string, Captured> captured_;  // guarded by mutex_
};

inline constexpr bool inputs_are_stand_in = true;

}  // namespace corvane::agents::personal_jobs
