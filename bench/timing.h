#pragma once

// The clocks and the summary the benchmarks share: the calling thread's CPU
// time and the monotonic wall time, in seconds, a round's means, the
// median of a repetition's figures and their percentiles.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace corvane::bench {

inline double thread_cpu() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A round's means of our time, our CPU time, the floor's time (ms) and the
// bytes written.
struct Means {
    double ours = 0;
    double ours_cpu = 0;
    double floor = 0;
    double bytes = 0;
};

// 0 for no figures.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The figure `per_cent` of the way up the sorted figures (nearest rank); 0
// for no figures.
inline double percentile(std::vector<double> values, std::size_t per_cent) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * per_cent / 100)];
}

}  // namespace corvane::bench
