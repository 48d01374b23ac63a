#include "agents/local_secrets.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::local_secrets {

std::string scrub_any(std::string_view text) {
    // TODO(#engine-sign-in-and-local-secrets): no secret is known yet, so
    // there is nothing to replace.
    return std::string{text};
}

nlohmann::ordered_json scrub_line(std::string_view sid, std::string_view kind, const nlohmann::ordered_json& value) {
    static_cast<void>(sid);
    static_cast<void>(kind);
    return value;
}

}  // namespace corvane::agents::local_secrets
