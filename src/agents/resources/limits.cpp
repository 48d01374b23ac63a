/*
 * Turns a mode, a memory size and a CPU count into one set of limits, and reads the latter two
 * from the running computer. for_mode makes no system call; the two computer_ functions do, and
 * report failure as a fallback value that for_mode accepts.
 */
#include "agents/resources/limits.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace corvane::agents::resources {

namespace {

constexpr std::uint64_t gib = 1'073'741'824;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

}  // namespace

std::uint64_t saturating_u64(double value) {
    // Written as a negation because every comparison with NaN is false.
    if (!(value > 0)) return 0;
    // The literal is 2^64; casting a double that large to u64 is undefined, so it is caught first.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

GovernorLimits GovernorLimits::for_mode(Mode mode, std::uint64_t ram, std::uint32_t cpus) {
    const bool dedicated = mode == Mode::dedicated;
    GovernorLimits out;
    const std::uint64_t reserve = std::max<std::uint64_t>(4 * gib, saturating_mul(ram / 100, 35));
    // Below 5 GiB of memory less than 1 GiB is left, so no cap is set. The cap is rounded down to
    // a multiple of 64 KiB.
    if (saturating_sub(ram, reserve) >= gib) out.enforced_cap_bytes = saturating_sub(ram, reserve) / 65536 * 65536;
    out.total_memory_bytes = ram;
    out.ceiling_reserve_bytes =
        dedicated ? std::max<std::uint64_t>(3 * gib, saturating_mul(ram / 100, 20)) : reserve;
    // A quarter of memory is the least: with 4 GiB in shared mode the reserve takes everything,
    // and the ceiling is still 1 GiB.
    out.table_ceiling_bytes = std::max(saturating_sub(ram, out.ceiling_reserve_bytes), ram / 4);
    out.target_floor_bytes = saturating_u64(static_cast<double>(out.table_ceiling_bytes) * 0.5);
    // CPUs beyond six, held between 2 and 6: 4 CPUs give 2, 10 give 4, 16 give 6.
    const std::uint64_t slots = std::min<std::uint64_t>(std::max<std::uint64_t>(saturating_sub(cpus, 6), 2), 6);
    out.start_slots = dedicated ? slots : 2;
    out.session_process_limit = dedicated ? 8192 : 4096;
    out.pool_process_limit = dedicated ? 16384 : 8192;
    out.memory_pressure_limit = dedicated ? 20.0 : 10.0;
    out.cpu_pressure_limit = dedicated ? 70.0 : 40.0;
    out.free_disk_floor_bytes = dedicated ? 10'000'000'000 : 20'000'000'000;
    out.shrink_pressure = dedicated ? 10.0 : 5.0;
    out.cpus = cpus;
    // Shared mode keeps a quarter of the CPUs back, so 16 leave 12; a single CPU is still granted.
    const std::uint32_t kept = dedicated ? 1 : std::max<std::uint32_t>(cpus / 4, 1);
    out.agent_cpus = std::max<std::uint32_t>(cpus > kept ? cpus - kept : 0, 1);
    out.pool_cpu_weight = dedicated ? 100 : 50;
    out.dedicated = dedicated;
    return out;
}

std::uint32_t computer_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint32_t>(count);
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::uint64_t computer_ram() {
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return 0;
    // sysinfo counts memory in units of mem_unit bytes.
    return saturating_mul(static_cast<std::uint64_t>(info.totalram), info.mem_unit);
}

}  // namespace corvane::agents::resources
