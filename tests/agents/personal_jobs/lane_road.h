#pragma once

// One private job's road as the end-to-end and crash-point tests drive it:
// the platform that hands the job to the "quick" lane until it has echoed a
// result for it, and grok on the login shell's path whose protocol side is
// the scripted adapter. Compiled once for both.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/personal_jobs/records/records.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/fake_platform.h"

namespace corvane::agents::personal_jobs::testing {

inline constexpr std::string_view road_job = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view road_prompt = "Summarise the week's notes.";
inline constexpr std::string_view road_answer = "Three notes, one decision.";
inline constexpr std::uint64_t road_epoch = 7;
inline constexpr std::string_view result_path = "/api/corvane/desktop/my-agent/result";

// The settings of the road: the quick lane on grok's "grok-4" under Full
// Access, paid usage allowed.
[[nodiscard]] Config road_config();

class RoadPlatform {
public:
    // Also starts the platform's test MCP server, whose tools every grant
    // names.
    RoadPlatform();
    // Answers as the platform of a person whose agent computer is `machine_uid`.
    void serve(const std::string& machine_uid);

    [[nodiscard]] std::string origin() const { return server.origin(); }
    // The final results posted, as {state, text, usage}.
    [[nodiscard]] std::vector<Json> results() const;
    [[nodiscard]] std::vector<Json> bodies(std::string_view path) const;
    [[nodiscard]] bool echoed() const;

private:
    support::Child tools_;
    mutable std::mutex mutex_;
    bool echoed_ = false;  // guarded by mutex_

public:
    support::FakePlatform server;
};

class RoadEngine {
public:
    RoadEngine();
    // grok signed in under `home`, its program in `bin`.
    void install(const std::filesystem::path& home, const std::filesystem::path& bin) const;
    // How often the adapter received the job's prompt, over all its runs.
    [[nodiscard]] std::size_t prompts_seen() const;

private:
    support::AdapterScenario scenario_;
};

}  // namespace corvane::agents::personal_jobs::testing
