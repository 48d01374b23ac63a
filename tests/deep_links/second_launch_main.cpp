// A later launch of a program that guards one instance per user: it claims
// the name in $CORVANE_TEST_INSTANCE_NAME with its own command line and ends
// with 0 once that went to the running instance.

#include <cstdlib>

#include "framework/app.h"
#include "framework/launch.h"
#include "framework/single_instance.h"

int main() {
    using namespace corvane;
    const char* name = std::getenv("CORVANE_TEST_INSTANCE_NAME");
    if (name == nullptr) return 2;
    auto app = framework::App::create(framework::AppConfig{});
    if (!app) return 3;
    auto [outcome, owner] = framework::SingleInstance::claim(**app, name, framework::this_launch(), nullptr);
    return outcome == framework::SingleInstance::Outcome::handed_over ? 0 : 4;
}
