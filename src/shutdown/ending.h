#pragma once

// The end of the process once its event loop has returned.

#include <chrono>

namespace corvane::rt {
class Runtime;
}

namespace corvane::shutdown {

// How long the exit waits for the runtime's threads after the loop ended.
inline constexpr std::chrono::milliseconds runtime_stop_limit{2'000};

// Stops the runtime and joins its threads, waiting at most `limit`: work
// blocked past it (a keychain write waiting on its unlock prompt, a hung
// request) is left behind and logged, so the orderly quit's deadline holds.
// Answers whether every thread ended; when not, those threads may still use
// the program's state, and the caller ends the process with std::_Exit.
// The runtime must outlive the process.
[[nodiscard]] bool stop_runtime(rt::Runtime& runtime, std::chrono::milliseconds limit = runtime_stop_limit);

}  // namespace corvane::shutdown
