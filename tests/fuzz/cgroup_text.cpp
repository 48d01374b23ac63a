// The Linux platform's readers of kernel text: cgroup control and statistics
// files, pressure files, /proc/<pid>/cgroup and io, the manager's version.
// The oracle: no reader crashes; a limit or number it reads is one that, as
// decimal text, reads back the same; the places read from a cgroup file lie
// inside its v2 path.

#include <cstdint>
#include <limits>
#include <string>

#include "agents/resources/linux/linux.h"
#include "oracle.h"

namespace {

namespace linux = corvane::agents::resources::linux;
namespace text = corvane::text;
using corvane::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    for (const char* key : {"anon", "populated", "oom_kill", "usage_usec"})
        if (const auto value = linux::stat_value(text, key))
            if (linux::unsigned_number(std::to_string(*value)) != value) fail("a stat value does not read back", text);
    static_cast<void>(linux::io_written(text));
    static_cast<void>(linux::proc_written(text));
    static_cast<void>(linux::pressure_avg10(text, "some"));
    static_cast<void>(linux::pressure_avg10(text, "full"));
    if (const auto value = linux::limit(text); value && *value != std::numeric_limits<std::uint64_t>::max())
        if (linux::limit(std::to_string(*value)) != value) fail("a limit does not read back", text);
    static_cast<void>(linux::cpu_max_holds(text, 3));
    static_cast<void>(linux::io_weight_holds(text, 100));
    static_cast<void>(linux::holds_pid(text, 4242));
    const auto own = linux::own_cgroup(text);
    if (const auto root = linux::manager_root(text, 1000); root && (!own || !own->starts_with(*root)))
        fail("the manager's root lies outside the own cgroup", text);
    if (const auto scope = linux::own_app_scope(text, 4242); scope && (!own || !own->ends_with(*scope)))
        fail("the app's scope is not the own cgroup's last name", text);
    static_cast<void>(linux::parse_version(text));
    static_cast<void>(linux::exe_of(std::string{text}, std::string{text}));
    static_cast<void>(linux::id_slug(text));
    const auto once = text::lossy_utf8(text, linux::kernel_text);
    if (text::lossy_utf8(once, linux::kernel_text) != once)
        fail("replacing is not stable", text);
    return 0;
}
