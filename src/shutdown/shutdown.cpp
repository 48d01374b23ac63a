#include "shutdown/shutdown.h"

#include "framework/app.h"
#include "log/log.h"

namespace corvane::shutdown {

namespace {
constexpr std::string_view log_target = "corvane::shutdown";
}

void quit(framework::App& app, std::int32_t code) {
    auto& state = app.state<ShutdownState>();
    if (state.phase() != Phase::running) return;
    // TODO(#6): the orderly quit (confirmation while agents work, clean-up,
    // waiting card). Until it exists nothing needs cleaning up, so the quit
    // is finished at once and the exit request it makes goes through.
    log::info(log_target, "shutdown: quitting with code {}", code);
    state.set_phase(Phase::exiting);
    app.exit(code);
}

}  // namespace corvane::shutdown
