// The headless install commands and the display's start-up failure, run
// through the built program: what they print, their exit status, the files
// they leave and what the user manager (the fake on the private bus) was
// asked.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/constants/constants.h"
#include "support/bus.h"
#include "support/child.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/fake_systemd.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The call is made for its effect while the program's globals are initialised, ahead of any test.
// Nothing below reads the reference, hence the attribute.
[[maybe_unused]] support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// The program starts under the sanitizers; a bound, not a budget.
constexpr auto run_limit = 60s;
// This serves as the unit's file name and as its key in the fake manager's states. The expected
// outputs and call lists below spell the name out in full, so a rename has to reach them as well.
constexpr std::string_view unit = "my-corvane-headless.service";

// This is the whole output of an install that also turned lingering on. It is compared exactly,
// final newline included, and the lingering test appends its hint to it.
constexpr std::string_view installed =
    "Installed and started my-corvane-headless.service. Its log: journalctl --user -u "
    "my-corvane-headless.service -f\n";

// The argument is the answer for the desktop unit, with nullopt standing for no state at all. The
// headless unit starts out as "disabled", so that a test can see an install change it to
// "enabled".
support::FakeManagerScript manager(std::optional<std::string> desktop_state) {
    return {.unit_file_state = std::move(desktop_state), .unit_file_states = {{std::string{unit}, "disabled"}}};
}

// Each test gets a new fixture and with it four empty folders of its own, so nothing carries over
// between tests. The cases looped over inside one test do share the folders, which is why such
// loops remove earlier files or replace the fake's script themselves.
class CommandsTest : public testing::Test {
protected:
    // A GNOME Shell 46 of the test's own, ahead of any this computer has:
    // the indicator's install asks it.
    CommandsTest() { support::write_script(tools_ / "gnome-shell", "echo 'GNOME Shell 46.2'"); }

    // A fresh copy is returned on each call, so a case can change its variables without touching
    // the next one. With XDG_CONFIG_HOME and XDG_DATA_HOME removed, the program falls back to
    // .config and .local/share under HOME, and that is where the tests look for its files.
    support::ChildEnvironment environment() const {
        auto env = support::ChildEnvironment::inherited();
        // getenv gives null for an unset variable, and a std::string must not be built from null,
        // so a plain search path stands in. The tools folder goes first in PATH, so a script there
        // hides a program of the same name on the computer.
        const char* path = std::getenv("PATH");
        env.set("HOME", home_.path().string())
            .set("XDG_RUNTIME_DIR", runtime_.path().string())
            .set("PATH", tools_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"))
            .set("USER", "person")
            .set("APPIMAGE", "/opt/My Corvane.AppImage")
            .remove("XDG_CONFIG_HOME")
            .remove("XDG_DATA_HOME")
            .remove("DISPLAY")
            .remove("WAYLAND_DISPLAY")
            .remove("XAUTHORITY");
        return env;
    }

    // Callers pass the arguments alone, and the program's own path is put in front here. The
    // working folder is one of the test's own, so a relative path that the program wrongly
    // followed would leave its traces in work_, where a test can look for them.
    support::RunResult run(std::vector<std::string> args, support::ChildEnvironment env) const {
        args.insert(args.begin(), (support::binary_dir() / "my-corvane").string());
        return support::run({.argv = std::move(args), .environment = std::move(env), .working_dir = work_.path()}, {},
                            run_limit);
    }

    std::filesystem::path unit_file() const { return home_ / ".config/systemd/user" / unit; }

    // A loginctl that records its arguments and answers `status`.
    void script_loginctl(int status) const {
        // The record goes to `calls` in the tools folder. Tests read it to learn whether loginctl
        // was run and with which arguments.
        support::write_logged_script(tools_ / "loginctl", "loginctl", "exit " + std::to_string(status),
                                     tools_ / "calls");
    }

    // These are built before the constructor's body runs, so the gnome-shell script already has a
    // folder to go to.
    support::TempDir home_{"corvane-headless-home"};
    support::TempDir runtime_{"corvane-headless-runtime"};
    support::TempDir tools_{"corvane-headless-tools"};
    support::TempDir work_{"corvane-headless-work"};
};

// This is the full path of a successful install: the file's text, the manager's calls in order,
// the unit's new state and the lingering request. The unit is absent at first, since the home
// folder starts empty.
TEST_F(CommandsTest, InstallWritesTheUnitEnablesAndStartsIt) {
    support::FakeSystemd systemd{manager(std::nullopt)};
    script_loginctl(0);
    auto env = environment();
    // The path holds a space and the characters that a systemd command line treats specially. In
    // ExecStart `%` and `$` are doubled, the quote and the backslash each get a backslash, and the
    // whole is quoted for the space: `/o p/%$"\a` becomes `"/o p/%%$$\"\\a"`.
    env.set("APPIMAGE", R"(/o p/%$"\a)").set("XDG_CONFIG_HOME", "relative/config");

    const auto result = run({"--headless", "--install-service"}, env);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, installed);
    // A relative XDG_CONFIG_HOME is passed over for the home folder.
    EXPECT_EQ(support::read_file(unit_file()), R"unit([Unit]
Description=My Corvane (headless)
StartLimitIntervalSec=600
StartLimitBurst=3

[Service]
Environment=APPIMAGE_EXTRACT_AND_RUN=1 MY_CORVANE_WATCHDOG=1 MY_CORVANE_HEADLESS=1 GDK_BACKEND=x11
UnsetEnvironment=DISPLAY WAYLAND_DISPLAY XAUTHORITY
ExecStart="/o p/%%$$\"\\a" --headless
Restart=on-failure
RestartSec=5
RestartForceExitStatus=75
OOMPolicy=continue

[Install]
WantedBy=default.target
)unit");
    // The order matters. The desktop unit's state is asked before anything is changed, and the
    // reload has to come before the enable and the start, because systemd does not see a new unit
    // file until it has reloaded.
    EXPECT_THAT(systemd.take_calls(),
                ElementsAre("GetUnitFileState my-corvane.service", "Reload",
                            "EnableUnitFiles my-corvane-headless.service persistent noforce",
                            "StartUnit my-corvane-headless.service replace"));
    // The fake applies the enable to its own script, so the "disabled" set by manager() has become
    // "enabled". `at` throws if the unit's entry is missing.
    EXPECT_EQ(systemd.script().unit_file_states.at(std::string{unit}), "enabled");
    // The name comes from USER in environment(). The match also proves that loginctl ran exactly
    // once.
    EXPECT_THAT(support::read_lines(tools_ / "calls"), ElementsAre("loginctl enable-linger person"));
}

// Lingering is an extra: when it cannot be turned on, the install still ends with 0 and its usual
// message, followed by one more line that tells the person which command to run.
TEST_F(CommandsTest, LingeringThatCannotBeTurnedOnLeavesAHint) {
    support::FakeSystemd systemd{manager(std::nullopt)};
    const std::string hint =
        "Lingering is off, so the service starts only while you are logged in. Turn it on with: sudo loginctl "
        "enable-linger ";
    struct Case {
        std::string_view name;
        int loginctl;  // its exit status; -1: no loginctl on the search path
        std::optional<std::string> user;
        std::string shown;
    };
    // An empty USER counts as an unset one. In both cases the hint ends in a literal `$USER`,
    // which the person's own shell fills in when the command is pasted there.
    const Case cases[] = {
        {"loginctl refuses", 1, "person", "person"},
        {"no loginctl, no USER", -1, std::nullopt, "$USER"},
        {"empty USER", 1, "", "$USER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = environment();
        // The script of the case before must not answer for this one. Removing a file that is not
        // there is no error, so the first case passes through here too.
        std::filesystem::remove(tools_ / "loginctl");
        if (c.loginctl >= 0) {
            script_loginctl(c.loginctl);
        } else {
            // Removing the script is not enough, as a loginctl of the computer's own could still
            // be found. With the tools folder as the whole search path there is none.
            env.set("PATH", tools_.path().string());
        }
        // An optional keeps unset and empty apart: nullopt removes the variable, while "" sets it
        // to an empty value.
        if (c.user) {
            env.set("USER", *c.user);
        } else {
            env.remove("USER");
        }
        const auto result = run({"--headless", "--install-service"}, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, std::string{installed} + hint + c.shown + "\n");
    }
}

// Each refusal comes after a single question to the manager and before the first write, so a
// refused install leaves neither a file nor a changed unit.
TEST_F(CommandsTest, InstallRefusalsWriteNothing) {
    support::FakeSystemd systemd{manager(std::nullopt)};
    const std::string desktop_on =
        "My Corvane's desktop service (my-corvane.service) is on for this account. Switch My Corvane to Personal "
        "Computer in its Resource protection settings, then install the headless service.\n";
    const std::string no_path =
        "My Corvane could not find a path for the service to start. Run this from the installed app or AppImage.\n";
    struct Case {
        std::string_view name;
        std::optional<std::string> desktop_state;
        std::string appimage;
        std::optional<std::string> home;
        std::string out;
    };
    // The second case is wrong in two ways, with the desktop unit on and a line break in the path.
    // It expects the desktop message, which pins the order of the checks. "disabled", no state and
    // "static" all let the install go on to the later checks, where a relative HOME counts as no
    // home folder.
    const Case cases[] = {
        {"desktop unit enabled", "enabled", "/opt/app", {}, desktop_on},
        {"desktop unit first", "enabled", "/opt/a\nb", {}, desktop_on},
        {"line break", "disabled", "/opt/a\nb", {}, no_path},
        {"relative path", std::nullopt, "opt/app", {}, no_path},
        {"no home folder", "static", "/opt/app", "home", "My Corvane could not find your home folder for the service.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        systemd.set_script(manager(c.desktop_state));
        auto env = environment();
        env.set("APPIMAGE", c.appimage);
        // A case without a home of its own keeps the absolute one that environment() set.
        if (c.home) env.set("HOME", *c.home);
        const auto result = run({"--headless", "--install-service"}, env);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(result.out, c.out);
        // Not even the parent folders of the unit file may be made, so the check is for .config
        // itself.
        EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
        // take_calls also empties the record, so each case sees the calls of its own run alone.
        EXPECT_THAT(systemd.take_calls(), ElementsAre("GetUnitFileState my-corvane.service"));
    }
}

// Each of the three manager steps is made to fail in turn. The install stops there with 1 and
// prints the systemctl command that the person can run to repeat the step.
TEST_F(CommandsTest, AManagerThatFailsAStepEndsTheInstallWithItsHint) {
    support::FakeSystemd systemd{manager(std::nullopt)};
    script_loginctl(0);
    struct Case {
        std::string_view failing;
        std::string_view words;
    };
    // The left column has the manager's method names and the right one the systemctl words shown
    // to the person. Enabling and starting share one text, because `enable --now` does both.
    const Case cases[] = {
        {"Reload", "daemon-reload"},
        {"EnableUnitFiles", "enable --now my-corvane-headless.service"},
        {"StartUnit", "enable --now my-corvane-headless.service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Starting from a new script makes this case's method the only one that fails, and puts
        // the unit's state back to "disabled".
        auto script = manager(std::nullopt);
        script.failures = {{std::string{c.failing}, "refused"}};
        systemd.set_script(script);
        const auto result = run({"--headless", "--install-service"}, environment());
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(result.out, fmt::format("systemctl --user {} failed. See: systemctl --user status "
                                          "my-corvane-headless.service\n",
                                          c.words));
        // The written unit stays for the next attempt.
        EXPECT_TRUE(std::filesystem::exists(unit_file()));
        // Lingering comes after the manager's steps, so it is not asked for once one of them has
        // failed. The loginctl script is in place, and a run of it would show here.
        EXPECT_TRUE(support::read_lines(tools_ / "calls").empty());
    }
}

// An uninstall can be repeated: it does not depend on the unit file still being there.
TEST_F(CommandsTest, UninstallStopsDisablesAndRemovesTheUnitEachTime) {
    support::FakeSystemd systemd{manager(std::nullopt)};
    // The fixture's home folder starts empty, and the file cannot be written before its parent
    // folders exist.
    std::filesystem::create_directories(unit_file().parent_path());
    support::write_file(unit_file(), "[Unit]\n");
    auto env = environment();
    // With USER unset the closing advice shows a literal `$USER`, as the install's hint does.
    env.remove("USER");
    // The first round finds the unit file and the second finds it gone. Both must end with 0,
    // print the same text and make the same three calls.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto result = run({"--headless", "--uninstall-service"}, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out,
                  "Removed my-corvane-headless.service. Lingering is left as it was; turn it off with: loginctl "
                  "disable-linger $USER\n");
        EXPECT_FALSE(std::filesystem::exists(unit_file()));
        // The unit is stopped and disabled while its file still exists. The reload comes last,
        // after the file is removed, so that the manager forgets the unit.
        EXPECT_THAT(systemd.take_calls(),
                    ElementsAre("StopUnit my-corvane-headless.service replace",
                                "DisableUnitFiles my-corvane-headless.service persistent", "Reload"));
    }

    // A unit file that cannot be removed ends the uninstall before the reload.
    std::filesystem::create_directories(unit_file() / "held");
    // The unit's path is now a folder with something in it. A plain removal refuses that whatever
    // rights the account has, so the case also works for root, whom file permissions would not
    // stop.
    const auto result = run({"--headless", "--uninstall-service"}, env);
    EXPECT_EQ(result.exit_code, 1);
    // The text after the colon is the reason for the failure, so only the part up to it is pinned.
    EXPECT_THAT(result.out, ::testing::StartsWith("My Corvane could not remove " + unit_file().string() + ": "));
    // The stop and the disable were already done when the removal failed. A Reload would be a
    // third entry here and fail the match.
    EXPECT_THAT(systemd.take_calls(), ElementsAre("StopUnit my-corvane-headless.service replace",
                                                  "DisableUnitFiles my-corvane-headless.service persistent"));
}

// The fixture's gnome-shell script answers 46.2, so this is the plain case without a version
// warning.
TEST_F(CommandsTest, IndicatorInstallWritesTheExtensionFiles) {
    const auto result = run({"--headless", "--install-indicator"}, environment());

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "ReDezidid Headless indicator installed for GNOME 46.\n"
              "Enable ReDezidid Headless in Extensions after your next desktop login.\n"
              "The headless service was not restarted or changed.\n");
    // The host is taken from the program's own constants, so the expected texts follow it if it
    // changes. GNOME Shell wants an extension's folder to bear the extension's uuid, so the same
    // `headless@` name appears in the path and in the metadata.
    const std::string host{app::constants::maker_web_host};
    const auto folder = home_ / ".local/share/gnome-shell/extensions" / ("headless@" + host);
    // The comparison is of the text, not of parsed JSON, so the order of the keys and the
    // indentation count too.
    EXPECT_EQ(support::read_file(folder / "metadata.json"), "{\n"
                                                            "  \"uuid\": \"headless@" +
                                                                host +
                                                                "\",\n"
                                                                "  \"name\": \"ReDezidid Headless\",\n"
                                                                "  \"description\": \"Headless status and local agent "
                                                                "Start/Stop controls in the top bar.\",\n"
                                                                "  \"shell-version\": [\n"
                                                                "    \"46\"\n"
                                                                "  ],\n"
                                                                "  \"version\": 2,\n"
                                                                "  \"url\": \"https://" +
                                                                host +
                                                                "\"\n"
                                                                "}\n");
    const auto source = support::source_dir() / "src/headless/extension/files";
    // These three are installed byte for byte as they stand in the source folder. extension.js is
    // checked apart, because the host is filled in there.
    for (const std::string_view name : {"model.js", "stylesheet.css", "redezidid-symbolic.svg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(support::read_file(folder / name), support::read_file(source / name));
    }
    std::string script = support::read_file(source / "extension.js");
    const std::string placeholder = "{maker_web_host}";
    // Only the first placeholder is replaced. If the source had none, find would give npos and
    // replace would throw, which fails the test.
    script.replace(script.find(placeholder), placeholder.size(), host);
    EXPECT_EQ(support::read_file(folder / "extension.js"), script);
    // The comparison before this would still hold if the source's line changed. This one pins the
    // finished address.
    EXPECT_THAT(support::read_file(folder / "extension.js"),
                ::testing::HasSubstr("const OPEN_URL = 'https://" + host + "/redezidid/#/settings/headless';"));
}

// The extension is written for GNOME Shell 46: an older Shell cannot load
// it, a newer one calls it out of date. The running Shell decides, else the
// installed one; without either the install goes ahead as for 46.
TEST_F(CommandsTest, IndicatorInstallSaysWhereTheShellWillNotLoadIt) {
    const std::string fits =
        "ReDezidid Headless indicator installed for GNOME 46.\n"
        "Enable ReDezidid Headless in Extensions after your next desktop login.\n"
        "The headless service was not restarted or changed.\n";
    // The warnings differ only in the Shell's major number, so 48.1 gives "GNOME Shell 48 does not
    // load". The install itself still goes ahead.
    const auto out_of_date = [](int major) {
        return fmt::format(
            "ReDezidid Headless indicator installed for GNOME 46.\n"
            "GNOME Shell {} does not load extensions made for GNOME 46. To load the ReDezidid Headless indicator "
            "anyway, turn the Shell's version check off: gsettings set org.gnome.shell "
            "disable-extension-version-validation true\n"
            "Enable ReDezidid Headless in Extensions after your next desktop login.\n"
            "The headless service was not restarted or changed.\n",
            major);
    };
    // This is the one refusal among the version cases: it goes with exit status 1 and no extension
    // files.
    const std::string too_old =
        "GNOME Shell 43 cannot load the ReDezidid Headless indicator, which needs GNOME Shell 46. Nothing was "
        "installed.\n"
        "The headless service runs without it; its agents show in ReDezidid's headless settings.\n";
    struct Case {
        std::string_view name;
        std::optional<std::string> installed;  // what `gnome-shell --version` prints
        std::optional<std::string> running;    // the Shell's ShellVersion on the bus
        int exit_code;
        std::string out;
    };
    // Only the major number counts: 46.2 and 46.0 both fit. Shell 45 gets the same warning as 48,
    // while 43 is refused. In the last two cases the two sources disagree, and the number from the
    // bus wins: 46.2 installed with 47.4 running warns about 47.
    const Case cases[] = {
        {"no Shell", std::nullopt, std::nullopt, 0, fits},
        {"Shell 46", "GNOME Shell 46.2", std::nullopt, 0, fits},
        {"Shell 43", "GNOME Shell 43.9", std::nullopt, 1, too_old},
        {"Shell 48", "GNOME Shell 48.1", std::nullopt, 0, out_of_date(48)},
        {"Shell 45", "GNOME Shell 45.0", std::nullopt, 0, out_of_date(45)},
        {"the running Shell decides", "GNOME Shell 46.2", "47.4", 0, out_of_date(47)},
        {"running 46", "GNOME Shell 43.9", "46.0", 0, fits},
    };
    const std::string host{app::constants::maker_web_host};
    const auto folder = home_ / ".local/share/gnome-shell/extensions" / ("headless@" + host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files of an earlier case would make a refused install look like a successful one.
        std::filesystem::remove_all(home_ / ".local");
        // The fixture put a 46.2 script here. It has to go, or the case without a Shell would find
        // it.
        std::filesystem::remove(tools_ / "gnome-shell");
        if (c.installed) support::write_script(tools_ / "gnome-shell", "echo '" + *c.installed + "'");
        // The service lives until the end of this round of the loop. Its name is then off the bus
        // again before the next case, which may want no running Shell.
        std::optional<support::ScriptedService> shell;
        if (c.running) {
            shell.emplace("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties");
            // The text is a GVariant: a tuple of one variant that holds a string, such as
            // `(<'47.4'>,)`. That is the shape of the answer to a property read over D-Bus.
            shell->reply("Get", support::DbusReply::value("(<'" + *c.running + "'>,)"));
        }
        auto env = environment();
        env.set("PATH", tools_.path().string());  // no Shell of the computer's own
        const auto result = run({"--headless", "--install-indicator"}, env);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(std::filesystem::exists(folder / "extension.js"), c.exit_code == 0);
        if (shell) {
            const auto asked = shell->calls("Get");
            // This has to stop the test when it fails, because the next line reads the first
            // entry.
            ASSERT_EQ(asked.size(), 1U);
            EXPECT_EQ(asked[0].arguments, "('org.gnome.Shell', 'ShellVersion')");
        }
    }
}

TEST_F(CommandsTest, IndicatorInstallNeedsAnAbsoluteDataFolderItCanWrite) {
    // The extensions folder cannot be made where a file lies.
    support::TempDir blocked{"corvane-headless-data"};
    support::write_file(blocked / "gnome-shell", "");
    struct Case {
        std::string_view name;
        std::optional<std::string> data_home;
        std::optional<std::string> home;
        std::string out;
    };
    // A relative XDG_DATA_HOME ends the install even though HOME is good, unlike the relative
    // XDG_CONFIG_HOME that the service install passes over. In the last case both paths are
    // absolute, and the failure comes only when the folders are made.
    const Case cases[] = {
        {"relative XDG_DATA_HOME", "data", home_.path().string(), "Could not find your data folder.\n"},
        {"no HOME", std::nullopt, std::nullopt, "Could not find your data folder.\n"},
        {"unwritable", blocked.path().string(), home_.path().string(),
         "Could not install the ReDezidid Headless indicator.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = environment();
        if (c.data_home) env.set("XDG_DATA_HOME", *c.data_home);
        if (c.home) {
            env.set("HOME", *c.home);
        } else {
            // environment() always sets HOME, so leaving it alone would not make it absent.
            env.remove("HOME");
        }
        const auto result = run({"--headless", "--install-indicator"}, env);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_FALSE(std::filesystem::exists(home_ / ".local/share/gnome-shell"));
        // The relative "data" would be resolved against the working folder, so this shows that it
        // was not followed.
        EXPECT_FALSE(std::filesystem::exists(work_ / "data"));
    }
}

TEST_F(CommandsTest, HeadlessStartWithoutXvfbEndsWith78) {
    auto env = environment();
    // The tools folder holds no Xvfb, and as the whole search path it keeps one installed on the
    // computer from being found.
    env.set("PATH", tools_.path().string());
    const auto result = run({"--headless"}, env);
    // The status sets a missing Xvfb apart from the other failures in these tests, which end with
    // 1.
    EXPECT_EQ(result.exit_code, 78) << result.err;
    EXPECT_EQ(result.out, "My Corvane --headless needs Xvfb. Install it with: sudo apt-get install -y xvfb\n");
    // Its cookie file went with the failed start.
    EXPECT_THAT(std::vector(std::filesystem::directory_iterator{runtime_ / "my-corvane"},
                            std::filesystem::directory_iterator{}),
                IsEmpty());
}

}  // namespace
}  // namespace corvane
