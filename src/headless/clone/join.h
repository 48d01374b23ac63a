#pragma once

// A copied or reused folder joins the folder list of the order's workspace
// ("workspace:<id>" in the folder record), under the sign-in fence.

#include <cstdint>
#include <filesystem>

#include "agents/disk/repos/repos.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::headless::clone {

// Adds `folder` under the workspace's key stamped `now` (and to `recent`)
// unless a folder equal by components is listed; whether it did.
bool join_workspace(agents::repos::Repos& record, std::uint64_t workspace, const std::filesystem::path& folder,
                    std::uint64_t now);

// Checks the folder as a session folder and commits it to the record while
// the order's sign-in is current (a token refresh keeps it); a folder that
// joined clears the supervisor's "folder" page refusals. Every failure is a
// warning in the log.
void join(framework::App& app, const auth::AuthContext& context, std::uint64_t workspace,
          const std::filesystem::path& folder);

}  // namespace corvane::headless::clone
