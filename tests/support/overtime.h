#pragma once

// A test binary still running shortly before ctest's time limit for it
// (CORVANE_TEST_TIMEOUT, which corvane_test sets) prints what it was doing
// on stderr: the step under way (global set-up, a test, global tear-down,
// the exit) and, when gdb is installed, the stack of every thread. ctest
// ends a test at its limit without a word of its own.

namespace corvane::support {

// Watches this binary from now on; later calls do nothing. Without
// CORVANE_TEST_TIMEOUT nothing is watched.
void report_overtime();

}  // namespace corvane::support
