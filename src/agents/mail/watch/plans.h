#pragma once

// The plans the platform returns for an account's mail: reading them,
// carrying them out in one direct run of the account's tool process, once
// each, and telling the platform each plan's result. Also the words a
// failed platform post and a failed mail read are answered with.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::google {
class Mcp;
}
namespace corvane::agents::inbox {
struct PostError;
}
namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::agents::watch {

inline constexpr std::size_t most_plan_ids = 1'000;
inline constexpr std::size_t most_reply_chars = 2'000;
inline constexpr std::string_view result_path = "desktop/google/watch/result";
// A plan cut off between its start and its result: what it did is unknown.
inline constexpr std::string_view interrupted_unknown = "interrupted_unknown";

struct Modify {
    std::vector<std::string> ids;
    std::vector<std::string> add{};
    std::vector<std::string> remove{};
    friend bool operator==(const Modify&, const Modify&) = default;
};
struct Label {
    bool undo = false;
    std::vector<std::string> ids;
    std::string name;
    friend bool operator==(const Label&, const Label&) = default;
};
struct Reply {
    std::string id;
    std::string thread;
    std::string text;  // untrimmed
    friend bool operator==(const Reply&, const Reply&) = default;
};
using Action = std::variant<Modify, Label, Reply>;

struct PlanRow {
    std::expected<Action, std::string> action;  // or the refusal word
    std::uint64_t id = 0;                       // greater than 0
    friend bool operator==(const PlanRow&, const PlanRow&) = default;
};

enum class OutcomeKind : std::uint8_t { skipped, failed };
struct Outcome {
    OutcomeKind kind = OutcomeKind::failed;
    std::string word;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};
// Done, or why not.
using PlanResult = std::expected<void, Outcome>;

[[nodiscard]] PlanResult failed(std::string_view word);
// "done", "failed" or "skipped".
[[nodiscard]] std::string_view status_word(const PlanResult& result);

// Elements of `plans` (when an array) with an integer id above 0.
[[nodiscard]] std::vector<PlanRow> plans_of(const nlohmann::ordered_json* plans, std::string_view account);
[[nodiscard]] std::expected<Action, std::string> action_of(const nlohmann::ordered_json& plan,
                                                           std::string_view account);

// One plan on the run's connection; every problem is its result.
[[nodiscard]] boost::asio::awaitable<PlanResult> run_action(google::Mcp& mcp, Action action);

// Carries out the plans in order, each at most once for the account, and
// posts each one's result in order.
[[nodiscard]] boost::asio::awaitable<void> run_plans(std::vector<PlanRow> plans, framework::App& app,
                                                     std::string account, auth::AuthContext context,
                                                     std::uint64_t user);

// {"id","ok"} and "error" or "skipped".
[[nodiscard]] nlohmann::ordered_json result_body(std::uint64_t id, const PlanResult& result);
// The word of a failed platform post.
[[nodiscard]] std::string_view post_word(const inbox::PostError& error);
// The mail read order's word for a failure word of the tool process.
[[nodiscard]] std::string_view read_word(std::string_view failure);

}  // namespace corvane::agents::watch
