#include "headless/instance.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "framework/launch.h"
#include "framework/single_instance.h"
#include "text/utf8.h"

namespace corvane::headless {

InstanceName instance_name(std::string_view identifier) {
    std::string name = fmt::format("{}.SingleInstance", identifier);
    std::string path = framework::single_instance_path(name);
    return {.name = std::move(name), .path = std::move(path)};
}

}  // namespace corvane::headless

namespace corvane::headless::linux {

void already_running(std::string_view identifier, bool sign_in) {
    const InstanceName instance = instance_name(identifier);
    if (framework::name_has_owner(instance.name) != true) return;
    if (!sign_in) {
        std::fputs("My Corvane is already running headless for this account\n", stdout);
        std::exit(0);
    }
    // Bus strings are UTF-8; GLib would put a placeholder in place of a
    // whole argument or folder name that is not.
    framework::Launch launch = framework::this_launch();
    for (auto& argument : launch.arguments) argument = text::lossy_utf8(argument);
    launch.working_dir = text::lossy_utf8(launch.working_dir);
    if (auto handed = framework::hand_over(instance.name, launch); !handed) {
        fmt::print("My Corvane is running headless but did not take the sign-in: {}\n", handed.error());
        std::fflush(stdout);
        std::exit(1);
    }
    std::fputs("My Corvane is starting a sign-in. The code appears in its log: journalctl --user -u my-corvane-headless -f\n",
               stdout);
    std::exit(0);
}

}  // namespace corvane::headless::linux
