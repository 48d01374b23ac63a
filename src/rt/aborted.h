#pragma once

// Whether a task ended by its own cancellation (operation_aborted), which
// is no fault of the task's, and the words a task's failure is logged with.

#include <exception>
#include <string>

namespace corvane::rt {

// Also when several branches of one wait ended together and the first of
// them was cancelled: a stop cancels every branch of a race.
[[nodiscard]] bool aborted(std::exception_ptr error);

// What failed: the error's own text. Where several branches of one wait
// failed together, the first one's text and how many more failed, e.g.
// "could not connect (and 1 more failure)".
[[nodiscard]] std::string failure_text(const std::exception& error);
[[nodiscard]] std::string failure_text(std::exception_ptr error);

}  // namespace corvane::rt
