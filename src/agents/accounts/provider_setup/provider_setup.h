#pragma once

// Setting up a Claude Code account that runs against an Anthropic-compatible
// model provider: the person's API key is tested with one messages call,
// then an isolated "claude-agent" account is made whose folder holds a
// settings file pointing Claude Code at the provider with that key. The key
// goes only into that file and the test call's header, never into the
// registry, a reply, an event or a log line.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "durable/file_ops.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::provider_setup {

// Z.AI's Anthropic-compatible endpoint; the key test posts to it plus
// "/v1/messages".
inline constexpr std::string_view zai_base_url = "https://api.z.ai/api/anthropic";
inline constexpr std::chrono::seconds test_timeout{60};

struct Request {
    std::string provider;
    std::string label;
    std::string api_key;
};

// Where the key test goes and what it trusts; a test build points it at
// the fake server with its certificate authority.
struct Endpoint {
    std::string base_url{zai_base_url};
    std::optional<std::filesystem::path> extra_ca_file{};
    std::chrono::milliseconds timeout = test_timeout;
};

// The trimmed key, or the sentence asking for a valid one.
[[nodiscard]] std::expected<std::string, std::string> key_value(std::string_view typed);

// Creates "settings.json" in `folder` as a new file (mode 0600), written and
// flushed through `ops`; an existing file is an error, never overwritten.
[[nodiscard]] std::expected<void, std::string> write_settings(const std::filesystem::path& folder,
                                                              std::string_view key, const Endpoint& endpoint = {},
                                                              durable::FileOps& ops = durable::system_ops());

// Adds the account and writes its settings in one commit; a failure removes
// the folder it made and leaves the registry as it was. The caller holds
// the registry lock (on the blocking pool: the file write runs under it).
[[nodiscard]] std::expected<profiles::Profile, std::string> create_account(
    profiles::Profiles& registry, const std::filesystem::path& data_dir, std::string_view label, std::string_view key,
    const Endpoint& endpoint = {}, durable::FileOps& ops = durable::system_ops());

// The command `agent_provider_setup`: the compact JSON reply
// {"profile", "row", "tested"}, or the sentence a person reads.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> agent_provider_setup(
    framework::App& app, Request request);
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> agent_provider_setup(
    framework::App& app, Request request, Endpoint endpoint, durable::FileOps& ops);

}  // namespace corvane::agents::provider_setup
