/*
 * Serves the startup screen by reading or making the startup choice. Both commands go through
 * fenced_step, which checks the window, takes the sign-in context, enters the commit fence and
 * only then locks the supervisor. A refusal at any of these steps comes back as a sentence, and
 * the command's own step does not run.
 */
#include "agents/supervisor/startup_commands.h"

#include <nlohmann/json.hpp>

#include "agents/supervisor/ops.h"
#include "agents/supervisor/signed_in.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::supervisor {

namespace {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Runs `step` under the supervisor lock inside the commit fence, on the
// blocking pool; the fence, which may wait 10 s, is awaited.
template <typename Step>
boost::asio::awaitable<Answer> fenced_step(framework::App& app, const std::string& window, Step step) {
    if (window != "main") co_return std::unexpected(std::string{main_window_text});
    auto& auth = app.state<auth::AuthState>();
    auto context = auth.context();
    if (!context) co_return std::unexpected(std::string{auth::to_message(context.error())});
    // The references stay valid because this coroutine's frame holds step and waits here until the
    // work is done.
    co_return co_await auth.with_context_async(app.state<rt::Runtime>(), *context, [&app, &step]() -> Answer {
        auto record = lock(app);
        if (!record) return std::unexpected(std::string{not_ready_text});
        return step(**record);
    });
}

}  // namespace

boost::asio::awaitable<Answer> agent_startup_state(framework::App& app, std::string window) {
    co_return co_await fenced_step(app, window, [](Supervisor& record) -> Answer { return record.choice.snapshot(); });
}

boost::asio::awaitable<Answer> agent_startup_choose(framework::App& app, std::string window,
                                                    std::uint64_t generation, std::vector<std::uint64_t> selected) {
    auto answer = co_await fenced_step(app, window, [&](Supervisor& record) -> Answer {
        // Tested under the same guard as the choice, so a sign-out cannot slip in between the two.
        if (record.signed_out) return std::unexpected(std::string{sign_in_first_text});
        if (auto chosen = record.choice.choose(generation, selected); !chosen)
            return std::unexpected(std::string{chosen.error()});
        return record.choice.snapshot();
    });
    // The guard ended with the fenced step, so the replan can take the lock. A refused choice
    // changed nothing and needs none.
    if (answer) {
        schedule_replan(app);
        wake_beat(app);
    }
    co_return answer;
}

}  // namespace corvane::agents::supervisor
