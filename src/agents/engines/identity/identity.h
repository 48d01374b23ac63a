#pragma once

// Account identity checks: a stable key from the account facts an engine
// reports, registrations of one engine compared by it, and the check that
// gates new sessions on an account.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/engines/rows/identity/identity_check.h"

namespace corvane::agents::engines {
struct Account;
struct EngineReadiness;
struct ProfileReadiness;
}  // namespace corvane::agents::engines

namespace corvane::agents::identity {

[[nodiscard]] std::optional<std::string> key(const engines::Account& account);
[[nodiscard]] std::optional<std::string> observation_key(const engines::Account& account);
// The member as plain text: a string, trimmed 1 to 256 bytes, no control
// character.
[[nodiscard]] std::optional<std::string> text(const nlohmann::ordered_json& object, std::string_view member);
[[nodiscard]] bool accepts_session(const std::optional<std::string>& expected,
                                   const std::optional<engines::Account>& observed);
[[nodiscard]] bool changed(const std::optional<engines::Account>& before, const std::optional<engines::Account>& after);
[[nodiscard]] Check check(const engines::EngineReadiness& row, const engines::ProfileReadiness& account);
// Stores every account's check, clears `ready` of blocked ones, stamps the
// row with the next revision and mirrors the default account.
void publish(engines::EngineReadiness& row);
[[nodiscard]] std::optional<std::string> require(const engines::EngineReadiness& row, std::string_view account_id);

// The process-wide publication counter, 1 at launch.
[[nodiscard]] std::atomic<std::uint64_t>& revision();

}  // namespace corvane::agents::identity
