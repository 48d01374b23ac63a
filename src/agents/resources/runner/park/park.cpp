#include "agents/resources/runner/park/park.h"

#include <array>

namespace corvane::agents::resources {

std::string_view word(Control control) {
    static constexpr std::array<std::string_view, 5> words{"memory", "cpu", "processes", "io", "disk_space"};
    return words[static_cast<std::size_t>(control)];
}

}  // namespace corvane::agents::resources
