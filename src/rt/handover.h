#pragma once

// GLib orders what it passes between its threads (the D-Bus worker thread, a
// main context's queue) with futex locks that ThreadSanitizer cannot see, so
// an object handed through it would show as raced. hand_over before passing
// `token` to such a library, take_over on the thread it is passed to, before
// touching the object: the sanitizer then sees the order the library's lock
// gives. Outside the ThreadSanitizer build both are nothing.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace corvane::rt {

inline void hand_over([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void take_over([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace corvane::rt
