#pragma once

// The local secrets tool server every agent session gets through the MCP
// broker: fetch_secret saves a secret the platform granted the session to a
// private file (0600 under 0700 folders) and answers its path and size,
// never the value; forget_secret deletes it. Values are registered with the
// scrubber before they touch the disk. The state keeps only the root
// folder; everything per session lives in the scrubber and the files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::local_secrets {

inline constexpr std::string_view server_name = "ruzazered_ivizuvu";
inline constexpr std::size_t value_limit = 16'384;  // bytes

inline constexpr std::string_view invalid_name = "invalid_name";
inline constexpr std::string_view write_failed = "write_failed";

// 1-64 characters: an upper-case ASCII letter first, then upper-case ASCII
// letters, digits and "_"; not beginning "CORVANE_" or "VORN_".
[[nodiscard]] bool valid_secret_name(std::string_view name);
// 1-128 ASCII letters, digits, ".", "_" and "-", not beginning ".".
[[nodiscard]] bool valid_session_folder(std::string_view sid);

// How the broker fetches a granted secret's value from the platform: the
// value, or the error word the agent is given as it is.
class Release {
public:
    virtual ~Release() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> release(
        std::string sid, std::string name) = 0;
};

// Writes `value` to root/sid/name through an exclusive temporary file and a
// rename. Refuses (permission denied) a root or session folder that is a
// symbolic link, belongs to another user or is open to group or others.
// Blocking.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> write_private(const std::filesystem::path& root,
                                                                                  std::string_view sid,
                                                                                  std::string_view name,
                                                                                  std::string_view value);

struct Fetched {
    std::filesystem::path path;
    std::size_t bytes = 0;
};

class SecretsState {
public:
    explicit SecretsState(std::filesystem::path root) : root_{std::move(root)} {}
    SecretsState(const SecretsState&) = delete;
    SecretsState& operator=(const SecretsState&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // Registers a released value of the session with the scrubber.
    void remember(std::string_view sid, std::string_view value);
    // The value of `name`, asked of `release`, saved for the session; the
    // failure word (or the release's text) else. Blocking file work runs
    // in the calling task.
    [[nodiscard]] boost::asio::awaitable<std::expected<Fetched, std::string>> fetch(Release& release, std::string sid,
                                                                                    std::string name);
    // Whether a file was deleted; "invalid_name" or "write_failed" else.
    [[nodiscard]] std::expected<bool, std::string_view> forget(std::string_view sid, std::string_view name);
    // The session's grant was revoked: its folder goes, and the values it
    // released go too, at once or, while its output is still being handed
    // on (an OutputHold), with its last hold; a later grant keeps its own.
    void end(std::string_view sid);
    // Every grant was revoked, as `end` of each; answers how many entries
    // the sweep removed.
    std::uint64_t end_all();
    // Removes every entry under the root; a root that is a symbolic link is
    // removed as a link and never listed. Answers how many entries went.
    std::uint64_t sweep();

private:
    std::filesystem::path root_;
};

// The tool server's answer to one line of the session's connection: one
// compact JSON line (without its line end), or none.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> handle(std::string line, std::string sid,
                                                                       SecretsState& state, Release& release);

// Answer lines and tool results.
[[nodiscard]] std::string rpc_result(const nlohmann::ordered_json& id, const nlohmann::ordered_json& result);
[[nodiscard]] std::string rpc_error(const nlohmann::ordered_json& id, int code, std::string_view message);
[[nodiscard]] nlohmann::ordered_json tool_text(const nlohmann::ordered_json& payload, bool is_error);

}  // namespace corvane::agents::local_secrets
