#pragma once

#include <string_view>

namespace corvane::rt {

// Names the calling thread as /proc and debuggers show it; the kernel keeps
// 15 bytes, so a longer name is cut there.
void name_this_thread(std::string_view name);

}  // namespace corvane::rt
