/*
 * Notes when given words first turn up in files that are being written, using a background thread
 * that sleeps until their folders change. The constructor sets up the watches before it starts the
 * thread, and each change makes the thread reread the files whose words are still unseen. The
 * moments found are shared with callers under a mutex and stay fixed once set. Destruction wakes
 * the thread through an eventfd and joins it before the descriptors are closed.
 */
#pragma once

// When words first appear in files another process appends to: an inotify
// thread notes the moment it sees each word, so a bench can time steps of a
// child (an adapter's transcript, a script's run log) without polling.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {

class FileMarks {
public:
    using Clock = std::chrono::steady_clock;
    struct Mark {
        std::filesystem::path file;
        std::string word;
    };

    // The files' folders must exist; the files need not yet.
    explicit FileMarks(std::vector<Mark> marks)
        : marks_{std::move(marks)}, seen_(marks_.size()), inotify_{::inotify_init1(IN_CLOEXEC)},
          stop_{::eventfd(0, EFD_CLOEXEC)} {
        for (const auto& mark : marks_) {
            const auto folder = mark.file.parent_path();
            // Marks in one folder share a single watch, since any event there leads to a check of
            // every unseen mark.
            if (folders_.contains(folder.native())) continue;
            folders_[folder.native()] = ::inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_MODIFY);
        }
        thread_ = std::thread{[this] { watch(); }};
    }
    ~FileMarks() {
        const std::uint64_t one = 1;
        static_cast<void>(::write(stop_, &one, sizeof one));
        thread_.join();
        ::close(inotify_);
        ::close(stop_);
    }
    FileMarks(const FileMarks&) = delete;
    FileMarks& operator=(const FileMarks&) = delete;

    // Empty until the word has been seen; `mark` is the position in the list given to the
    // constructor and must be within it.
    [[nodiscard]] std::optional<Clock::time_point> at(std::size_t mark) const {
        const std::scoped_lock lock{mutex_};
        return seen_[mark];
    }

private:
    void watch() {
        alignas(inotify_event) char buffer[4096];
        pollfd fds[2] = {{.fd = inotify_, .events = POLLIN, .revents = 0}, {.fd = stop_, .events = POLLIN, .revents = 0}};
        while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
            if ((fds[0].revents & POLLIN) == 0) continue;
            // Taken before the files are read, so reading time does not shift the mark. Words
            // found in the same round get the same moment.
            const auto now = Clock::now();
            // The events' contents are not looked at, but they must be read, or poll would return
            // at once again.
            const auto got = ::read(inotify_, buffer, sizeof buffer);
            if (got <= 0) continue;
            for (std::size_t i = 0; i < marks_.size(); ++i) {
                {
                    // The lock is released before the file is read, so `at` does not wait on file
                    // access.
                    const std::scoped_lock lock{mutex_};
                    if (seen_[i]) continue;
                }
                std::ifstream in{marks_[i].file};
                const std::string text{std::istreambuf_iterator<char>{in}, {}};
                if (text.find(marks_[i].word) == std::string::npos) continue;
                const std::scoped_lock lock{mutex_};
                seen_[i] = now;
            }
        }
    }

    std::vector<Mark> marks_;
    std::vector<std::optional<Clock::time_point>> seen_;
    mutable std::mutex mutex_;
    std::map<std::string, int> folders_;
    int inotify_;
    int stop_;
    std::thread thread_;
};

}  // namespace corvane::bench
