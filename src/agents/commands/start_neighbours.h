#pragma once

// What the start checks use of modules that have not landed: the
// supervisor's refusal reasons and notes, and the private lanes'
// configuration. Their owners replace these with their own records.
// TODO(supervisor, private lanes): move into their modules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::agents::supervisor {

// Why an agent cannot run; the order is the wire order.
enum class Reason : std::uint8_t {
    signed_out,
    quota,
    paid_usage,
    lookup_failed,
    owner_mismatch,
    setup_incomplete,
    provenance_unknown,
    adapter,
    engine_blocked,
    updating,
    folder,
    binding,
    stopped,
    elsewhere,
    crashed,
    unknown,
    resources,
    resource_limit,
    disk_full,
    keychain_locked,
    permission_mode,
    startup_pending,
};

[[nodiscard]] std::string_view wire_word(Reason reason);
// A refusal with this reason may succeed on another account.
[[nodiscard]] bool is_candidate(Reason reason);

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

}  // namespace corvane::agents::personal_jobs
