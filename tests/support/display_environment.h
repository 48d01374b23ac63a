#pragma once

// Included by a test file whose tests need a display. GTK keeps the first
// display it opened for the life of the process, so a test binary has one:
// however many of its files include this, the binary registers one display,
// before main runs the tests, and GoogleTest owns it.

#include "support/display.h"

namespace corvane::support {

[[maybe_unused]] inline ::testing::Environment& display_environment = add_display_environment();

}  // namespace corvane::support
