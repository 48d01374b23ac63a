#pragma once

// What the start checks use of their neighbours: the supervisor's refusal
// notes, and the private lanes' configuration, which has not landed.
// TODO(private lanes): its module takes the lane records.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/session/records/session.h"
#include "agents/session/object/port.h"
#include "agents/runtime/state/siblings.h"
#include "agents/supervisor/reasons.h"

namespace corvane::agents::supervisor {

// The supervisor's record of refused starts, so that it does not retry a
// start that cannot succeed.
class RefusalNotes {
public:
    virtual ~RefusalNotes() = default;
    // `account` is (engine wire name, account id or "default").
    virtual void note_refusal(std::uint64_t agent, Reason reason,
                              std::optional<std::pair<std::string, std::string>> account) = 0;
    virtual void note_refusal_detail(std::uint64_t agent, std::string text) = 0;
};


}  // namespace corvane::agents::supervisor

namespace corvane::agents::personal_jobs {

struct LaneConfig {
    bool enabled = false;
    std::string engine;
    std::string profile;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    friend bool operator==(const LaneConfig&, const LaneConfig&) = default;
};

struct Config {
    std::uint64_t revision = 0;
    std::string policy;
    bool allow_paid_usage = false;
    std::map<std::string, LaneConfig> lanes;  // by lane name
    friend bool operator==(const Config&, const Config&) = default;
};

// Refuses a configuration without the three lanes and a policy, or with an
// enabled lane lacking its engine, account or model.
[[nodiscard]] std::expected<void, std::string> validate(const Config& config);

// The members of a lane proof the start checks read.
struct ProofFields {
    std::string origin;  // of the proof's scope
    std::uint64_t owner = 0;
    std::string machine_uid;
    std::uint64_t host_epoch = 0;
    std::string lane;
    std::uint64_t config_revision = 0;
    std::string policy;
    friend bool operator==(const ProofFields&, const ProofFields&) = default;
};
// None when the proof's record lacks one of them.
[[nodiscard]] std::optional<ProofFields> fields_of(const LaneProof& proof);
// Whose private lanes these are: origin, owner and computer, as one key.
[[nodiscard]] inline Scope scope_of(std::string_view origin, std::uint64_t owner, std::string_view machine_uid) {
    return fmt::format("{}\n{}\n{}", origin, owner, machine_uid);
}
// Refuses a proof that does not read, or whose start is not the person's
// private agent under the proof's own owner.
[[nodiscard]] std::expected<void, std::string> validate(const LaneProof& proof, const session::SessionAnchor& anchor,
                                                        const session::AgentProvenance& provenance);

// The private-job receipt store, where the lanes' configuration is kept.
class LaneStore {
public:
    virtual ~LaneStore() = default;
    // The stored configuration, or the store's refusal.
    [[nodiscard]] virtual std::expected<Config, std::string> stored_config() = 0;
};

inline constexpr bool lanes_are_stand_ins = true;

}  // namespace corvane::agents::personal_jobs
