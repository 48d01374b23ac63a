/*
 * Writes an identity check as an ordered JSON object whose six keys are present in each state,
 * with unset texts as null, so a reader can tell an unset reason from an empty one.
 */
#include "agents/engines/rows/identity/identity_check.h"

namespace corvane::agents::identity {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json to_json(const Check& c) {
    Json out = Json::object();
    out["state"] = check_state_words.to_word(c.state);
    out["blocked"] = c.blocked;
    out["reason"] = text_or_null(c.reason);
    out["duplicate_of"] = text_or_null(c.duplicate_of);
    out["action"] = text_or_null(c.action);
    out["waiting_on"] = text_or_null(c.waiting_on);
    return out;
}

}  // namespace corvane::agents::identity
