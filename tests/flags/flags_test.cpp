/*
 * Checks which words of a command line count as flags, first on given lists and then on the real
 * command line of a process. For the latter the test binary starts itself again, passes the
 * expected result in an environment variable and reads the verdict from the exit status.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::headless {
namespace {

TEST(HeadlessFlags, RecognisesCommandsOnlyWithHeadless) {
    struct Case {
        std::vector<std::string> args;
        Flags expected;
    };
    // Without "--headless" the other words count for nothing. With it their order does not matter,
    // and unknown words are skipped.
    const Case cases[] = {
        {{}, {}},
        {{"--install-service"}, {}},
        {{"--sign-in", "--install-indicator", "--uninstall-service"}, {}},
        {{"--headless"}, {.headless = true}},
        {{"--install-service", "x", "--headless"}, {.headless = true, .install_service = true}},
        {{"--headless", "--uninstall-service", "--install-service"},
         {.headless = true, .install_service = true, .uninstall_service = true}},
        {{"--headless", "--sign-in", "--install-indicator"},
         {.headless = true, .sign_in = true, .install_indicator = true}},
        // Exact words only.
        {{"--headless=1", "--install-service"}, {}},
        {{"--headless", "--sign-in=x", "--install-services", "-install-indicator"}, {.headless = true}},
        {{"--HEADLESS"}, {}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + ' ';
        SCOPED_TRACE(joined);
        EXPECT_EQ(parse_flags(c.args), c.expected);
    }
}

// Each name ends with a space, so the expected text does too: "headless sign_in ".
std::string describe(const Flags& f) {
    std::string text;
    if (f.headless) text += "headless ";
    if (f.install_service) text += "install_service ";
    if (f.uninstall_service) text += "uninstall_service ";
    if (f.sign_in) text += "sign_in ";
    if (f.install_indicator) text += "install_indicator ";
    return text.empty() ? "none" : text;
}

// Runs this test binary again with chosen arguments; the child compares what
// flags() read from its own command line with what the parent expects.
int run_child(std::string program_name, std::vector<std::string> extra, const std::string& expected) {
    std::vector<std::string> args{std::move(program_name), "--gtest_filter=HeadlessFlags.ReadsOwnCommandLine"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change from here until the
    // spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"CORVANE_FLAGS_EXPECTED=" + expected};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    // The path decides what runs, so args[0] is free to be any text, even "--headless".
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    // A child ended by a signal has no exit status and counts as a failure to run.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(HeadlessFlags, ReadsOwnCommandLine) {
    // Set only in the child. It exits here, before it could reach run_child and start another
    // process.
    if (const char* expected = std::getenv("CORVANE_FLAGS_EXPECTED")) {
        // A distinct status, so a filter that matched nothing cannot pass.
        const bool right = describe(flags()) == expected && &flags() == &flags();
        std::exit(right ? 42 : 1);
    }
    // The runner's arguments hold no "--headless", so nothing is set.
    EXPECT_EQ(flags(), Flags{});  // the test runner's own arguments
    EXPECT_EQ(run_child("my-corvane", {"--sign-in", "--headless"}, "headless sign_in "), 42);
    // The program name is not an argument.
    EXPECT_EQ(run_child("--headless", {"--sign-in"}, "none"), 42);
}

}  // namespace
}  // namespace corvane::headless
