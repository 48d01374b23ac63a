// The top-bar extension's install and its load check against the Shells
// that matter, as the installer's view of GNOME Shell answers: none found,
// too old, the one it is made for, a newer one, and the running Shell
// deciding over the installed one.

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/constants/constants.h"
#include "headless/commands.h"
#include "support/core.h"
#include "support/scoped_env.h"

namespace corvane::headless::indicator {
namespace {

using Answer = std::optional<std::string>;

ShellView shell_answering(Answer running, Answer installed) {
    return ShellView{.running = [running] { return running; }, .installed = [installed] { return installed; }};
}

TEST(IndicatorInstall, WhatTheShellSeenAllowsAndSays) {
    const std::string fits =
        "ReDezidid Headless indicator installed for GNOME 46.\n"
        "Enable ReDezidid Headless in Extensions after your next desktop login.\n"
        "The headless service was not restarted or changed.\n";
    const auto out_of_date = [](int major) {
        return fmt::format(
            "GNOME Shell {} does not load extensions made for GNOME 46. To load the ReDezidid Headless indicator "
            "anyway, turn the Shell's version check off: gsettings set org.gnome.shell "
            "disable-extension-version-validation true",
            major);
    };
    const std::string too_old =
        "GNOME Shell 43 cannot load the ReDezidid Headless indicator, which needs GNOME Shell 46. Nothing was "
        "installed.\n"
        "The headless service runs without it; its agents show in ReDezidid's headless settings.\n";
    struct Case {
        const char* name;
        ShellView shell;
        int exit_code;
        std::string out;
        std::optional<std::string> problem;  // what the setup report notes once it is installed
    };
    const Case cases[] = {
        {"none found", shell_answering(std::nullopt, std::nullopt), 0, fits, std::nullopt},
        {"no answer at all", ShellView{}, 0, fits, std::nullopt},
        {"43 installed", shell_answering(std::nullopt, "GNOME Shell 43.9\n"), 1, too_old, std::nullopt},
        {"46 installed", shell_answering(std::nullopt, "GNOME Shell 46.2\n"), 0, fits, std::nullopt},
        {"48 installed", shell_answering(std::nullopt, "GNOME Shell 48.1\n"), 0,
         "ReDezidid Headless indicator installed for GNOME 46.\n" + out_of_date(48) +
             "\nEnable ReDezidid Headless in Extensions after your next desktop login.\n"
             "The headless service was not restarted or changed.\n",
         out_of_date(48)},
        {"46 running, 43 installed", shell_answering("46.0", "GNOME Shell 43.9\n"), 0, fits, std::nullopt},
        {"an unreadable running version", shell_answering("unknown", "GNOME Shell 46.2\n"), 0, fits, std::nullopt},
    };
    support::TempDir data{"corvane-indicator-data"};
    const support::ScopedEnv env{"XDG_DATA_HOME", data.path().string()};
    const auto script = data / "gnome-shell/extensions" / ("headless@" + std::string{app::constants::maker_web_host}) /
                        "extension.js";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data / "gnome-shell");
        EXPECT_EQ(load_problem(c.shell), std::nullopt) << "nothing installed yet";
        ::testing::internal::CaptureStdout();
        const int status = install_command(c.shell);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(status, c.exit_code);
        EXPECT_EQ(std::filesystem::exists(script), c.exit_code == 0);
        if (c.exit_code == 0) {
            EXPECT_EQ(load_problem(c.shell), c.problem);
        }
    }
    // Installed, then the Shell is an older one.
    EXPECT_EQ(load_problem(shell_answering("43.9", std::nullopt)),
              "GNOME Shell 43 cannot load the ReDezidid Headless indicator, which needs GNOME Shell 46.");
}

}  // namespace
}  // namespace corvane::headless::indicator
