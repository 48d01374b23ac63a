#pragma once

// A file seam that makes the next writes of one file fail at a chosen step,
// as a failing disk would (tests run as root, where permissions cannot):
// failed at the rename, nothing of the write lands; failed at the folder's
// flush, the new bytes are in place though the write reports a failure.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

#include "durable/file_ops.h"

namespace corvane::support {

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

}  // namespace corvane::support
