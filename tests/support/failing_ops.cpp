/*
 * Makes chosen file operations fail with a real errno and passes the rest to durable::FileOps. A
 * failing write is recognised by the rename that puts its file in place; that rename is remembered
 * per thread, so the folder flush after it can be matched to it.
 */
#include "support/failing_ops.h"

#include <cerrno>
#include <utility>

namespace corvane::support {
namespace {

// The seam whose file this thread has just renamed into place: a write's
// folder flush follows its rename on the same thread.
thread_local const FailingWrites* renamed_here = nullptr;

int fail() {
    errno = EIO;
    return -1;
}

}  // namespace

FailingWrites::FailingWrites(std::string name, Step step, std::size_t count)
    : name_{std::move(name)}, step_{step}, left_{count} {}

// A failed exchange reloads `left`, so the count never wraps below zero: with 1 left, two racing
// calls get one true and one false.
bool FailingWrites::take() {
    auto left = left_.load();
    while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return false;
    ++failed_;
    return true;
}

int FailingWrites::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Cleared first, so a rename of another file, or a failed one, leaves no mark for the next
    // flush to match.
    renamed_here = nullptr;
    if (to.filename() != name_) return FileOps::rename(from, to);
    if (step_ == Step::rename && take()) return fail();
    const int result = FileOps::rename(from, to);
    if (result == 0) renamed_here = this;
    return result;
}

int FailingWrites::fsync_dir(int fd) {
    const bool ours = std::exchange(renamed_here, nullptr) == this;
    if (ours && step_ == Step::flush_folder && take()) return fail();
    return FileOps::fsync_dir(fd);
}

ssize_t FullDisk::write(int fd, const void* bytes, std::size_t size) {
    if (!full) return FileOps::write(fd, bytes, size);
    errno = ENOSPC;
    return -1;
}

}  // namespace corvane::support
