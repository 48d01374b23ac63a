#pragma once

// The rules that vet text before the type tool puts it into a page, and the
// small functions that put elements, counts and the agent's reason into the
// words of a recorded step.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::browser_tools {

// Which characters may follow a marker in a run (all ASCII).
enum class RunClass {
    key,         // letters, digits, "-" and "_"
    token,       // letters, digits and "_"
    access_key,  // capital letters and digits
};

// A password, one-time-code or card field, from a page script's element
// description; missing or mistyped members count as absent.
[[nodiscard]] bool credential_field(const nlohmann::ordered_json& element);
// A live key, a private key block or a card number anywhere in `text`.
[[nodiscard]] bool looks_like_live_secret(std::string_view text);
// Some occurrence of `marker` is followed at once by at least `minimum`
// characters of `run`.
[[nodiscard]] bool run_after(std::string_view text, std::string_view marker, std::size_t minimum, RunClass run);
// The modulus-10 check over decimal digits (each 0-9); an empty list passes.
[[nodiscard]] bool luhn(std::span<const std::uint8_t> digits);

// "the {noun}" or "the {noun} “{label}”".
[[nodiscard]] std::string element_words(const nlohmann::ordered_json& element);
// Decimal digits with a comma before every group of three from the right.
[[nodiscard]] std::string count_words(std::uint64_t count);
// The agent's reason as shown under a step: words joined by single spaces,
// at most 80 characters; none when blank.
[[nodiscard]] std::optional<std::string> quote(std::string_view why);
// The text with its first character in upper case (full mapping).
[[nodiscard]] std::string capital(std::string_view text);

// 32 lower-case hexadecimal digits of a random version-4 UUID.
[[nodiscard]] std::string new_id();
// Whole seconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t now_secs(std::chrono::system_clock::time_point now);

}  // namespace corvane::agents::browser_tools
