#pragma once

// Small builders and a fault seam shared by the input queue's tests.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agents/queue/store/refresh_store.h"
#include "durable/file_ops.h"

namespace corvane::agents::refresh_store::testing {

// The steps of a whole-file write, as the seam sees them.
enum class Step { none, create_dirs, open, write, fsync, rename, flush_folder };

// Fails one write step of files under `only` with a chosen errno; reads and
// other files pass through.
class FailingOps : public durable::FileOps {
public:
    Step fail = Step::none;
    int error_number = EIO;

    int create_directories(const std::filesystem::path& path) override {
        return fail == Step::create_dirs ? refuse() : FileOps::create_directories(path);
    }
    int open(const std::filesystem::path& path, int flags, mode_t mode) override {
        const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
        return fail == Step::open && writing ? refuse() : FileOps::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        return fail == Step::write ? refuse() : FileOps::write(fd, bytes, size);
    }
    int fsync(int fd) override { return fail == Step::fsync ? refuse() : FileOps::fsync(fd); }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return fail == Step::rename ? refuse() : FileOps::rename(from, to);
    }
    int fsync_dir(int fd) override { return fail == Step::flush_folder ? refuse() : FileOps::fsync_dir(fd); }

private:
    int refuse() const {
        errno = error_number;
        return -1;
    }
};

inline Step step_named(std::string_view name) {
    if (name == "open") return Step::open;
    if (name == "write") return Step::write;
    if (name == "fsync") return Step::fsync;
    if (name == "rename") return Step::rename;
    if (name == "flush_folder") return Step::flush_folder;
    return Step::none;
}

// For crash-point probes: once armed, kills this process with SIGKILL just
// before or after one step of the `cycle`-th whole-file write (counted by
// the opens for writing since arming), and counts the writes it saw.
class KillingOps : public durable::FileOps {
public:
    bool armed = false;
    std::size_t cycle = 1;
    Step step = Step::none;
    bool after = false;
    std::size_t writes = 0;  // opens for writing since arming

    int open(const std::filesystem::path& path, int flags, mode_t mode) override {
        const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
        if (writing && armed) ++writes;
        return around(writing ? Step::open : Step::none, [&] { return FileOps::open(path, flags, mode); });
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        return around(Step::write, [&] { return FileOps::write(fd, bytes, size); });
    }
    int fsync(int fd) override {
        return around(Step::fsync, [&] { return FileOps::fsync(fd); });
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return around(Step::rename, [&] { return FileOps::rename(from, to); });
    }
    int fsync_dir(int fd) override {
        return around(Step::flush_folder, [&] { return FileOps::fsync_dir(fd); });
    }

private:
    template <typename Call>
    std::invoke_result_t<Call> around(Step at, Call call) {
        const bool hit = armed && writes == cycle && at == step;
        if (hit && !after) ::kill(::getpid(), SIGKILL);
        auto result = call();
        if (hit && after) ::kill(::getpid(), SIGKILL);
        return result;
    }
};

inline AgentProvenance provenance(std::uint64_t epoch = 1) { return AgentProvenance{epoch, "https://corvane.test", 5}; }

inline TurnOrigin owner_input(std::string id) { return TurnOrigin{TurnOrigin::OwnerInput{std::move(id)}}; }

inline TurnOrigin request(std::uint64_t number, std::optional<std::string> attempt = std::nullopt) {
    TurnOrigin::Request r;
    r.request = number;
    r.attempt = std::move(attempt);
    return TurnOrigin{r};
}

inline std::vector<Json> text(std::string_view words) {
    return {Json{{"type", "text"}, {"text", std::string{words}}}};
}

inline ReplyFact reply_for(std::uint64_t request, std::string text = "done") {
    ReplyFact reply;
    reply.request = request;
    reply.text = std::move(text);
    reply.stop_reason = "end_turn";
    return reply;
}

}  // namespace corvane::agents::refresh_store::testing
