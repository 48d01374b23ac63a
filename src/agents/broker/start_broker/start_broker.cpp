/*
 * Turns a failed grant into what can be shown and acted on: the variant in `failure` picks the
 * message, and the platform's word or HTTP status picks the supervisor's reason.
 */
#include "agents/broker/start_broker/start_broker.h"

#include <variant>

#include <fmt/format.h>

#include "text/overloaded.h"

namespace corvane::agents::broker {

std::string MintError::shown() const {
    return std::visit(text::overloaded{
                          [](const Local& local) { return local.text; },
                          [](const Refused& refused) {
                              return fmt::format("{} (HTTP {})", refused.text, refused.status);
                          },
                      },
                      failure);
}

supervisor::Reason MintError::word() const {
    const auto* refused = std::get_if<Refused>(&failure);
    if (refused == nullptr) return supervisor::Reason::unknown;
    // Status counts only when the platform sent no word: a bare 409 gives elsewhere, while 409
    // with an unlisted word falls through to unknown.
    if (!refused->refusal) return refused->status == 409 ? supervisor::Reason::elsewhere : supervisor::Reason::unknown;
    const std::string& word = *refused->refusal;
    if (word == "binding") return supervisor::Reason::binding;
    // The one word whose reason is named differently.
    if (word == "sleeping") return supervisor::Reason::stopped;
    if (word == "elsewhere") return supervisor::Reason::elsewhere;
    if (word == "setup_incomplete") return supervisor::Reason::setup_incomplete;
    return supervisor::Reason::unknown;
}

}  // namespace corvane::agents::broker
