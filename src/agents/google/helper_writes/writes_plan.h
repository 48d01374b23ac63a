#pragma once

// The approved writes' own internal header (for helper_writes.cpp, its tests
// and fuzz harnesses): the reading of the fetched actions, their plans and
// the reading of the tool replies. Pure functions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "text/words.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::google {
class Mcp;
}

namespace corvane::agents::helper_writes {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t actions_per_pass = 20;
inline constexpr std::string_view bad_args = "bad_args";

enum class WriteKind : std::uint8_t { send_email, create_event };
inline constexpr auto write_kind_words = text::words<WriteKind>({
    {WriteKind::send_email, "send_email"},
    {WriteKind::create_event, "create_event"},
});

struct Approved {
    WriteKind kind = WriteKind::send_email;
    std::string local;
    std::string name;
    std::optional<std::string> decided_at;
    Json arguments;  // an object
};

// A fetched action with an accepted id: checked, or refused with a word.
struct Row {
    std::uint64_t id = 0;
    std::expected<Approved, std::string> action;
};

// One tool call, or a reply by draft: "gmail_createDraft" with these
// arguments, then "gmail_sendDraft" of the draft.
struct Planned {
    std::string tool;
    Json arguments;
    bool by_draft = false;
};

// A run's result object, or its failure word.
using Outcome = std::expected<Json, std::string>;

// The action's run: a direct run of its account whose body is `perform`.
[[nodiscard]] boost::asio::awaitable<Outcome> execute(framework::App& app, std::string local, std::string origin,
                                                      std::uint64_t owner, std::string features, WriteKind kind,
                                                      Planned planned);
[[nodiscard]] boost::asio::awaitable<Outcome> perform(google::Mcp& client, WriteKind kind, Planned planned,
                                                      std::chrono::milliseconds deadline);
// The tool's reply text, or "timeout" / "call_failed".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> call(google::Mcp& client,
                                                                                    std::string tool, Json arguments,
                                                                                    std::chrono::milliseconds deadline);

// The first `actions_per_pass` elements of `data`.actions.
[[nodiscard]] std::vector<Row> parse(const Json& data);
[[nodiscard]] std::expected<Planned, std::string> plan(WriteKind kind, const Json& arguments);
// The kind as its word: a word outside the table is bad_args.
[[nodiscard]] std::expected<Planned, std::string> plan(std::string_view kind, const Json& arguments);
// The feature whose write tools the kind needs.
[[nodiscard]] std::string_view feature_of(WriteKind kind);
[[nodiscard]] Json result_of(WriteKind kind, std::string_view text);
// {"id","ok","result"|"error"}.
[[nodiscard]] Json answer_body(std::uint64_t id, const Outcome& outcome);

// Unix seconds of an RFC 3339 time with any offset.
[[nodiscard]] std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

[[nodiscard]] std::expected<std::optional<std::string>, std::string> text(const Json& arguments, std::string_view key);
[[nodiscard]] std::optional<std::string> short_text(const Json* value);
[[nodiscard]] bool failed(std::string_view reply);
enum class Required : bool { no, yes };
[[nodiscard]] std::expected<std::vector<std::string>, std::string> addresses(const Json& arguments,
                                                                             std::string_view key, Required required);

}  // namespace corvane::agents::helper_writes
