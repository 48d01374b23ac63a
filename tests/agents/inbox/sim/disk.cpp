#include "disk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane::agents::sim {

namespace {

bool take(std::atomic<int>& left) {
    int now = left.load();
    while (now > 0)
        if (left.compare_exchange_weak(now, now - 1)) return true;
    return false;
}

}  // namespace

ssize_t Disk::write(int fd, const void* bytes, std::size_t size) {
    if (stopped.load()) {
        errno = EIO;
        return -1;
    }
    if (full.load()) {
        errno = ENOSPC;
        return -1;
    }
    return FileOps::write(fd, bytes, size);
}

int Disk::fsync(int) { return 0; }

int Disk::fsync_dir(int) { return 0; }

int Disk::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto name = to.filename().string();
    if (std::getenv("SIM_TRACE") != nullptr) std::fprintf(stderr, "  rename %s (%d left)\n", name.c_str(), queue_fails.load());
    if ((name == queue_name && take(queue_fails)) || (name == outbox_name && take(outbox_fails))) {
        errno = EIO;
        return -1;
    }
    return FileOps::rename(from, to);
}

void Disk::clear() {
    full = false;
    queue_fails = 0;
    outbox_fails = 0;
}

}  // namespace corvane::agents::sim
