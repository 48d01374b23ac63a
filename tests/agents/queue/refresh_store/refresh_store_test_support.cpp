/*
 * Lets a test choose a Step and an errno, then have that step of a file write fail as a system
 * call would. An override either ends in refuse(), before the real call has touched the disk, or
 * hands its arguments unchanged to FileOps. The free functions build the provenance, origins, text
 * and replies that the tests feed in.
 */
#include "refresh_store_test_support.h"

#include <fcntl.h>

#include <utility>

namespace corvane::agents::refresh_store::testing {

int FailingOps::create_directories(const std::filesystem::path& path) {
    return fail == Step::create_dirs ? refuse() : FileOps::create_directories(path);
}

int FailingOps::open(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_RDONLY has no bit to test, so a read is recognised by the absence of both write flags and
    // still opens while Step::open fails.
    const bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
    return fail == Step::open && writing ? refuse() : FileOps::open(path, flags, mode);
}

ssize_t FailingOps::write(int fd, const void* bytes, std::size_t size) {
    return fail == Step::write ? refuse() : FileOps::write(fd, bytes, size);
}

int FailingOps::fsync(int fd) { return fail == Step::fsync ? refuse() : FileOps::fsync(fd); }

int FailingOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return fail == Step::rename ? refuse() : FileOps::rename(from, to);
}

int FailingOps::fsync_dir(int fd) { return fail == Step::flush_folder ? refuse() : FileOps::fsync_dir(fd); }

int FailingOps::refuse() const {
    // Callers read errno after seeing -1, so it is set right before the return.
    errno = error_number;
    return -1;
}

AgentProvenance provenance(std::uint64_t epoch) { return AgentProvenance{epoch, "https://corvane.test", 5}; }

TurnOrigin owner_input(std::string id) { return TurnOrigin{TurnOrigin::OwnerInput{std::move(id)}}; }

TurnOrigin request(std::uint64_t number, std::optional<std::string> attempt) {
    TurnOrigin::Request r;
    r.request = number;
    r.attempt = std::move(attempt);
    return TurnOrigin{r};
}

std::vector<Json> text(std::string_view words) {
    return {Json{{"type", "text"}, {"text", std::string{words}}}};
}

ReplyFact reply_for(std::uint64_t request, std::string text) {
    ReplyFact reply;
    reply.request = request;
    reply.text = std::move(text);
    reply.stop_reason = "end_turn";
    return reply;
}

}  // namespace corvane::agents::refresh_store::testing
