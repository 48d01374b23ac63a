#pragma once

// The operating system's side of children in their own process groups: a
// group as a handle, and the one start that makes a child lead its own.

#include <sys/types.h>

#include <expected>
#include <string>

namespace corvane::agents::process {
class OwnedChild;
struct Command;
}

namespace corvane::agents::process::platform {

// One process group, named by its id (the leader's process id).
class Tree {
public:
    explicit Tree(pid_t group) : group_{group} {}
    [[nodiscard]] pid_t group() const { return group_; }

    // Signal 0 to the group: true while any member exists (one that may not
    // be signalled included), false once none is left.
    [[nodiscard]] std::expected<bool, std::string> is_alive() const;
    // SIGKILL to every member; a group already gone counts as success.
    [[nodiscard]] std::expected<void, std::string> terminate() const;

private:
    pid_t group_;
};

// Starts the command as the leader of a new process group (it sets the
// command's group to 0). The child gets its three standard streams and no
// other descriptor of this program. Fails with "spawn the child: {}" (the
// system's error) when the start fails, and with "child exited before it
// could be observed" when the child was reaped before its id was read.
// Defined in the spawn library (corvane_agents_connection_process_platform_spawn),
// which builds on the child handle.
[[nodiscard]] std::expected<OwnedChild, std::string> spawn(Command& command);

}  // namespace corvane::agents::process::platform
