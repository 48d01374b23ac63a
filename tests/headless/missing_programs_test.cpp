// Each outside program the work needs, taken off the PATH that place looks
// it up on: the person is told which program and which Debian package has
// it, once, at the place that needs it, and the work around it goes on.

#include <sys/time.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/disk/sweep/apply/apply.h"
#include "headless/clone/runner.h"
#include "headless/display.h"
#include "programs/programs.h"
#include "shutdown/shutdown.h"
#include "clone_copy_fixture.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::headless::clone {
namespace {

namespace fs = std::filesystem;

// What the person reads: the lines that name a package to install.
std::vector<std::string> install_lines(support::LogCapture& logs) {
    std::vector<std::string> out;
    for (auto& message : logs.take_messages())
        if (message.find("apt-get install") != std::string::npos) out.push_back(std::move(message));
    return out;
}

// A scratch folder two days old, which the sweep would remove were it shown free.
fs::path stale_scratch(const fs::path& tmp) {
    const auto dir = tmp / "chrome-1";
    support::write_file(dir / "f", "x");
    const auto when = static_cast<time_t>(::time(nullptr) - 2 * 86'400);
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ::lutimes((dir / "f").c_str(), times);
    ::lutimes(dir.c_str(), times);
    return dir;
}

TEST_F(Copies, EachMissingProgramNamesItsPackage) {
    const support::TempDir empty;
    const std::string none = empty.path().string();
    // Only gh: the copy gets as far as it needs git.
    const support::TempDir gh_only;
    support::write_script(gh_only / "gh", gh_script);
    const support::TempDir tmp;
    const support::TempDir runtime;
    support::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};

    struct Case {
        std::string_view program;
        std::function<std::vector<std::string>()> run;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"lsof",
         [&] {
             const auto scratch = stale_scratch(tmp.path());
             programs::Reported reported;
             for (int pass = 0; pass < 2; ++pass) {
                 agents::sweep::PassListings listings{
                     {.processes = [] { return std::make_optional(std::vector<agents::sweep::Proc>{}); }},
                     {.path = none, .reported = &reported}};
                 const auto plan = agents::sweep::apply::plan(static_cast<std::uint64_t>(::time(nullptr)),
                                                              {.tmp = tmp.path(), .temp = tmp.path()}, listings);
                 EXPECT_TRUE(plan.folders.empty());
                 EXPECT_TRUE(listings.open_files_missing());
             }
             EXPECT_TRUE(fs::exists(scratch));
             return install_lines(logs);
         },
         {"agents: housekeeping skipped the open-files check, so it removes no folder or worktree: The housekeeping "
          "pass's open-files check needs lsof. Install it with: sudo apt-get install -y lsof"}},
        {"Xvfb",
         [&] {
             const auto started = display::linux::start({.path = none});
             display::linux::stop();
             EXPECT_FALSE(started);
             if (started) return std::vector<std::string>{};
             EXPECT_EQ(started.error().exit_status, 78);
             return std::vector<std::string>{started.error().message};
         },
         {"My Corvane --headless needs Xvfb. Install it with: sudo apt-get install -y xvfb"}},
        {"git",
         [&] {
             const auto copied = copy_with(copier(repo_r, 5, copy_limit, false, {gh_only.path().string()}), repo_r, 5);
             EXPECT_EQ(copied, CopyOutcome{std::unexpected(std::string_view{"git_missing"})});
             return install_lines(logs);
         },
         {"headless copy: order 5 refused: A repository copy needs git. Install it with: sudo apt-get install -y git"}},
        {"zenity",
         [&] {
             programs::Reported reported;
             EXPECT_FALSE(shutdown::can_ask_on(none, &reported));
             EXPECT_FALSE(shutdown::can_ask_on(none, &reported));
             return install_lines(logs);
         },
         {"shutdown: no question can be shown, so none is asked: The quit dialog needs zenity. Install it with: sudo "
          "apt-get install -y zenity"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        logs.clear();
        EXPECT_EQ(c.run(), c.words);
    }
}

}  // namespace
}  // namespace corvane::headless::clone
