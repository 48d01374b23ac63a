/*
 * Passes file calls on to FileOps but makes chosen ones fail, so that writers of the queue and
 * outbox files meet full disks, failed flushes and sudden stops. Failures are armed as counters,
 * and each failing call uses one up. Since data is written to a temporary, every descriptor opened
 * for writing is remembered with the name it will replace, under a mutex. A countdown over writes,
 * flushes and renames can end in a stop, after which every change is refused; clear() takes back
 * armed failures but not a stop.
 */
#include "disk.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace corvane::agents::sim {

namespace {

// The name whose temporary this thread has just renamed into place: a
// write's folder flush follows its rename on the same thread.
thread_local std::string renamed_here;

// Uses up one armed failure if any is left. The exchange succeeds for one thread only, so a count
// of 1 fails exactly one call, and the count never drops below zero.
bool take(std::atomic<int>& left) {
    int now = left.load();
    while (now > 0)
        if (left.compare_exchange_weak(now, now - 1)) return true;
    return false;
}

// Fails the way a system call does, with errno set and -1 returned, so callers take their usual
// error path.
int fail(int error_number) {
    errno = error_number;
    return -1;
}

// The file a temporary's rename replaces. The outbox's writer adds ".tmp"
// to the name ("pending_replies.json.tmp"); the queue's writer puts it in
// place of the extension ("context_refresh.tmp"). Missed, a write of the
// queue's file on a full disk, and a flush chosen to fail, would not be
// the queue's.
std::string target_of(const std::filesystem::path& path) {
    auto name = path.filename().string();
    // Replacing the extension loses the old one, so it cannot be worked out from the temporary's
    // name. The known names are turned into their temporaries and compared instead.
    for (const auto file : {queue_name, outbox_name})
        if (name == std::filesystem::path{file}.replace_extension("tmp").string()) return std::string{file};
    // For an added ending four characters are cut: "pending_replies.json.tmp" becomes
    // "pending_replies.json".
    if (name.ends_with(".tmp")) name.resize(name.size() - 4);
    return name;
}

}  // namespace

Disk::Fails* Disk::fails_of(std::string_view name) {
    if (name == queue_name) return &queue_;
    if (name == outbox_name) return &outbox_;
    return nullptr;
}

// Counts down one call and tells whether the program is stopped. After crash_at(3) two calls pass,
// and the third takes the count from 1 to 0, sets the stop and itself fails. A count of 0 never
// stops anything.
bool Disk::stops_here() {
    if (stopped.load()) return true;
    int left = crash_in_.load();
    while (left > 0)
        if (crash_in_.compare_exchange_weak(left, left - 1)) {
            if (left == 1) {
                if (std::getenv("SIM_TRACE") != nullptr) std::fprintf(stderr, "  the program stops here\n");
                stopped = true;
            }
            return left == 1;
        }
    return false;
}

int Disk::open(const std::filesystem::path& path, int flags, mode_t mode) {
    const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
    // Reading still works after a stop; only opening for writing is refused.
    if (writing && stopped.load()) return fail(EIO);
    const bool queue_read = !writing && path.filename() == queue_name;
    // A read fault of 1 fails the open itself, while 2 lets it succeed and marks the descriptor so
    // that its reads fail. Either is used up by one open.
    if (queue_read && read_fault_ == 1) {
        read_fault_ = 0;
        return fail(EIO);
    }
    const int fd = FileOps::open(path, flags, mode);
    if (queue_read && fd >= 0 && read_fault_ == 2) {
        read_fault_ = 0;
        std::lock_guard lock{mutex_};
        failing_reads_.insert(fd);
    }
    if (writing && fd >= 0) {
        std::lock_guard lock{mutex_};
        written_[fd] = target_of(path);
    }
    return fd;
}

int Disk::close(int fd) {
    {
        // The entries go before the real close. Once closed, the number may be given to another
        // thread's open, and erasing afterwards could remove that file's entry.
        std::lock_guard lock{mutex_};
        written_.erase(fd);
        failing_reads_.erase(fd);
    }
    return FileOps::close(fd);
}

ssize_t Disk::read(int fd, void* buffer, std::size_t size) {
    {
        std::lock_guard lock{mutex_};
        if (failing_reads_.contains(fd)) return fail(EIO);
    }
    return FileOps::read(fd, buffer, size);
}

void Disk::fail_queue_read(bool at_read) { read_fault_ = at_read ? 2 : 1; }

ssize_t Disk::write(int fd, const void* bytes, std::size_t size) {
    if (stops_here()) return fail(EIO);
    if (full.load()) {
        std::lock_guard lock{mutex_};
        const auto found = written_.find(fd);
        // A full disk refuses every write, but only those meant for the queue's file are counted
        // as met.
        if (found != written_.end() && found->second == queue_name) ++queue_faults_met;
        return fail(ENOSPC);
    }
    return FileOps::write(fd, bytes, size);
}

int Disk::fsync(int fd) {
    if (stops_here()) return fail(EIO);
    // The name is copied out so that the mutex is not held during the rest of the call.
    const auto name = [&] {
        std::lock_guard lock{mutex_};
        const auto found = written_.find(fd);
        return found == written_.end() ? std::string{} : found->second;
    }();
    if (auto* fails = fails_of(name); fails != nullptr && take(fails->fsyncs)) {
        if (fails == &queue_) ++queue_faults_met;
        return fail(EIO);
    }
    // No real flush is made. The stop is only simulated and this process lives on, so what was
    // written can still be read.
    return 0;
}

int Disk::fsync_dir(int) {
    // Taking the name also empties it, so one rename is matched with one folder flush at most.
    const auto name = std::exchange(renamed_here, std::string{});
    if (stops_here()) return fail(EIO);
    if (auto* fails = fails_of(name); fails != nullptr && take(fails->folder_flushes)) {
        if (fails == &queue_) ++queue_faults_met;
        return fail(EIO);
    }
    return 0;
}

int Disk::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Cleared first, so that a rename that fails leaves no earlier name for the next folder flush.
    renamed_here.clear();
    if (stops_here()) return fail(EIO);
    const auto name = to.filename().string();
    if (std::getenv("SIM_TRACE") != nullptr) std::fprintf(stderr, "  rename %s (%d left)\n", name.c_str(), queue_fails.load());
    // Fails before the real rename, so the old file stays in place under its name.
    if (name == queue_name && take(queue_fails)) {
        ++queue_faults_met;
        return fail(EIO);
    }
    if (name == outbox_name && take(outbox_fails)) return fail(EIO);
    const int renamed = FileOps::rename(from, to);
    if (renamed == 0) renamed_here = name;
    return renamed;
}

int Disk::unlink(const std::filesystem::path& path) {
    // Refused after a stop, but not part of the countdown; the same holds for creating
    // directories.
    if (stopped.load()) return fail(EIO);
    return FileOps::unlink(path);
}

int Disk::create_directories(const std::filesystem::path& path) {
    if (stopped.load()) return fail(EIO);
    return FileOps::create_directories(path);
}

// Adds to what is armed: two calls make the next two flushes of that file fail.
void Disk::fail_fsync(File file) { ++(file == File::queue ? queue_ : outbox_).fsyncs; }

void Disk::fail_folder_flush(File file) { ++(file == File::queue ? queue_ : outbox_).folder_flushes; }

void Disk::crash_at(int calls) { crash_in_ = calls; }

void Disk::clear() {
    full = false;
    queue_fails = 0;
    outbox_fails = 0;
    for (auto* fails : {&queue_, &outbox_}) {
        fails->fsyncs = 0;
        fails->folder_flushes = 0;
    }
    crash_in_ = 0;
}

// True when the full disk is the one thing wrong. A countdown still running counts as a fault even
// before it strikes.
bool Disk::only_full() const {
    const auto quiet = [](const Fails& fails) { return fails.fsyncs == 0 && fails.folder_flushes == 0; };
    return full && queue_fails == 0 && outbox_fails == 0 && quiet(queue_) && quiet(outbox_) && crash_in_ == 0 &&
           !stopped;
}

bool Disk::healthy() const {
    const auto quiet = [](const Fails& fails) { return fails.fsyncs == 0 && fails.folder_flushes == 0; };
    return !full && queue_fails == 0 && outbox_fails == 0 && quiet(queue_) && quiet(outbox_) && crash_in_ == 0 &&
           !stopped;
}

}  // namespace corvane::agents::sim
