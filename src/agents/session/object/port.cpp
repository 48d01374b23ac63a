#include "agents/session/object/port.h"

namespace corvane::agents {

using Json = nlohmann::ordered_json;

namespace gitwatch {
Json to_json(const Commit& commit) {
    Json out = Json::object();
    out["sha"] = commit.sha;
    out["short"] = commit.short_sha;
    out["subject"] = commit.subject;
    out["at"] = commit.at;
    return out;
}
}  // namespace gitwatch

}  // namespace corvane::agents
