#include "rt/blocking_call.h"

#include "rt/worker_thread.h"

#ifdef CORVANE_BLOCKING_GUARD
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#endif

namespace corvane::rt {

#ifdef CORVANE_BLOCKING_GUARD
void note_blocking(const char* call) {
    if (worker_runtime() == nullptr) return;
    std::array<char, 16> name{};
    if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) name[0] = '\0';
    // Straight to stderr, not through the log, which may be what blocks; the
    // stack says which caller belongs on the blocking pool.
    std::fprintf(stderr, "blocking call %s on runtime worker %s\n", call, name.data());
    __sanitizer_print_stack_trace();
    std::fflush(stderr);
    std::abort();
}

bool blocking_guard_on() { return true; }
#else
void note_blocking(const char*) {}

bool blocking_guard_on() { return false; }
#endif

}  // namespace corvane::rt
