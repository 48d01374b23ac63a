#include "agents/personal_jobs/calls.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::personal_jobs {

namespace {

namespace asio = boost::asio;

inbox::PostError refused(std::string_view message) {
    return inbox::PostError{.kind = inbox::PostErrorKind::other, .message = std::string{message}};
}

// One GET, sent only while the sign-in and this computer are still the
// scope's.
asio::awaitable<inbox::CallOutcome> get_attempt(framework::App& app, Scope scope, std::string url,
                                                std::chrono::milliseconds limit) {
    const auto context = sign_in_of(app).context();
    if (!context) co_return std::unexpected(refused(auth::to_message(context.error())));
    if (context->api_base != scope.origin || !context->user_id || *context->user_id != scope.owner ||
        app.state<machine::MachineState>().machine_uid() != scope.machine_uid)
        co_return std::unexpected(refused("Private sign-in changed."));
    co_return co_await inbox::get_once(app, std::move(url), limit);
}

}  // namespace

auth::AuthState& sign_in_of(framework::App& app) { return app.state<auth::AuthState>(); }
rt::Runtime& runtime_of(framework::App& app) { return app.state<rt::Runtime>(); }

std::expected<Current, std::string> current(framework::App& app) {
    auto context = sign_in_of(app).context();
    if (!context) return std::unexpected(std::string{auth::to_message(context.error())});
    auto scope = Scope::current(*context, app.state<machine::MachineState>().machine_uid());
    if (!scope) return std::unexpected(std::move(scope.error()));
    return Current{.context = std::move(*context), .scope = std::move(*scope)};
}

asio::awaitable<std::expected<Json, std::string>> get(framework::App& app, Scope scope, std::string path,
                                                      std::chrono::milliseconds limit) {
    auto now = current(app);
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (now->scope != scope) co_return std::unexpected(std::string{original_sign_in_gone});
    auto url = fmt::format("{}/api/corvane/{}", scope.origin, path);
    inbox::Attempt attempt = [&app, scope, url, limit] { return get_attempt(app, scope, url, limit); };
    auto outcome = co_await inbox::with_refresh(app, std::move(attempt));
    if (!outcome) co_return std::unexpected(std::string{service_unavailable});
    // The value counts only for the sign-in the call was made for.
    auto passed = co_await fence_async(app, now->context, []() -> std::expected<void, std::string> { return {}; });
    if (!passed) co_return std::unexpected(std::move(passed.error()));
    co_return std::move(*outcome);
}

asio::awaitable<inbox::CallOutcome> post(framework::App& app, Scope scope, std::string path, Json body,
                                         std::chrono::milliseconds limit) {
    const session::AgentProvenance owner{.ownership_epoch = 0, .origin = scope.origin, .owner = scope.owner};
    inbox::Attempt attempt = [&app, owner, path, body, limit] {
        return inbox::post_once(limit, app, path, body, owner);
    };
    co_return co_await inbox::with_refresh(app, std::move(attempt));
}

}  // namespace corvane::agents::personal_jobs
