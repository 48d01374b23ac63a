#pragma once

// Whether a task ended by its own cancellation (operation_aborted), which
// is no fault of the task's.

#include <exception>

namespace corvane::rt {

[[nodiscard]] bool aborted(std::exception_ptr error);

}  // namespace corvane::rt
