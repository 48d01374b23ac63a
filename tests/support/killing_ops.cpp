/*
 * Counts the steps of file writes and kills the process at the chosen one. open() decides whether
 * this thread's write is the chosen one and notes it in in_chosen; the later calls pass through
 * around(), which compares, kills or forwards to FileOps; fsync_dir() ends the choice.
 */
#include "support/killing_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace corvane::support {
namespace {

// The seam whose chosen write this thread is in, if any.
thread_local const KillingOps* in_chosen = nullptr;

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    // Keeps this thread from going on to another file step should kill() return first.
    for (;;) ::pause();
}

}  // namespace

WriteStep step_named(std::string_view name) {
    if (name == "open") return WriteStep::open;
    if (name == "write") return WriteStep::write;
    if (name == "fsync") return WriteStep::fsync;
    if (name == "rename") return WriteStep::rename;
    if (name == "flush_folder") return WriteStep::flush_folder;
    return WriteStep::none;
}

bool KillingOps::counted(const std::filesystem::path& path) const {
    // With `file` set to "state", "state.json.tmp" counts, while "state.json" and "other.tmp" do
    // not.
    return file.empty() || (path.filename().string().starts_with(file) && path.extension() == ".tmp");
}

template <typename Call>
std::invoke_result_t<Call> KillingOps::around(WriteStep at, Call call) {
    if (!armed || at == WriteStep::none) return call();
    // Opens do not advance `steps`: with `at_step` 3, a write, an fsync and a rename make 1, 2 and
    // 3, so the rename is hit.
    const std::size_t made = at == WriteStep::open ? steps.load() : ++steps;
    const bool hit = at_step != 0 ? at != WriteStep::open && made == at_step : in_chosen == this && at == step;
    if (hit && !after) die();
    auto result = call();
    if (hit && after) die();
    return result;
}

int KillingOps::open(const std::filesystem::path& path, int flags, mode_t mode) {
    const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
    if (writing && armed) {
        // The count moves only for counted paths. With `cycle` 2 the first counted open gives 1
        // and is passed over; the second is chosen.
        const bool chosen = counted(path) && ++writes == cycle;
        in_chosen = chosen ? this : nullptr;
    }
    return around(writing ? WriteStep::open : WriteStep::none, [&] { return FileOps::open(path, flags, mode); });
}

ssize_t KillingOps::write(int fd, const void* bytes, std::size_t size) {
    if (torn && armed && in_chosen == this && step == WriteStep::write) {
        // Ten bytes leave five on disk, and one byte leaves none.
        FileOps::write(fd, bytes, size / 2);
        die();
    }
    return around(WriteStep::write, [&] { return FileOps::write(fd, bytes, size); });
}

int KillingOps::fsync(int fd) {
    return around(WriteStep::fsync, [&] { return FileOps::fsync(fd); });
}

int KillingOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return around(WriteStep::rename, [&] { return FileOps::rename(from, to); });
}

int KillingOps::fsync_dir(int fd) {
    const auto result = around(WriteStep::flush_folder, [&] { return FileOps::fsync_dir(fd); });
    // The folder flush ends a write: later steps of this thread are no one's.
    if (in_chosen == this) in_chosen = nullptr;
    return result;
}

}  // namespace corvane::support
