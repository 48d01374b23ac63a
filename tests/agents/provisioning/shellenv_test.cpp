/*
 * Checks how the login shell's environment is asked for, read and passed on to child processes.
 * The script from capture_script prints the captured variables between two markers,
 * ShellEnv::parse reads them back by position, and child_env turns the result into the variables
 * of a child. The parse tests build the shell's output by hand with answer, values_with and set,
 * so their field order must match capture_vars. The ShellCapture tests run real bash or small
 * scripts through capture_with, which falls back to a degraded value and one warning when no
 * usable answer comes.
 */
#include "agents/provisioning/shellenv/shellenv.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/engines/descriptors/descriptors.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::agents::shellenv {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A shell answer: what came before the marker, then the captured values and the
// end marker, each ended by a NUL.
std::string answer(std::string_view before, const std::vector<std::string>& values, std::string_view end = end_marker) {
    std::string out{before};
    out += begin_marker;
    out += '\0';
    // Counts the captured names, not the values given: a short list is padded with empty fields,
    // so the end marker stays at the place the parser expects.
    for (std::size_t i = 0; i < capture_vars().size(); ++i) {
        if (i < values.size()) out += values[i];
        out += '\0';
    }
    out += end;
    out += '\0';
    return out;
}

// Relies on the capture order, where PATH is the first field and HOME the second. All other fields
// stay empty, as if the shell had not set them.
std::vector<std::string> values_with(std::string path) {
    std::vector<std::string> values(capture_vars().size());
    values[0] = std::move(path);
    values[1] = "/home/ada";
    return values;
}

// The answer's value of `name`, found by its place among the captured names.
void set(std::vector<std::string>& values, std::string_view name, std::string value) {
    const auto names = capture_vars();
    const auto at = std::ranges::find(names, name);
    // A fatal assertion in a helper leaves only the helper, so the calling test goes on with the
    // value unset. It also keeps the index below from running past the end for an unknown name.
    ASSERT_NE(at, names.end()) << name;
    values[static_cast<std::size_t>(at - names.begin())] = std::move(value);
}

// Strings show the exact spelling of an entry, while path equality treats /a//b and /a/b as the
// same.
std::vector<std::string> texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.string());
    return out;
}

TEST(ShellEnvParse, ReadsTheAnswerAfterTheFirstMarker) {
    auto values = values_with("/opt/node/bin:/usr/bin");
    set(values, "USER", "ada");
    set(values, "SHELL", "/bin/zsh");
    set(values, "LANG", "de_DE.UTF-8");
    set(values, "CLAUDE_CONFIG_DIR", "/h/claude");
    set(values, "CODEX_HOME", "/h/codex");
    set(values, "CARGO_TARGET_DIR", "/h/target");
    set(values, "DISPLAY", ":0");
    set(values, "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus");
    // The greeting of an interactive start-up file has no NUL of its own.
    const auto env = ShellEnv::parse(answer("Welcome!\n", values) + "trailing junk", "/fallback", "fb", "/bin/bash");
    ASSERT_TRUE(env);
    // The added .local/bin comes from the HOME in the answer, not from the /fallback argument.
    EXPECT_THAT(texts(env->path), ElementsAre("/opt/node/bin", "/usr/bin", "/home/ada/.local/bin"));
    EXPECT_EQ(env->home, "/home/ada");
    EXPECT_EQ(env->user, "ada");
    EXPECT_EQ(env->shell, "/bin/zsh");
    EXPECT_EQ(env->lang, "de_DE.UTF-8");
    // LC_ALL was left empty in the answer, and an empty field reads as not set. The account and
    // desktop maps below likewise hold only the names that got a value.
    EXPECT_EQ(env->lc_all, std::nullopt);
    EXPECT_EQ(env->target_dir, "/h/target");
    EXPECT_THAT(env->accounts, ElementsAre(Pair("CLAUDE_CONFIG_DIR", "/h/claude"), Pair("CODEX_HOME", "/h/codex")));
    EXPECT_THAT(env->desktop, ElementsAre(Pair("DISPLAY", ":0"), Pair("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus")));
    EXPECT_FALSE(env->is_degraded);
}

TEST(ShellEnvParse, PathEntriesAndFallbacks) {
    struct Case {
        std::string_view name;
        std::string path;
        std::vector<std::string> expected;
    };
    // The home's .local/bin is appended only if the PATH lacks it. The entry with a trailing slash
    // counts as that folder, yet keeps its spelling and its place.
    const Case cases[] = {
        {"empty entries dropped", ":/usr/bin::", {"/usr/bin", "/home/ada/.local/bin"}},
        {"local bin kept where it is", "/home/ada/.local/bin:/bin", {"/home/ada/.local/bin", "/bin"}},
        {"local bin with a trailing slash", "/bin:/home/ada/.local/bin/", {"/bin", "/home/ada/.local/bin/"}},
        {"duplicates kept", "/bin:/bin", {"/bin", "/bin", "/home/ada/.local/bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = ShellEnv::parse(answer("", values_with(c.path)), "", "", "/bin/bash");
        ASSERT_TRUE(env);
        EXPECT_EQ(texts(env->path), c.expected);
    }
    // HOME is blanked here, while USER and SHELL are already empty, so all three come from the
    // arguments. The fallback home also decides which .local/bin is added.
    auto unset = values_with("/bin");
    unset[1] = "";
    const auto fallback = ShellEnv::parse(answer("", unset), "/fb", "me", "/bin/sh");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->home, "/fb");
    EXPECT_EQ(fallback->user, "me");
    EXPECT_EQ(fallback->shell, "/bin/sh");
    EXPECT_EQ(fallback->path.back(), "/fb/.local/bin");
}

TEST(ShellEnvParse, UnusableAnswersGiveNothing) {
    std::string short_answer{begin_marker};
    short_answer += '\0';
    // Adding the NUL as a char matters: a literal "x\0" would end at its first NUL and lose the
    // separator.
    for (int i = 0; i < 20; ++i) short_answer += std::string{"x"} + '\0';
    short_answer += end_marker;  // the 21st field after the marker
    short_answer += '\0';
    // The script names 19 variables besides the engines' config folders, and CLAUDE_CONFIG_DIR and
    // CODEX_HOME make at least 21. Twenty values are therefore too few, even with both markers
    // right. A PATH of ":::" has only empty entries, which counts as no PATH; the home's
    // .local/bin alone does not make an answer usable.
    const std::pair<std::string_view, std::string> cases[] = {
        {"no marker", "PATH=/bin\n"},
        {"21 fields", short_answer},
        {"wrong end marker", answer("", values_with("/bin"), "REDEZIDID_ENV_STOP")},
        {"no PATH", answer("", values_with(""))},
        {"only separators", answer("", values_with(":::"))},
    };
    for (const auto& [name, output] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ShellEnv::parse(output, "/h", "u", "/bin/bash"), std::nullopt);
    }
}

TEST(ShellEnvChildEnv, OverridesFollowTheAllowList) {
    ShellEnv env{.path = {"/usr/bin", "/bin"}, .home = "/home/ada", .user = "ada", .shell = "/bin/zsh",
                 .lang = "C.UTF-8", .accounts = {{"CODEX_HOME", "/c"}}, .desktop = {{"DISPLAY", ":1"}}};
    // FOO is not on the allow list and is dropped. An allowed override removes the earlier entry
    // of that name and goes to the end: PATH becomes /x, then /y, and only /y is left, after
    // CARGO_TARGET_DIR.
    EXPECT_THAT(env.child_env({{"PATH", "/x"}, {"FOO", "1"}, {"PATH", "/y"}}),
                ElementsAre(Pair("HOME", "/home/ada"), Pair("USER", "ada"), Pair("SHELL", "/bin/zsh"), Pair("TERM", "dumb"),
                            Pair("NO_COLOR", "1"), Pair("LANG", "C.UTF-8"), Pair("CODEX_HOME", "/c"), Pair("DISPLAY", ":1"),
                            Pair("CARGO_TARGET_DIR", "/home/ada/.cache/com.harbrook.redezidid/cargo-target"),
                            Pair("PATH", "/y")));
    // The launch's own Codex configuration is one of the names that pass.
    const auto codex = env.child_env({{"CODEX_CONFIG", "[mcp_servers]"}, {"LD_PRELOAD", "/x.so"}});
    EXPECT_EQ(codex.back(), (std::pair<std::string, std::string>{"CODEX_CONFIG", "[mcp_servers]"}));
    EXPECT_TRUE(std::ranges::none_of(codex, [](const auto& pair) { return pair.first == "LD_PRELOAD"; }));

    // With no overrides CARGO_TARGET_DIR is the last entry, after the desktop variables. A folder
    // set in the shell takes the place of the shared one under the home's .cache.
    env.target_dir = "/t";
    EXPECT_EQ(env.child_env({}).back(), (std::pair<std::string, std::string>{"CARGO_TARGET_DIR", "/t"}));
}

// A row's variables reach its processes, and its config-folder variable
// comes back from the shell: otherwise an isolated account's engine would
// run against the person's default folder.
TEST(ShellEnvChildEnv, EveryEngineVariablePassesAndItsConfigFolderIsReadBack) {
    const ShellEnv env{.path = {"/usr/bin"}, .home = "/home/ada"};
    for (const auto& engine : engines::all_specs()) {
        SCOPED_TRACE(engine.wire);
        for (const auto name : engine.variables()) {
            SCOPED_TRACE(name);
            // Looking at the last entry is enough, because an override that passes is appended
            // even when the environment already had that name.
            EXPECT_EQ(env.child_env({{std::string{name}, "set"}}).back(),
                      (std::pair<std::string, std::string>{name, "set"}));
        }
        // An engine without a config-folder variable has nothing to read back from the shell.
        if (!engine.config_dir_env) continue;
        auto values = values_with("/usr/bin");
        set(values, *engine.config_dir_env, "/h/account");
        const auto read = ShellEnv::parse(answer("", values), "/h", "u", "/bin/bash");
        ASSERT_TRUE(read);
        EXPECT_THAT(read->accounts, ElementsAre(Pair(std::string{*engine.config_dir_env}, "/h/account")));
    }
}

TEST(ShellEnvChildEnv, DegradedValueUsesTheDefaultPath) {
    const auto env = ShellEnv::degraded("/home/ada", "ada", "/bin/zsh");
    EXPECT_TRUE(env.is_degraded);
    const auto child = env.child_env({});
    EXPECT_THAT(child,
                ElementsAre(Pair("PATH",
                                 "/home/ada/.local/bin:/opt/homebrew/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:"
                                 "/usr/bin:/bin:/snap/bin"),
                            Pair("HOME", "/home/ada"), Pair("USER", "ada"), Pair("SHELL", "/bin/zsh"), Pair("TERM", "dumb"),
                            Pair("NO_COLOR", "1"),
                            Pair("CARGO_TARGET_DIR", "/home/ada/.cache/com.harbrook.redezidid/cargo-target")));
    // An empty home is joined as it stands, which leaves a path directly under the root.
    EXPECT_EQ(ShellEnv::degraded("", "", "/bin/zsh").path.front(), "/.local/bin");
    // A colon separates PATH entries, so a folder with one in its name cannot be written there and
    // the result is empty.
    ShellEnv odd{.path = {"/a:b"}};
    EXPECT_EQ(odd.path_string(), "");
}

TEST(ShellEnvWhich, FindsTheFirstExecutableFile) {
    support::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b/node");  // a folder of that name
    std::filesystem::create_directories(dir / "c");
    support::write_file(dir / "a/node", "not executable");
    support::write_script(dir / "c/node", "exit 0");
    support::write_script(dir / "c/tool", "exit 0");
    // The double colon puts an empty entry, which a POSIX shell takes as the current folder,
    // between a and b. The search passes a/node for lack of the execute bit and b/node for being a
    // folder, and ends at c/node.
    const std::string path = (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string();
    EXPECT_EQ(which_in(path, "node"), dir / "c/node");
    // Only bare names are looked up. /usr/bin/env is refused for its slashes, whether or not such
    // a file exists.
    for (std::string_view name : {"", "c/node", "/usr/bin/env", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(which_in(path, name), std::nullopt);
    }
    const ShellEnv env{.path = {dir / "c"}};
    EXPECT_EQ(env.which("tool"), dir / "c/tool");
}

TEST(ShellEnvScript, PrintsEveryVariableBetweenTheMarkers) {
    // Every engine's config-folder variable, in engine order.
    std::string accounts;
    for (const auto& engine : engines::all_specs())
        if (engine.config_dir_env) accounts += "\"$" + std::string{*engine.config_dir_env} + "\" ";
    // The shell's printf repeats its format for each argument, so every value gets its own NUL.
    // The quotes keep an unset variable as an empty field; without them it would vanish and shift
    // all later values by one.
    EXPECT_EQ(capture_script(),
              "printf '%s\\0' REDEZIDID_ENV_BEGIN \"$PATH\" \"$HOME\" \"$USER\" \"$SHELL\" \"$LANG\" \"$LC_ALL\" "
              "\"$TMPDIR\" " + accounts + "\"$CARGO_TARGET_DIR\" \"$DISPLAY\" "
              "\"$WAYLAND_DISPLAY\" \"$XDG_RUNTIME_DIR\" \"$DBUS_SESSION_BUS_ADDRESS\" \"$XAUTHORITY\" "
              "\"$XDG_CURRENT_DESKTOP\" \"$XDG_SESSION_TYPE\" \"$XDG_DATA_DIRS\" \"$DESKTOP_SESSION\" \"$GDMSESSION\" "
              "\"$GNOME_DESKTOP_SESSION_ID\" REDEZIDID_ENV_END");
}

// A killed process keeps its /proc entry as a zombie until its parent collects it, so state Z
// counts as ended, like a missing entry.
bool gone_or_zombie(pid_t pid) {
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The command name in parentheses may itself hold spaces or a closing parenthesis, so the last
    // one is taken. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in{file};
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// The real bash reads a login profile from a temporary HOME.
class ShellCapture : public ::testing::Test {
protected:
    // The bash under test inherits this HOME, which keeps the person's own start-up files out of
    // the result.
    void SetUp() override { home_env.set("HOME", home.path().string()); }

    // A bash login shell reads .bash_profile before .bash_login and .profile, and stops at the
    // first it finds.
    void profile(std::string_view body) { support::write_file(home / ".bash_profile", body); }
    ShellEnv capture_bash(CaptureBudgets budgets = {}) {
        return capture_with({.home = home.path().string(), .user = "ada", .shell = "/bin/bash"}, budgets);
    }

    support::TempDir home{"corvane-shellenv"};
    support::ScopedEnv home_env;
    support::LogCapture& logs = support::LogCapture::install();
};

TEST_F(ShellCapture, LoginProfileBuildsTheEnvironment) {
    std::filesystem::create_directories(home / "node/bin");
    // The profile prints a line of its own, which must be skipped as text before the marker, and
    // leaves a child holding the output pipe.
    profile("export PATH=\"$HOME/node/bin:/usr/bin:/bin\"\nexport CODEX_HOME=/srv/codex\nunset LC_ALL\n"
            "echo 'hello from the profile'\n"
            // Left running with the pipe: the capture still ends.
            "sleep 20 &\necho $! > \"$HOME/sleeper\"\n");
    logs.clear();
    // The sleeper keeps the pipe open, so end of file would come only after 20 seconds. The drain
    // budget bounds that wait to 200 ms.
    const auto env = capture_bash({.drain = std::chrono::milliseconds(200)});
    EXPECT_FALSE(env.is_degraded);
    EXPECT_EQ(env.path.front(), home / "node/bin");
    EXPECT_EQ(env.accounts.at("CODEX_HOME"), "/srv/codex");
    EXPECT_TRUE(logs.take_messages().empty());
    const auto sleeper = read_pid(home / "sleeper");
    // The process left behind must end as well. Its end may show a moment after the capture
    // returns, hence the polling.
    EXPECT_TRUE(support::wait_until([&] { return gone_or_zombie(sleeper); }));
}

TEST_F(ShellCapture, AShellThatNeverAnswersIsStoppedWithEverythingItStarted) {
    // The final wait keeps bash inside its profile for 30 seconds, so it never gets to the capture
    // script. Only the answer budget of 300 ms ends the run, and the warning repeats that number.
    profile("sleep 30 &\necho $! > \"$HOME/sleeper\"\nwait\n");
    logs.clear();
    const auto env = capture_bash({.answer = std::chrono::milliseconds(300)});
    EXPECT_TRUE(env.is_degraded);
    EXPECT_THAT(logs.take_messages(),
                ElementsAre("agents: login shell capture failed (/bin/bash did not answer within 300ms); using the "
                            "default PATH and the shared Rust build folder (any CARGO_TARGET_DIR your shell sets is "
                            "not seen)"));
    const auto sleeper = read_pid(home / "sleeper");
    EXPECT_TRUE(support::wait_until([&] { return gone_or_zombie(sleeper); }));
}

TEST_F(ShellCapture, AnswersOfOtherShells) {
    support::ScopedEnv display{"DISPLAY", ":7"};
    std::string full = answer("", values_with("/usr/bin"));
    std::string printf_arg;
    // A script cannot carry a raw NUL in a printf argument, so each is written as the escape \0
    // and made again by the shell. This works because no field starts with an octal digit, which
    // the escape would swallow, and none holds a percent sign.
    for (char c : full) printf_arg += c == '\0' ? std::string{"\\0"} : std::string{c};
    struct Case {
        std::string_view name;
        std::string body;
        bool degraded;
        std::string warning;
    };
    const std::string tail =
        "; using the default PATH and the shared Rust build folder (any CARGO_TARGET_DIR your shell sets is not seen)";
    // A complete answer wins over a failing exit status, so the first case is not degraded and
    // logs nothing. The last one prints 1,100,000 bytes, just over the limit of 1,048,576.
    const Case cases[] = {
        {"full answer, then status 1", "printf '" + printf_arg + "'\nexit 1", false, ""},
        {"nothing, status 3", "exit 3", true, "agents: login shell capture failed (SHELL exited with exit status: 3)" + tail},
        {"no answer", "echo hi", true, "agents: the login shell printed no environment" + tail},
        {"too much", "head -c 1100000 /dev/zero", true,
         "agents: login shell capture failed (SHELL printed more than 1 MiB)" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shell = home / "shell";
        support::write_script(shell, c.body);
        logs.clear();
        const auto env = capture_with({.home = "/h", .user = "u", .shell = shell.string()}, {});
        EXPECT_EQ(env.is_degraded, c.degraded);
        auto warning = c.warning;
        // SHELL is a placeholder of five letters for the script's path, which is known only at run
        // time.
        if (auto at = warning.find("SHELL"); at != std::string::npos) warning.replace(at, 5, shell.string());
        const auto messages = logs.take_messages();
        if (c.degraded) {
            EXPECT_THAT(messages, ElementsAre(warning));
            // A degraded value still carries the program's own desktop.
            EXPECT_THAT(env.desktop, ElementsAre(Pair("DISPLAY", ":7")));
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
    logs.clear();
    // A shell that cannot be started takes the same way out as one that fails: a degraded value
    // and a warning.
    const auto missing = capture_with({.home = "/h", .user = "u", .shell = (home / "no-shell").string()}, {});
    EXPECT_TRUE(missing.is_degraded);
    EXPECT_THAT(logs.take_messages(), ElementsAre("agents: login shell capture failed (spawn " +
                                                  (home / "no-shell").string() + ": No such file or directory)" + tail));
}

TEST(ShellEnvFallbacks, BlankShellMeansBash) {
    support::ScopedEnv shell{"SHELL", "   "};
    EXPECT_EQ(own_fallbacks().shell, "/bin/bash");
    // Set while the blank value is still in scope, so the second call shows that SHELL is read
    // anew each time.
    support::ScopedEnv zsh{"SHELL", "/bin/zsh"};
    EXPECT_EQ(own_fallbacks().shell, "/bin/zsh");
}

TEST(ShellEnvForget, DropsInheritedAccountsOnlyInsideAnAgentsWork) {
    auto& logs = support::LogCapture::install();
    support::ScopedEnv claude{"CLAUDE_CONFIG_DIR", "/agent/claude"};
    // An unset and an empty REDEZIDID_WORK both mean that the program was not started by an agent,
    // so the person's own account folder must stay.
    for (std::optional<std::string> work : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        support::ScopedEnv unset{"REDEZIDID_WORK", work};
        EXPECT_TRUE(forget_inherited_accounts().empty());
        EXPECT_STREQ(std::getenv("CLAUDE_CONFIG_DIR"), "/agent/claude");
        EXPECT_FALSE(from_session());
    }
    support::ScopedEnv work{"REDEZIDID_WORK", "w-1"};
    support::ScopedEnv codex{"CODEX_HOME", "/agent/codex"};
    logs.clear();
    EXPECT_THAT(forget_inherited_accounts(), ElementsAre("CLAUDE_CONFIG_DIR", "CODEX_HOME"));
    // The variable leaves the process environment itself, so children started later cannot inherit
    // it either.
    EXPECT_EQ(std::getenv("CLAUDE_CONFIG_DIR"), nullptr);
    EXPECT_TRUE(from_session());
    EXPECT_THAT(logs.take_messages(),
                ElementsAre("agents: started from an agent session; dropped the inherited CLAUDE_CONFIG_DIR, CODEX_HOME"));
    // An empty list still gives a whole sentence, with the word nothing in place of the names.
    EXPECT_EQ(forget_line({}), "agents: started from an agent session; dropped the inherited nothing");
}

}  // namespace
}  // namespace corvane::agents::shellenv
