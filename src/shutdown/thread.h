#pragma once

// Operating-system threads of the quit. Failing to create one is fatal: the
// quit could neither ask nor end the program.

#include <functional>
#include <string_view>
#include <thread>

namespace corvane::shutdown {

// Joined by its owner. `name` is the thread's as /proc shows it.
[[nodiscard]] std::jthread spawn_thread(std::string_view name, std::function<void()> body);
// Runs to its end on its own; the process may end first.
void detach_thread(std::string_view name, std::function<void()> body);

}  // namespace corvane::shutdown
