#pragma once

// The user configuration files of the two local AI tools the person may
// connect to the platform's MCP endpoint: which file belongs to which tool,
// how it is judged, the entry named "corvane" that is added, and the status
// row the MCP connections page shows. Nothing here writes a file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/provisioning/shellenv/shellenv.h"
#include "text/words.h"

namespace corvane::mcp_connections {

enum class ClientId : std::uint8_t { claude_code, codex };
inline constexpr std::array<ClientId, 2> all_clients = {ClientId::claude_code, ClientId::codex};
static_assert(all_clients.size() == text::value_count<ClientId>, "all_clients lists every client");

[[nodiscard]] std::string_view id(ClientId client);       // "claude-code", "codex"
[[nodiscard]] std::string_view label(ClientId client);    // "Claude Code", "Codex"
[[nodiscard]] std::string_view program(ClientId client);  // on the login-shell PATH
// Exactly one of the ids, compared byte for byte.
[[nodiscard]] std::optional<ClientId> client_named(std::string_view id);

// What goes into the entry. `api_key` is a secret of the person's: it is
// written into the entry and nowhere else.
struct ConnectionEntry {
    std::string api_key;
    std::string mcp_url;
};

inline constexpr std::string_view degraded_message =
    "The login-shell environment is unavailable. Restart My Corvane or use manual setup.";

[[nodiscard]] std::expected<std::filesystem::path, std::string> config_path(const agents::shellenv::ShellEnv& env,
                                                                           ClientId client);

// One tool's parsed configuration. It keeps the file's own bytes: the entry
// is spliced into them, so comments, layout, repeated keys and numbers no
// parser keeps stay exactly as they were.
class Config {
public:
    // `current` absent: the file does not exist.
    [[nodiscard]] static std::expected<Config, std::string> parse(ClientId client,
                                                                 std::optional<std::string_view> current);

    [[nodiscard]] ClientId client() const { return client_; }
    [[nodiscard]] bool has_corvane() const { return has_corvane_; }
    // Claude only: a saved project configuration holds its own "corvane".
    [[nodiscard]] bool project_has_corvane() const { return project_has_corvane_; }

    // The whole new file: the original bytes with one splice. The result is
    // parsed again and refused unless exactly the entry was added.
    [[nodiscard]] std::expected<std::string, std::string> insert(const ConnectionEntry& entry) const;

    // Whether `bytes` hold exactly the expected entry.
    [[nodiscard]] static bool exact_entry(ClientId client, std::string_view bytes, const ConnectionEntry& entry);

private:
    Config(ClientId client, std::string text, bool present) : client_{client}, text_{std::move(text)}, present_{present} {}

    ClientId client_;
    std::string text_;
    bool present_;
    bool has_corvane_ = false;
    bool project_has_corvane_ = false;
};

// One splice: `removed` bytes at `at` (white space only) give way to `inserted`.
struct Splice {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string inserted;
};
// The splice `insert` makes, before its check; exposed for the fuzz oracle.
[[nodiscard]] std::expected<Splice, std::string> plan_insert(ClientId client, std::string_view text, bool present,
                                                            const ConnectionEntry& entry);

enum class RowState : std::uint8_t { ready, configured, unavailable, blocked };
[[nodiscard]] std::string_view state_word(RowState state);

struct ConnectionRow {
    ClientId client;
    RowState state = RowState::blocked;
    std::optional<std::string> config_path;
    std::string detail;
};

// Reads, never writes; missing folders are not made.
[[nodiscard]] ConnectionRow row(const agents::shellenv::ShellEnv& env, ClientId client);

}  // namespace corvane::mcp_connections
