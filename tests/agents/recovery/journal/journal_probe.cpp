// Saves index rows and appends transcript lines in a process of its own, for
// the crash-point tests: `probe DIR row SID STATE [STEP before|after]` kills
// itself with SIGKILL at the chosen step of the index save, `probe DIR line
// SID [torn]` appends one line (torn: half of it, then SIGKILL); each prints
// "ok" or the error.

#include <cstdio>
#include <string>
#include <string_view>

#include "agents/recovery/journal/journal.h"
#include "agents/recovery/journal/transcript.h"
#include "durable/file_ops.h"
#include "support/killing_ops.h"

namespace {

using namespace corvane::agents::journal;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::filesystem::path dir{argv[1]};
    const std::string_view op = argv[2];
    const std::string sid = argv[3];
    corvane::support::KillingOps ops;
    std::expected<void, std::string> done;
    if (op == "row" && argc >= 5) {
        const auto path = dir / "agents" / "index.json";
        auto [index, status] = Index::load_status(path, ops);
        static_cast<void>(status);
        IndexEntry row;
        row.sid = sid;
        row.engine = "codex";
        row.cwd = "/w";
        row.anchor = nlohmann::ordered_json::object();
        row.state = corvane::agents::session::state_of(argv[4]);
        row.started = 1;
        index.upsert(std::move(row));
        if (argc >= 7) {
            ops.armed = true;
            ops.step = corvane::support::step_named(argv[5]);
            ops.after = std::string_view{argv[6]} == "after";
        }
        done = index.save(path, ops);
    } else if (op == "line") {
        if (argc >= 5 && std::string_view{argv[4]} == "torn") {
            ops.armed = true;
            ops.torn = true;
            ops.step = corvane::support::WriteStep::write;
        }
        done = append_after_last(dir, sid, "update", nlohmann::ordered_json{{"n", 1}}, ops);
    } else {
        return 2;
    }
    std::printf("%s\n", done ? "ok" : ("error: " + done.error()).c_str());
    return 0;
}
