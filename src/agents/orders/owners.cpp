#include "agents/orders/owners.h"

#include "agents/provisioning/upgrade/upgrade.h"
#include "agents/provisioning/upgrade/commands/engine_update.h"
#include "framework/app.h"

namespace corvane::agents::orders {

namespace {

// Gives an answer rather than none, since none would promise a later answer that nobody sends.
boost::asio::awaitable<std::optional<Answer>> repository_absent(framework::App&, std::uint64_t, OrderKind, Repository,
                                                                bool, auth::AuthContext) {
    co_return Answer::failed(not_in_this_build);
}

boost::asio::awaitable<Answer> github_absent(framework::App&, GitHubKind, auth::AuthContext) {
    co_return Answer::failed(not_in_this_build);
}

// The page command's body; the order passes on only whether it succeeded.
boost::asio::awaitable<std::expected<void, std::string>> update_engine(framework::App& app, std::string engine) {
    auto update = co_await commands::agent_engine_update(app, std::move(engine));
    if (!update) co_return std::unexpected(std::move(update.error()));
    co_return std::expected<void, std::string>{};
}

// Returns text, not an `Answer`, so the "failed: " prefix is added by hand. Returning none would
// report the account as removed.
boost::asio::awaitable<std::optional<std::string>> disconnect_absent(framework::App&, std::string, std::string,
                                                                     std::uint64_t) {
    co_return std::string{"failed: "} + std::string{not_in_this_build};
}

}  // namespace

// The answer is taken by value so that it lives in the coroutine's frame; the body runs only once
// awaited, when a caller's temporary could be gone.
boost::asio::awaitable<Answer> answer_now(Answer answer) { co_return answer; }

// An empty value passes through and keeps its meaning that the answer comes later.
boost::asio::awaitable<std::optional<Answer>> maybe_now(std::optional<Answer> answer) { co_return answer; }

// `begin_read` alone is left empty, and callers must test it first, because calling an empty
// `std::function` throws.
OrderOwners::OrderOwners()
    : repository{repository_absent},
      github{github_absent},
      engine_update{update_engine},
      google{
          .present = false,
          .held_elsewhere = [](framework::App&, const std::string&, const std::string&, std::uint64_t) { return false; },
          .stop_watch = [](framework::App&, const std::string&) {},
          .disconnect = disconnect_absent,
          .wake = [](framework::App&, const std::string&, const std::string&, std::uint64_t) { return false; },
          .watched_here = [](framework::App&, const std::string&, const std::string&, std::uint64_t) { return false; },
          .owned_here = [](framework::App&, const std::string&, const std::string&, std::uint64_t) { return false; },
          .begin_connect = [](framework::App&, std::uint64_t, const std::string&,
                              const auth::AuthContext&) -> std::optional<Answer> {
              // None would mean the connect had started, so the default has to answer.
              return Answer::failed(not_in_this_build);
          },
          .begin_read = {},
      } {}

// Returns a reference to the held object, so replacing a member through it changes what later
// callers get.
OrderOwners& order_owners(framework::App& app) {
    if (auto* found = app.try_state<OrderOwners>()) return *found;
    app.manage<OrderOwners>();
    return app.state<OrderOwners>();
}

}  // namespace corvane::agents::orders
