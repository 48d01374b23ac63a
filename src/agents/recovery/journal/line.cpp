#include "agents/recovery/journal/line.h"

namespace corvane::agents::journal {

nlohmann::ordered_json to_json(const JournalLine& line) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["seq"] = line.seq;
    out["at"] = line.at;
    out["kind"] = line.kind;
    out["payload"] = line.payload;
    return out;
}

}  // namespace corvane::agents::journal
