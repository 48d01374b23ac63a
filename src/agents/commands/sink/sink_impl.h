#pragma once

// The sink's shared inside, for its two source files.

#include <atomic>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/commands/sink/sink_waits.h"
#include "agents/personal_jobs/inputs.h"

namespace corvane::agents {
class SessionsState;
}
namespace corvane::auth {
class AuthState;
}

namespace corvane::agents::commands {

struct WebViewSink::Impl {
    Impl(framework::App& app_in, SinkSetup setup_in) : app{app_in}, setup{std::move(setup_in)} {}

    framework::App& app;
    const SinkSetup setup;
    personal_jobs::Inputs inputs;
    // An invocation session shares its "stage" result once, at its first
    // ended summary; later ended publications must not post it again.
    std::atomic<bool> stage_shared{false};

    // Private lines wait here for the one job that shows them in order.
    std::mutex private_mutex;
    std::deque<nlohmann::ordered_json> private_lines;  // guarded by private_mutex
    bool private_draining = false;                      // guarded by private_mutex

    [[nodiscard]] SessionsState& sessions() const;
    [[nodiscard]] auth::AuthState& auth() const;
    [[nodiscard]] bool work_enabled() const {
        return !setup.refresh || (setup.refresh->activated && setup.refresh->activated->load());
    }
    [[nodiscard]] bool durable() const { return setup.agent_provenance && setup.recovery_version != 0; }
    [[nodiscard]] bool private_to_owner() const { return setup.recovery_version != 0 || setup.agent_provenance; }
    [[nodiscard]] SinkFacts facts() const {
        return SinkFacts{.allow_paid_usage = setup.allow_paid_usage, .personal_lane = setup.personal_lane};
    }

    [[nodiscard]] std::expected<void, std::string> emit(const std::string& event,
                                                        const nlohmann::ordered_json& payload) const;
};

}  // namespace corvane::agents::commands
