#pragma once

// The records steering exchanges with the platform and keeps for it: a
// steer delivery from the steers poll, the platform's answer to a claim,
// the steering receipt of one delivery and the context receipt of a
// running request turn. Each has one JSON form; every reader is strict
// about the keys it needs and ignores the rest, and also accepts the
// record as an array of its values in field order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/reader.h"
#include "text/words.h"

namespace corvane::agents::acp {
enum class SteeringOutcome;
}

namespace corvane::agents::steering {

// One steer for a running platform-request turn.
struct Delivery {
    std::uint64_t id = 0;  // the request that carries the steer message
    std::uint64_t steer = 0;
    std::string sid;
    std::uint64_t ownership_epoch = 0;
    std::uint64_t target_request = 0;
    std::uint64_t target_turn = 0;
    std::string prompt;
    friend bool operator==(const Delivery&, const Delivery&) = default;
};

// The delivery's state on the platform, of which steering acts on one; any
// other word is kept as read.
enum class ClaimState : std::uint8_t { queued };

inline constexpr auto claim_state_words = text::words<ClaimState>({{ClaimState::queued, "queued"}});

[[nodiscard]] inline text::OpenWord<ClaimState> claim_state_of(std::string_view word) {
    return text::OpenWord<ClaimState>::of(word, claim_state_words);
}

// The platform's answer to a claim of a delivery.
struct Claim {
    bool claimed = false;
    std::optional<std::string> claim;
    text::OpenWord<ClaimState> state = claim_state_of("");  // the empty word when absent
    friend bool operator==(const Claim&, const Claim&) = default;
};

// The result of one steered delivery.
struct Receipt {
    std::uint64_t request = 0;
    std::uint64_t steer = 0;
    std::string claim;
    acp::SteeringOutcome outcome{};
    std::string reason;  // "injected", "no_running_turn", "target_unavailable", "delivery_unconfirmed"
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// A running platform-request turn has begun to produce output.
struct ContextFact {
    std::uint64_t request = 0;
    std::uint64_t turn = 0;
    std::optional<std::string> attempt;
    friend bool operator==(const ContextFact&, const ContextFact&) = default;
};

[[nodiscard]] std::expected<Delivery, json::Error> read_delivery(const nlohmann::ordered_json& value);
[[nodiscard]] std::expected<Claim, json::Error> read_claim(const nlohmann::ordered_json& value);
[[nodiscard]] std::expected<Receipt, json::Error> read_receipt(const nlohmann::ordered_json& value);
[[nodiscard]] std::expected<ContextFact, json::Error> read_context(const nlohmann::ordered_json& value);

// {"request","steer","claim","outcome","reason"}, every key present.
[[nodiscard]] nlohmann::ordered_json to_json(const Receipt& receipt);
// {"request","turn","attempt"}, "attempt" left out when absent.
[[nodiscard]] nlohmann::ordered_json to_json(const ContextFact& fact);

}  // namespace corvane::agents::steering
