#pragma once

// Shares a repository fact of a chat invocation's session with that chat:
// the commits its work made, or that its changes are staged. One POST per
// share, never queued or retried later; a run of failures of one kind and
// session logs once, and its end once more.
//
// Unlike the other desktop calls a share neither waits for nor feeds the
// platform's 429 back-off: a 429 is an ordinary failure.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/session/object/port.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::agents::results {

inline constexpr std::chrono::milliseconds share_limit{15'000};
inline constexpr std::string_view tests_refused = "this computer never reports a test result it did not witness";

// "commit" or "stage".
[[nodiscard]] std::string_view word(const ResultKind& kind);
// The kind of a wire word, exactly; a test result is refused.
[[nodiscard]] std::expected<ResultKind::Kind, std::string> parse_kind(std::string_view text);
// The folder's last name (invalid UTF-8 replaced); empty for the root or a
// path ending in "..".
[[nodiscard]] std::string repo_name(const std::filesystem::path& folder);
// {count, repo, commits: [{short, subject}]} of commits; {} of a stage.
[[nodiscard]] nlohmann::ordered_json fact(const ResultKind& kind, std::string_view repo);
// {machine_uid, sid, invocation, kind, fact}.
[[nodiscard]] nlohmann::ordered_json body(std::string_view machine_uid, std::string_view sid, std::uint64_t invocation,
                                          const ResultKind& kind, std::string_view repo);

// One post: nothing, `unauthorized`, or a failure text.
struct Unauthorized {
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
using PostOutcome = std::expected<void, std::variant<Unauthorized, std::string>>;
// One POST to "chat/result", sent only while the person of `context` is
// still the one signed in on its origin.
[[nodiscard]] boost::asio::awaitable<PostOutcome> post_once(framework::App& app, nlohmann::ordered_json body,
                                                           auth::AuthContext context);

// Shares `kind` of session `sid`: nothing for a session without a chat
// invocation, a commit fact without commits or while signed out; one
// refresh and one more post after 401. The failure text, logged once per
// failing "kind:sid" label. Needs the agents, sign-in and machine states.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> share(framework::App& app, std::string sid,
                                                                            ResultKind kind);

}  // namespace corvane::agents::results
