#pragma once

// File seams that make writes fail as a failing disk would (tests run as
// root, where permissions cannot).

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

#include "durable/file_ops.h"

namespace corvane::support {

// The next writes of one file fail at a chosen step: failed at the rename,
// nothing of the write lands; failed at the folder's flush, the new bytes
// are in place though the write reports a failure.
class FailingWrites : public durable::FileOps {
public:
    enum class Step { rename, flush_folder };

    // The next `count` writes of files named `name`, with EIO.
    FailingWrites(std::string name, Step step, std::size_t count = 1);

    // The writes failed so far.
    [[nodiscard]] std::size_t failed() const { return failed_.load(); }

    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int fsync_dir(int fd) override;

private:
    [[nodiscard]] bool take();

    std::string name_;
    Step step_;
    std::atomic<std::size_t> left_;
    std::atomic<std::size_t> failed_{0};
};

// A full disk: while `full` is set, every write of every file written
// through it fails with ENOSPC, so nothing of any of them lands.
class FullDisk : public durable::FileOps {
public:
    std::atomic<bool> full{false};

    ssize_t write(int fd, const void* bytes, std::size_t size) override;
};

}  // namespace corvane::support
