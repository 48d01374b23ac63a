#pragma once

// Which runtime, if any, the calling thread works for.

namespace corvane::rt {

class Runtime;

// The runtime whose worker (not a blocking-pool thread) is the calling
// thread; none on every other thread.
[[nodiscard]] Runtime* worker_runtime();

}  // namespace corvane::rt
