#pragma once

// Reading members of outside JSON without throwing: included only by the
// .cpp files that read it (engine steps, one-shot jobs, the inbox poll).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::agents::fields {

using Json = nlohmann::ordered_json;

[[nodiscard]] inline const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

[[nodiscard]] inline const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative JSON integer, as written (no fraction or exponent).
[[nodiscard]] inline std::optional<std::uint64_t> whole(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace corvane::agents::fields
