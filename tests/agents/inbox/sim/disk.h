#pragma once

// The simulation's disk: the file-call table under the program's two files,
// with the faults a schedule chooses.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "durable/file_ops.h"

namespace corvane::agents::sim {

inline constexpr std::string_view queue_name = "context_refresh.json";
inline constexpr std::string_view outbox_name = "pending_replies.json";

// One failing write of either file, or a full disk for both.
class Disk final : public durable::FileOps {
public:
    ssize_t write(int fd, const void* bytes, std::size_t size) override;
    // The program's flushes reach no platter here: a stop loses only what
    // the program had not written (see `stopped`), so they cost nothing.
    int fsync(int fd) override;
    int fsync_dir(int fd) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void clear();

    std::atomic<bool> full{false};
    // The program has stopped: what it would still write at its quit never
    // lands, as after a crash.
    std::atomic<bool> stopped{false};
    std::atomic<int> queue_fails{0};
    std::atomic<int> outbox_fails{0};
};

}  // namespace corvane::agents::sim
