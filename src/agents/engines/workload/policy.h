#pragma once

// The deep-work policy a platform agent's type mapping may carry: reading
// it, checking it, and whether the engine's installed versions can carry it
// (resolve/resolve.h chooses it for one session start). Pure functions;
// nothing is stored between calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::agents::engines {
struct AdapterState;
}

namespace corvane::agents::workload {

using Json = nlohmann::ordered_json;

// A file prepared for one policy. The file is removed when the last holder
// releases the artifact; a failed removal is ignored.
class Artifact {
public:
    explicit Artifact(std::filesystem::path path) : path_{std::move(path)} {}
    ~Artifact();
    Artifact(const Artifact&) = delete;
    Artifact& operator=(const Artifact&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Choice {
    std::string model;
    std::string effort;  // "low", "medium" or "high" once the policy is valid
    friend bool operator==(const Choice&, const Choice&) = default;
};

struct Policy {
    std::uint8_t version = 0;
    Choice routine;
    Choice deep;
    std::string trigger;
    std::uint8_t max_turns = 0;
    // Copies share it; never read or written as JSON.
    std::shared_ptr<const Artifact> artifact;

    [[nodiscard]] bool valid(engines::EngineId engine) const;

    // Artifacts are equal when both are absent, shared, or name one path.
    friend bool operator==(const Policy& a, const Policy& b);
};

struct Unavailable {
    enum class Reason : std::uint8_t { unknown, unverified, old };
    enum class Component : std::uint8_t { adapter, cli };

    std::optional<std::string> adapter;  // major.minor.patch
    std::optional<std::string> cli;      // major.minor.patch
    Reason reason = Reason::unknown;
    Component component = Component::adapter;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

// Exactly the five keys (or an array of the five values in field order);
// none on any other shape.
[[nodiscard]] std::optional<Policy> read_policy(const Json& value);
[[nodiscard]] Json to_json(const Policy& policy);
// "reason", "component", then "adapter" and "cli" when known.
[[nodiscard]] Json to_json(const Unavailable& unavailable);

struct Supported {
    friend bool operator==(const Supported&, const Supported&) = default;
};
struct NotApplicable {
    friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
};
using Verdict = std::variant<Supported, NotApplicable, Unavailable>;

// Whether the engine's adapter and command-line tool versions can carry a
// policy; `cli_version` is the tool's version output.
[[nodiscard]] Verdict verdict(engines::EngineId engine, const engines::AdapterState& adapter,
                              std::string_view cli_version);

struct NoPolicy {
    friend bool operator==(const NoPolicy&, const NoPolicy&) = default;
};
// What a session start is given (resolve/resolve.h chooses it).
using Resolved = std::variant<NoPolicy, Unavailable, Policy>;

// 1 to 64 bytes of ASCII letters, digits and "-._[]", starting with a letter
// or digit.
[[nodiscard]] bool is_model_id(std::string_view text);

}  // namespace corvane::agents::workload
