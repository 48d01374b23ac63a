#pragma once

// The model selection of a session start: how the model was chosen and
// what the session asks the engine for, with the deep-work outcome beside
// it; and the typed failure of a start attempt. Only the six chosen fields
// are written; the rest still takes part in equality, so a change of
// deep-work outcome counts as a changed selection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/capacity/usage/usage.h"
#include "agents/engines/workload/policy.h"
#include "agents/signin/local_secrets/scrubbed.h"

namespace corvane::agents::engines {
struct Provider;
}
namespace corvane::agents::profiles {
struct FallbackAccount;
}
namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents::model_selection {

inline constexpr std::size_t max_model_chars = 64;
inline constexpr std::size_t max_effort_chars = 32;

// The refusal of every model setting that cannot be resolved.
inline constexpr std::string_view model_type_error =
    "My Corvane could not resolve this agent’s model type. Reload Agent settings and repair its model type or backup "
    "choice; no work started.";

struct Selection {
    std::string source;  // "legacy", "fixed", "pin", "mapping" or "capacity"
    std::optional<std::string> model_type{};
    std::optional<std::uint64_t> mapping_version{};
    std::optional<std::string> published_at{};
    std::optional<std::string> requested_model{};
    std::optional<std::string> requested_effort{};
    // Not written: the "type_mapping" key used (an engine's wire name) and
    // the deep-work outcome.
    std::optional<std::string> mapping_target{};
    std::optional<workload::Policy> workload{};
    std::optional<workload::Unavailable> workload_unavailable{};

    // Only the source, model and effort set.
    [[nodiscard]] static Selection fixed(std::string source, std::optional<std::string> model,
                                         std::optional<std::string> effort);

    // A mapped Claude Opus request moves to the newer Opus the engine
    // offers; any other selection comes back unchanged.
    [[nodiscard]] Selection prefer_available_opus(const nlohmann::ordered_json& config_options) const;

    // Launch pipeline: a source that names exact model and effort.
    [[nodiscard]] static bool strict(std::string_view source);

    friend bool operator==(const Selection&, const Selection&) = default;
};

// "source" always, then each present optional in field order.
[[nodiscard]] nlohmann::ordered_json to_json(const Selection& selection);
// An object with the six written keys, or an array of their six values in
// the same order; "source" is required, the rest may be absent or null.
[[nodiscard]] std::expected<Selection, std::string> read_selection(const nlohmann::ordered_json& value);

enum class MayBeEmpty : bool { no, yes };

// An exact model or effort text: no white space or control characters, at
// most `max_chars` characters. Absent (nullptr), null and the empty text are
// none when they may be, else the model-type error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> exact(const nlohmann::ordered_json* value,
                                                                           std::size_t max_chars,
                                                                           MayBeEmpty may_be_empty);

// The "type_mapping" key for the engine and the account's provider.
[[nodiscard]] std::expected<std::string, std::string> mapping_target(std::string_view engine,
                                                                     const engines::Provider* provider);

struct ResolveInput {
    const nlohmann::ordered_json& launch_settings;
    std::string_view engine;  // wire name
    const profiles::FallbackAccount* backup = nullptr;
    // The start request's own; kept only on the legacy path.
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    const engines::Provider* provider = nullptr;
};

[[nodiscard]] std::expected<Selection, std::string> resolve(ResolveInput in);

enum class FailureKind : std::uint8_t {
    candidate,   // the account or model being tried; another may do
    unverified,  // the engine did not confirm the model choice
    plain,
    load,       // a continued session's saved conversation did not load
    transient,  // may pass when the same start is tried later
};

// A failed start attempt; it becomes text only where a command answers.
// Its text may quote the engine (a refused option, a failed load), so it is
// kept scrubbed: the start's answer, the failed session's detail and the
// agent's refusal detail made from it never hold a known value.
class StartFailure {
public:
    // Plain; implicit, so that a stage can return a refusal text as it is.
    StartFailure(std::string text);
    StartFailure(FailureKind kind, std::string text);
    // Of session `sid`: its text also hides that session's own values.
    StartFailure(std::string_view sid, FailureKind kind, std::string text);

    [[nodiscard]] static StartFailure candidate(std::string text);
    [[nodiscard]] static StartFailure capacity(usage::LaunchReason reason);
    [[nodiscard]] static StartFailure admission(usage::AvailabilityBlock block);
    // `what` is the word not confirmed ("effort").
    [[nodiscard]] static StartFailure unverified(std::string_view what);

    // Replaces any summary already held.
    [[nodiscard]] StartFailure with_summary(session::SessionSummary summary) &&;

    [[nodiscard]] std::string text() const { return text_.text(); }
    [[nodiscard]] FailureKind kind() const { return kind_; }
    [[nodiscard]] const std::optional<usage::AvailabilityBlock>& block() const { return block_; }
    [[nodiscard]] const std::optional<usage::LaunchReason>& launch_reason() const { return launch_reason_; }
    [[nodiscard]] const session::SessionSummary* summary() const { return summary_.get(); }

private:
    local_secrets::Scrubbed text_;
    FailureKind kind_;
    std::optional<usage::AvailabilityBlock> block_;
    std::optional<usage::LaunchReason> launch_reason_;
    std::shared_ptr<const session::SessionSummary> summary_;
};

}  // namespace corvane::agents::model_selection
