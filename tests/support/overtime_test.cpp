// The report of a test that runs into its time limit, from a second run of
// this binary whose one test hangs.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/core.h"
#include "support/overtime.h"

namespace corvane::support {
namespace {

[[maybe_unused]] const bool watched = (report_overtime(), true);

// Run only by the test below, with a limit of a few seconds.
TEST(OvertimeSubject, DISABLED_Hangs) { ::pause(); }

TEST(Overtime, AHangingTestNamesItselfAndWhatEachThreadWaitsFor) {
    TempDir folder{"overtime"};
    const auto errors = folder.path() / "stderr";
    Child hanging{ChildOptions{
        .argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                 "--gtest_filter=OvertimeSubject.DISABLED_Hangs"},
        .environment = ChildEnvironment::inherited().set("CORVANE_TEST_TIMEOUT", "4"),
        .stdout_mode = ChildStream::null,
        .stderr_file = errors,
    }};
    const std::string named = "overtime: OvertimeSubject.DISABLED_Hangs is still running close to its 4 s limit";
    std::string text;
    // The stacks end with the hanging test's body, or the report says gdb is missing.
    const bool reported = wait_until(
        [&] {
            text = std::filesystem::exists(errors) ? read_file(errors) : std::string{};
            const auto at = text.find(named);
            if (at == std::string::npos) return false;
            if (text.find("overtime: no gdb to show them", at) != std::string::npos) return true;
            const auto body = text.find("in TestBody () at ", at);
            return body != std::string::npos && text.find("overtime_test.cpp:", body) != std::string::npos;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(reported) << text;
}

}  // namespace
}  // namespace corvane::support
