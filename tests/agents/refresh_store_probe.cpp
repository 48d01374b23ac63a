// Runs one queue operation in a process of its own, for the crash-point
// tests: `probe DIR OP [STEP before|after]` kills itself with SIGKILL at
// the chosen write step of that operation, else prints its answer.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <string_view>

#include "agents/refresh_store.h"
#include "refresh_store_test_support.h"

namespace {

using namespace corvane::agents::refresh_store;
using corvane::agents::refresh_store::testing::Step;

// Hands file operations on to FileOps, but once armed kills the process at the one step chosen, so
// a test can find on disk what a crash at that moment leaves behind. While `armed` is false the
// calls go straight through.
class KillingOps : public corvane::durable::FileOps {
public:
    bool armed = false;
    Step step = Step::none;
    bool after = false;

    int open(const std::filesystem::path& path, int flags, mode_t mode) override {
        // An open without write access is reported as Step::none, so reading a file does not count
        // as the open step.
        const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
        return around(writing ? Step::open : Step::none, [&] { return FileOps::open(path, flags, mode); });
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        return around(Step::write, [&] { return FileOps::write(fd, bytes, size); });
    }
    int fsync(int fd) override {
        return around(Step::fsync, [&] { return FileOps::fsync(fd); });
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return around(Step::rename, [&] { return FileOps::rename(from, to); });
    }
    int fsync_dir(int fd) override {
        return around(Step::flush_folder, [&] { return FileOps::fsync_dir(fd); });
    }

private:
    // SIGKILL cannot be caught, so no destructor or buffer flush runs after it. With "before" the
    // real call is never made; with "after" it has returned, but the store never sees its result.
    template <typename Call>
    std::invoke_result_t<Call> around(Step at, Call call) {
        const bool hit = armed && at == step;
        if (hit && !after) ::kill(::getpid(), SIGKILL);
        auto result = call();
        if (hit && after) ::kill(::getpid(), SIGKILL);
        return result;
    }
};

Step step_named(std::string_view name) {
    if (name == "open") return Step::open;
    if (name == "write") return Step::write;
    if (name == "fsync") return Step::fsync;
    if (name == "rename") return Step::rename;
    if (name == "flush_folder") return Step::flush_folder;
    return Step::none;
}

std::string answer(const Result<>& done) { return done ? "ok" : "error: " + done.error(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    namespace t = corvane::agents::refresh_store::testing;
    KillingOps ops;
    // The store loads before `ops` is armed, so the kill falls inside the operation and not in the
    // load.
    auto store = Store::load(std::filesystem::path{argv[1]} / "agents" / "context_refresh.json", ops);
    if (argc >= 5) {
        ops.step = step_named(argv[3]);
        ops.after = std::string_view{argv[4]} == "after";
        ops.armed = true;
    }
    const std::string_view op = argv[2];
    const auto source = t::provenance();
    // Request 7 and session s1 are the same in each run, so one process can accept the input and a
    // later one take it from the file.
    const auto origin = t::request(7, "a1");
    std::string out;
    if (op == "accept") {
        auto accepted = store.accept("s1", source, t::text("hi"), origin);
        // accept carries a bool, so a successful call that answers false prints differently from
        // an error.
        out = accepted ? (*accepted ? "true" : "false") : "error: " + accepted.error();
    } else if (op == "take") {
        out = answer(store.receipt(source, origin, "dispatched", "s1"));
    } else if (op == "result") {
        out = answer(store.result(source, "s1", origin, t::reply_for(7), true));
    } else if (op == "acknowledge") {
        out = answer(store.acknowledge(source, "s1", origin, 3));
    } else if (op == "settle") {
        out = answer(store.settle_reply(source, "s1", t::reply_for(7)));
    } else {
        return 2;
    }
    // A killed run never gets here, so missing output goes with a step that was reached.
    std::printf("%s\n", out.c_str());
    return 0;
}
