#pragma once

// Small builders and a fault seam shared by the input queue's tests.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/queue/refresh_store/refresh_store.h"
#include "durable/file_ops.h"
#include "support/killing_ops.h"

namespace corvane::agents::refresh_store::testing {

using Step = support::WriteStep;
using support::step_named;

// Fails one write step of files under `only` with a chosen errno; reads and
// other files pass through.
class FailingOps : public durable::FileOps {
public:
    Step fail = Step::none;
    int error_number = EIO;

    int create_directories(const std::filesystem::path& path) override;
    int open(const std::filesystem::path& path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* bytes, std::size_t size) override;
    int fsync(int fd) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int fsync_dir(int fd) override;

private:
    int refuse() const;
};

AgentProvenance provenance(std::uint64_t epoch = 1);

TurnOrigin owner_input(std::string id);

TurnOrigin request(std::uint64_t number, std::optional<std::string> attempt = std::nullopt);

std::vector<Json> text(std::string_view words);

ReplyFact reply_for(std::uint64_t request, std::string text = "done");

}  // namespace corvane::agents::refresh_store::testing
