#pragma once

// This process's launch as the desktop hands it on: the command line
// (program name first) and the folder it was started in.

#include <string>
#include <vector>

namespace corvane::framework {

struct Launch {
    std::vector<std::string> arguments;  // program name included
    std::string working_dir;
};

// Read from /proc/self/cmdline and the current folder. Never fails: an
// unreadable command line gives no arguments, an unknown folder "".
[[nodiscard]] Launch this_launch();

// Replaces this process with a new start of the same program and arguments
// (/proc/self/exe). Returns only when that fails, with the errno.
[[nodiscard]] int restart_process();

}  // namespace corvane::framework
