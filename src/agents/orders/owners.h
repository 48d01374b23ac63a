#pragma once

// The owners of order kinds whose work sits above the orders, gathered in
// one object the application holds. Every member starts as a default that
// changes nothing and answers "failed: this order is not available in this
// build yet" ("engine_update" runs the engine update command); start-up
// installs the real owners (repo_space::install_repository_orders,
// headless::github::install_orders, and setup the Google helper's and the
// mail watch's). Tests put recording doubles in their place.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/orders/kinds.h"
#include "agents/orders/records/records.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::orders {

inline constexpr std::string_view not_in_this_build = "this order is not available in this build yet";

// Awaitables of a value at hand, for owners that answer without waiting.
[[nodiscard]] boost::asio::awaitable<Answer> answer_now(Answer answer);
[[nodiscard]] boost::asio::awaitable<std::optional<Answer>> maybe_now(std::optional<Answer> answer);

// The Google helper, the mail watch and the mail briefs, as the Google
// orders use them. `origin` and `owner` are the sign-in's API origin and
// user id (0 when unknown).
struct GoogleOwner {
    // False: every Google order answers that it is not available, and
    // nothing is bound, stopped or removed.
    bool present = false;
    // Whether the helper's accounts record holds `local` for another origin
    // or owner.
    std::function<bool(framework::App&, const std::string& local, const std::string& origin, std::uint64_t owner)>
        held_elsewhere;
    std::function<void(framework::App&, const std::string& local)> stop_watch;
    // Under the account's direct-run lock: removes the account; a refusal
    // code, or none once removed.
    std::function<boost::asio::awaitable<std::optional<std::string>>(framework::App&, std::string local,
                                                                     std::string origin, std::uint64_t owner)>
        disconnect;
    // Wakes the account's watch when it is watched here for that person.
    std::function<bool(framework::App&, const std::string& account, const std::string& origin, std::uint64_t owner)>
        wake;
    std::function<bool(framework::App&, const std::string& account, const std::string& origin, std::uint64_t owner)>
        watched_here;
    // Whether the helper's record holds the account here for that person.
    std::function<bool(framework::App&, const std::string& account, const std::string& origin, std::uint64_t owner)>
        owned_here;
    // An answer now, or none once the connect was started.
    std::function<std::optional<Answer>(framework::App&, std::uint64_t id, const std::string& local,
                                        const auth::AuthContext& context)>
        begin_connect;
    // Starts a mail page, message read, calendar range or brief, which
    // answers later through `answer_later`. Empty: those kinds, and the
    // check, answer that they are not available.
    std::function<void(framework::App&, std::uint64_t id, const GoogleRead& read, const auth::AuthContext& context)>
        begin_read;
};

struct OrderOwners {
    OrderOwners();

    // "repo_clone", "repo_usage", "repo_clean": an answer now, or none when
    // the work answers later through `answer_later`.
    std::function<boost::asio::awaitable<std::optional<Answer>>(framework::App&, std::uint64_t id, OrderKind kind,
                                                                Repository repository, bool by,
                                                                auth::AuthContext context)>
        repository;
    // "github_check", "github_connect", "github_disconnect".
    std::function<boost::asio::awaitable<Answer>(framework::App&, GitHubKind kind, auth::AuthContext context)> github;
    // The body of the engine update; its report is not passed on.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(framework::App&, std::string engine)>
        engine_update;
    GoogleOwner google;
};

// The application's owners, installed with their defaults on first use.
[[nodiscard]] OrderOwners& order_owners(framework::App& app);

}  // namespace corvane::agents::orders
