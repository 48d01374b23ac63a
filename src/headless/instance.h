#pragma once

// The instance name on the session bus, shared by the desktop program's
// single-instance guard and the headless control endpoint.

#include <string>
#include <string_view>

namespace corvane::headless {

struct InstanceName {
    std::string name;  // "<identifier>.SingleInstance"
    std::string path;  // "/" + name, "." to "/" and "-" to "_"
};

[[nodiscard]] InstanceName instance_name(std::string_view identifier);

}  // namespace corvane::headless

namespace corvane::headless::linux {

// When another process owns the instance name, hands a sign-in over
// (`sign_in`) or reports, on standard output, and ends the process (0, or 1
// when the sign-in could not be handed over). Returns when the name has no
// owner or the bus cannot be reached.
void already_running(std::string_view identifier, bool sign_in);

}  // namespace corvane::headless::linux
