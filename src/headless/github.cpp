#include "headless/github.h"

#include "agents/process.h"

namespace corvane::headless::github {

std::expected<agents::process::OwnedChild, std::string> spawn_checked(agents::process::Command& command,
                                                                     const auth::AuthContext& caller) {
    // TODO(#machine-presence-and-headless): the runner's job slot and the
    // commit fence for `caller` come with the GitHub runner; until then the
    // command starts as any child of the agent side does.
    static_cast<void>(caller);
    return agents::process::platform::spawn(command);
}

}  // namespace corvane::headless::github
