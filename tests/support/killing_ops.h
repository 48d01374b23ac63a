#pragma once

// A file seam for crash-point probes: it kills this process with SIGKILL
// just before or after one chosen step of a whole-file write, so a test can
// look at what a restarted process finds on disk.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "durable/file_ops.h"

namespace corvane::support {

// The steps of a whole-file write, as the seam sees them.
enum class WriteStep { none, create_dirs, open, write, fsync, rename, flush_folder };

// "open", "write", "fsync", "rename" or "flush_folder"; none for anything else.
[[nodiscard]] WriteStep step_named(std::string_view name);

// Once armed, kills at `step` (before it, or with `after` once it is done)
// of the `cycle`-th whole-file write since arming. Writes are counted by
// their opens for writing, of every file or, with `file` set, only of the
// temporary files (".tmp") of files whose name begins with it; a write's
// steps are those its thread makes from its open to its folder flush, so
// writers on other threads never count as its steps. With `at_step` set
// instead, it kills at the `at_step`-th step of any write. With `torn`, the
// chosen write step writes half of its bytes and then kills.
class KillingOps : public durable::FileOps {
public:
    bool armed = false;
    std::size_t cycle = 1;
    WriteStep step = WriteStep::none;
    bool after = false;
    bool torn = false;
    std::string file{};
    std::size_t at_step = 0;

    // Counted since arming: the writes opened, and their steps after the
    // open (writes, file flushes, renames, folder flushes).
    std::atomic<std::size_t> writes = 0;
    std::atomic<std::size_t> steps = 0;

    int open(const std::filesystem::path& path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* bytes, std::size_t size) override;
    int fsync(int fd) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int fsync_dir(int fd) override;

private:
    template <typename Call>
    std::invoke_result_t<Call> around(WriteStep at, Call call);
    [[nodiscard]] bool counted(const std::filesystem::path& path) const;
};

}  // namespace corvane::support
