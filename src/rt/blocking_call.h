#pragma once

// The one mark of a call that blocks its thread: a file flush, a wait for a
// child or a timer, a synchronous bus call or HTTP request, a sleep. A
// runtime worker must never make one (it runs every timer, socket and pipe of
// the agent side); such work goes to the blocking pool or is awaited.

namespace corvane::rt {

// Call just before blocking; `call` names it ("durable::write_atomic"). In
// the sanitizer build it aborts, naming the call and the thread, when the
// calling thread is a worker of any runtime; elsewhere (the GUI thread, the
// blocking pool, a thread of its own) and in other builds it does nothing.
void note_blocking(const char* call);

// Whether note_blocking aborts on a worker in this build.
[[nodiscard]] bool blocking_guard_on();

}  // namespace corvane::rt
