#pragma once

// The sources of account capacity (accounts, bindings, workspace account
// lists) change under this counter; the energy checks compare it to notice
// that what they read has changed. Raised by one after every saved change.

#include <atomic>
#include <cstdint>

namespace corvane::agents::energy {

extern std::atomic<std::uint64_t> SOURCE_REVISION;

}  // namespace corvane::agents::energy
