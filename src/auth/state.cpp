#include "auth/state.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <glib.h>

#include "app/constants.h"
#include "log/log.h"
#include "web/origin.h"

namespace corvane::auth {

namespace {

constexpr std::string_view log_target = "corvane::auth";

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Unset, not UTF-8, or empty after trimming counts as no value.
std::optional<std::string_view> setting(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || g_utf8_validate(raw, -1, nullptr) == FALSE) return std::nullopt;
    const std::string_view value = trim(raw);
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> http_origin(std::string_view value) {
    auto origin = web::http_origin(trim(value));
    if (!origin) return std::nullopt;
    return origin->serialize();
}

}  // namespace

std::string api_base_from_env() {
    const auto api_base = setting("MY_CORVANE_API_BASE");
    const auto document = setting("MY_CORVANE_URL");
    if (api_base) {
        if (auto origin = http_origin(*api_base)) return *origin;
        log::warn(log_target, "auth: MY_CORVANE_API_BASE is not an http(s) origin; ignoring");
    }
    if (document)
        if (auto origin = http_origin(*document)) return *origin;
    return std::string{app::constants::api_origin};
}

}  // namespace corvane::auth
