#pragma once

// Shared by the child handle and the start that makes it (platform::spawn):
// the leader's state behind an OwnedChild, and the recorded group handle.
// Not for other callers.

#include <sys/types.h>

#include <array>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/connection/process/process.h"

namespace corvane::agents::process {

struct OwnedChild::Leader {
    pid_t pid = -1;
    int pidfd = -1;
    std::array<std::optional<UniqueFd>, 3> pipes;
    std::mutex mutex;
    std::optional<ExitStatus> status;  // guarded by mutex; set once reaped
    bool reaped = false;               // guarded by mutex

    ~Leader();  // closes the pidfd

    std::expected<std::optional<ExitStatus>, std::string> try_reap();
};

// The group's handle, recorded for the fatal path until its last holder
// drops it.
[[nodiscard]] std::shared_ptr<const platform::Tree> recorded_tree(pid_t group);

}  // namespace corvane::agents::process
