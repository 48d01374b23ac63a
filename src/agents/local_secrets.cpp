#include "agents/local_secrets.h"

namespace corvane::agents::local_secrets {

std::string scrub_any(std::string_view text) {
    // TODO(#engine-sign-in-and-local-secrets): no secret is known yet, so
    // there is nothing to replace.
    return std::string{text};
}

}  // namespace corvane::agents::local_secrets
