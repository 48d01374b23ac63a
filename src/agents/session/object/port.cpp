#include "agents/session/object/port.h"

namespace corvane::agents {

using Json = nlohmann::ordered_json;

namespace journal {
Json to_json(const JournalLine& line) {
    Json out = Json::object();
    out["seq"] = line.seq;
    out["at"] = line.at;
    out["kind"] = line.kind;
    out["payload"] = line.payload;
    return out;
}
}  // namespace journal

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
