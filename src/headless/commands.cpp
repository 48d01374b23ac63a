#include "headless/commands.h"

#include <cstdio>

// TODO(headless mode): the user-service and indicator installers. Until
// they exist each command says so and fails.

namespace corvane::headless::service::linux {

int install() {
    std::fputs("My Corvane cannot install its headless service yet: the installer is not built.\n", stdout);
    return 1;
}

int uninstall() {
    std::fputs("My Corvane cannot remove its headless service yet: the uninstaller is not built.\n", stdout);
    return 1;
}

}  // namespace corvane::headless::service::linux

namespace corvane::headless::indicator {

int install_command() {
    std::fputs("My Corvane cannot install its top-bar indicator yet: the installer is not built.\n", stdout);
    return 1;
}

}  // namespace corvane::headless::indicator
