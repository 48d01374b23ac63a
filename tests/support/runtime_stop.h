#pragma once

// Stops a program's runtime from the GUI thread of a probe process while
// that thread keeps answering: a blocking job that asks the GUI a question
// (run_on_gui) gets its answer instead of waiting out its bound, so a probe
// that never runs a main loop of its own still ends at once.

namespace corvane::rt {
class Runtime;
}

namespace corvane::support {

void stop_pumping(rt::Runtime& runtime);

}  // namespace corvane::support
