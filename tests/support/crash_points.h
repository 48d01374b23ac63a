#pragma once

// The kill points of a crash-point series: every step of a whole-file write
// (support::KillingOps), just before it and just after it. A parameterised
// test per point gives each series its own time limit.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::support {

struct CrashPoint {
    std::string step;
    std::string when;  // "before" or "after"
};
inline void PrintTo(const CrashPoint& point, std::ostream* out) { *out << point.when << " " << point.step; }

inline auto every_crash_point() {
    return ::testing::Values(CrashPoint{"open", "before"}, CrashPoint{"open", "after"}, CrashPoint{"write", "before"},
                             CrashPoint{"write", "after"}, CrashPoint{"fsync", "before"}, CrashPoint{"fsync", "after"},
                             CrashPoint{"rename", "before"}, CrashPoint{"rename", "after"},
                             CrashPoint{"flush_folder", "before"}, CrashPoint{"flush_folder", "after"});
}

// "before_open", "after_rename", ...
inline std::string crash_point_name(const ::testing::TestParamInfo<CrashPoint>& info) {
    return info.param.when + "_" + info.param.step;
}

}  // namespace corvane::support
