/*
 * Gathers the calls that account commands make into other parts of the program as replaceable
 * functions held in the app's state. The constructor fills in the working defaults,
 * `account_neighbours` finds or creates the one set, and `in_fence` runs a change through its
 * `fenced` member under an auth context.
 */
#include "agents/accounts/commands/account_neighbours.h"

#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/supervisor/ops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

AccountNeighbours::AccountNeighbours()
    : on_readiness_changed{[](framework::App& app) { supervisor::on_readiness_changed(app); }},
      clear_page_refusal{[](framework::App& app, std::string_view reason) {
          // A reason that `parse_reason` does not know is ignored, and no refusal is cleared.
          if (const auto word = supervisor::parse_reason(reason)) supervisor::clear_page_refusal(app, *word);
      }},
      release_for_accounts{[](framework::App& app, std::uint64_t agent) { supervisor::release_for_accounts(app, agent); }},
      release_signed_out_naming{[](framework::App& app, std::string_view engine, std::string_view account) {
          supervisor::release_signed_out_naming(app, engine, account);
      }},
      mark_stopped{[](framework::App& app, std::uint64_t agent) -> boost::asio::awaitable<void> {
          // Run on the blocking pool, so the awaiting coroutine holds no thread meanwhile. The
          // lambda captures nothing; app and agent are parameters and live in the coroutine's own
          // frame.
          co_await rt::blocking(app.state<rt::Runtime>(), [&app, agent] { supervisor::mark_stopped(app, agent); });
      }},
      policy_home{[](framework::App& app, std::uint64_t agent) { return supervisor::policy_home(app, agent); }},
      invalidate_folders{[](framework::App& app, const std::vector<std::string>&) {
          // Any folder change may concern any agent's successor.
          if (auto* refresh = app.try_state<context_refresh::RefreshState>())
              context_refresh::invalidate_folders(*refresh);
      }},
      note_preference{[](std::uint64_t, std::uint64_t, std::string_view) {}},
      note_name{[](const profiles::BindingKey&, std::string_view) {}},
      pick{[](framework::App& app, std::string window, PickKind kind) {
          return pick_native(app, std::move(window), kind);
      }},
      emit{[](framework::App& app, std::string event, nlohmann::ordered_json payload) {
          app.emit(std::move(event), std::move(payload));
      }},
      fenced{[](framework::App& app, const auth::AuthContext& context,
                const std::function<void()>& change) -> std::optional<std::string> {
          // The result reads the other way round from a flag: a string is the reason for failure,
          // and an empty optional means the change ran. `change` returns nothing, so running to
          // its end counts as success.
          auto ran = app.state<auth::AuthState>().with_context(context, [&]() -> std::expected<void, std::string> {
              change();
              return {};
          });
          if (!ran) return std::move(ran.error());
          return std::nullopt;
      }} {}

// A set placed in the app's state before the first call is found and used as it is; otherwise the
// defaults are created here.
AccountNeighbours& account_neighbours(framework::App& app) {
    if (auto* found = app.try_state<AccountNeighbours>()) return *found;
    app.manage<AccountNeighbours>();
    return app.state<AccountNeighbours>();
}

// `context` and `change` are held by reference across the await, so the caller must keep both
// alive until this finishes.
boost::asio::awaitable<std::optional<std::string>> in_fence(framework::App& app, const auth::AuthContext& context,
                                                          const std::function<void()>& change) {
    auto& neighbours = account_neighbours(app);
    // The fence is awaited, holding no thread; `fenced` then runs on the
    // blocking pool, where its own wait for the fence passes at once.
    using Ran = std::expected<std::optional<std::string>, std::string>;
    auto ran = co_await app.state<auth::AuthState>().with_context_async(
        app.state<rt::Runtime>(), context,
        [&app, &neighbours, &context, &change]() -> Ran { return neighbours.fenced(app, context, change); });
    // A refusal from the awaited fence and one from `fenced` reach the caller alike, as a string.
    if (!ran) co_return std::move(ran.error());
    co_return std::move(*ran);
}

}  // namespace corvane::agents::commands
