/*
 * Labels the calling thread through a fixed-size copy of the name.
 */
#include "rt/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace corvane::rt {

void name_this_thread(std::string_view name) {
    std::array<char, 16> bytes{};
    // The last byte stays zero as terminator: a 20-byte name keeps 15.
    const auto kept = std::min(name.size(), bytes.size() - 1);
    std::copy_n(name.data(), kept, bytes.data());
    ::pthread_setname_np(::pthread_self(), bytes.data());
}

}  // namespace corvane::rt
