#pragma once

// What the private lanes read of the platform's replies and of the engine's
// answer to a turn. Each reader takes the value as it came and never
// throws: a member of another type reads as missing.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/personal_jobs/records/records.h"

namespace corvane::agents::session {
struct OwnerCompletion;
}

namespace corvane::agents::personal_jobs {

// "my-agent/host": another computer is the person's agent computer, or the
// host epoch, which must be a whole number other than 0.
struct OtherComputer {};
struct NoHostEpoch {};
using HostCheck = std::variant<OtherComputer, NoHostEpoch, std::uint64_t>;
[[nodiscard]] HostCheck read_host(const Json& reply, std::string_view machine_uid);

// "my-agent": the home workspace (0 when missing or not a whole number) and
// whether paid usage is allowed (only the boolean true allows it).
struct AgentSettings {
    std::uint64_t home_group = 0;
    bool allow_paid_usage = false;
};
[[nodiscard]] AgentSettings read_agent(const Json& reply);

// A result post's reply settles the receipt only when it names the posted
// job, revision and state.
[[nodiscard]] bool result_echoed(const Json& reply, const Binding& binding, std::string_view state);

// The private inbox's jobs whose cancellation was asked for, in order; a
// job named by no text counts as the empty text.
[[nodiscard]] std::vector<std::string> cancelled_jobs(const Json& reply);

// The claim reply's jobs, in order; none when it holds no list.
[[nodiscard]] std::vector<Json> claimed_jobs(const Json& reply);

// A renewal's reply asks for the job's cancellation.
[[nodiscard]] bool cancel_requested(const Json& reply);

// The final result of a turn: its state, its text (blank: the state's own
// words; cut at a character boundary to 8,192 bytes) and its usage, the
// engine's reported counts when the response carries both.
[[nodiscard]] Final final_of(const session::OwnerCompletion& completion, const std::string& engine,
                             const std::string& job);

}  // namespace corvane::agents::personal_jobs
