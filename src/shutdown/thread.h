#pragma once

// Operating-system threads of the quit. Failing to create one is fatal: the
// quit could neither ask nor end the program.

#include <functional>
#include <thread>

namespace corvane::shutdown {

// Joined by its owner.
[[nodiscard]] std::jthread spawn_thread(std::function<void()> body);
// Runs to its end on its own; the process may end first.
void detach_thread(std::function<void()> body);

}  // namespace corvane::shutdown
