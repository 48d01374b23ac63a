// Saves index rows and appends transcript lines in a process of its own, for
// the crash-point tests: `probe DIR row SID STATE [STEP before|after]` kills
// itself with SIGKILL at the chosen step of the index save, `probe DIR line
// SID [torn]` appends one line (torn: half of it, then SIGKILL); each prints
// "ok" or the error.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "agents/recovery/journal/journal.h"
#include "agents/recovery/journal/transcript.h"
#include "durable/file_ops.h"

namespace {

using namespace corvane::agents::journal;

class KillingOps : public corvane::durable::FileOps {
public:
    std::string step;  // "write", "fsync", "rename", "flush_folder" or "torn"
    bool after = false;

    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        if (step == "torn") {
            FileOps::write(fd, bytes, size / 2);
            ::kill(::getpid(), SIGKILL);
        }
        return around("write", [&] { return FileOps::write(fd, bytes, size); });
    }
    int fsync(int fd) override {
        return around("fsync", [&] { return FileOps::fsync(fd); });
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return around("rename", [&] { return FileOps::rename(from, to); });
    }
    int fsync_dir(int fd) override {
        return around("flush_folder", [&] { return FileOps::fsync_dir(fd); });
    }

private:
    template <typename Call>
    std::invoke_result_t<Call> around(std::string_view at, Call call) {
        const bool hit = at == step;
        if (hit && !after) ::kill(::getpid(), SIGKILL);
        auto result = call();
        if (hit && after) ::kill(::getpid(), SIGKILL);
        return result;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::filesystem::path dir{argv[1]};
    const std::string_view op = argv[2];
    const std::string sid = argv[3];
    KillingOps ops;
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
        row.state = argv[4];
        row.started = 1;
        index.upsert(std::move(row));
        if (argc >= 7) {
            ops.step = argv[5];
            ops.after = std::string_view{argv[6]} == "after";
        }
        done = index.save(path, ops);
    } else if (op == "line") {
        if (argc >= 5) ops.step = argv[4];
        done = append_after_last(dir, sid, "update", nlohmann::ordered_json{{"n", 1}}, ops);
    } else {
        return 2;
    }
    std::printf("%s\n", done ? "ok" : ("error: " + done.error()).c_str());
    return 0;
}
