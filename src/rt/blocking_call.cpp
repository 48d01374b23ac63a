#include "rt/blocking_call.h"

#include "rt/worker_thread.h"

#ifdef CORVANE_BLOCKING_GUARD
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

// A sanitizer's runtime prints the stack with symbols; without one (the
// plain build's simulation) the C library's backtrace does.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));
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
    std::fflush(stderr);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        std::array<void*, 64> frames{};
        ::backtrace_symbols_fd(frames.data(), ::backtrace(frames.data(), static_cast<int>(frames.size())),
                               STDERR_FILENO);
    }
    std::fflush(stderr);
    std::abort();
}

bool blocking_guard_on() { return true; }
#else
void note_blocking(const char*) {}

bool blocking_guard_on() { return false; }
#endif

}  // namespace corvane::rt
