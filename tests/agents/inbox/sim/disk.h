#pragma once

// The simulation's disk: the file-call table under the program's two files,
// with the faults a schedule chooses.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "durable/file_ops.h"

namespace corvane::agents::sim {

inline constexpr std::string_view queue_name = "context_refresh.json";
inline constexpr std::string_view outbox_name = "pending_replies.json";

// Chosen writes of either file fail: at the rename (nothing lands), at the
// file's flush (nothing lands either: the temporary is dropped) or at the
// folder's flush (the new bytes are in place though the write reports a
// failure). A full disk fails every write of both. A crash stops the
// program at a chosen file call, inside whatever it was doing.
//
// What a stop loses: the program is a process that ends, not a machine
// that loses power, so what it wrote stays written whether or not it was
// flushed, and what it would still have written does not land. The flushes
// therefore reach no platter here and cost nothing.
class Disk final : public durable::FileOps {
public:
    enum class File { queue, outbox };

    int open(const std::filesystem::path& path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buffer, std::size_t size) override;
    ssize_t write(int fd, const void* bytes, std::size_t size) override;
    int fsync(int fd) override;
    int fsync_dir(int fd) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int unlink(const std::filesystem::path& path) override;
    int create_directories(const std::filesystem::path& path) override;

    // One more of the file's next flushes fails with EIO.
    void fail_fsync(File file);
    // One more of the folder flushes after the file's next renames fails
    // with EIO.
    void fail_folder_flush(File file);
    // The next read of the queue's file fails with EIO, as a failing
    // sector's does: at its open, or (`at_read`) at its first read.
    void fail_queue_read(bool at_read);
    // The program stops at its `calls`-th file call from now (a write, a
    // file or folder flush, a rename): that call and every one after it
    // fails, and nothing more reaches the platform, until the program has
    // restarted. A later choice replaces an earlier one still waiting.
    void crash_at(int calls);
    // Whether the chosen crash came, and the program still runs to no end.
    [[nodiscard]] bool crashed() const { return stopped.load(); }
    // Every fault stops, and no crash waits.
    void clear();
    // No fault waits: the disk has room, no write or flush is chosen to
    // fail, and no stop is coming.
    [[nodiscard]] bool healthy() const;
    // Full, and nothing else waits: every write fails for want of room
    // alone.
    [[nodiscard]] bool only_full() const;

    std::atomic<bool> full{false};
    // The program has stopped: what it would still write at its quit never
    // lands, as after a crash.
    std::atomic<bool> stopped{false};
    std::atomic<int> queue_fails{0};
    std::atomic<int> outbox_fails{0};
    // The writes of the queue's file a chosen fault failed so far (its
    // rename, its flush, its folder's flush, or no room), a stop's not
    // counted: each leaves the queue unable to save until it is written
    // whole again.
    std::atomic<std::uint64_t> queue_faults_met{0};

private:
    struct Fails {
        std::atomic<int> fsyncs{0};
        std::atomic<int> folder_flushes{0};
    };
    // The faults of a file by its name; none for another file.
    Fails* fails_of(std::string_view name);
    // Counts a file call toward the chosen crash; true once the program
    // has stopped, this call included.
    bool stops_here();

    Fails queue_{};
    Fails outbox_{};
    std::atomic<int> crash_in_{0};
    // The queue's file's next read fails: 1 at its open, 2 at its read.
    std::atomic<int> read_fault_{0};
    std::mutex mutex_;
    std::set<int> failing_reads_;  // guarded by mutex_
    std::map<int, std::string> written_;  // open fd -> the name its write replaces; guarded by mutex_
};

}  // namespace corvane::agents::sim
