/*
 * Connects one tool to the platform: install checks all it can locally, mints a credential, writes
 * it into the tool's configuration and revokes it again if that fails without a saved file. list
 * builds the status rows, and the two to_json functions shape both answers for the page. install
 * and list enter the same ConnectionsState first and do their file work on the blocking pool, away
 * from the coroutine's thread.
 */
#include "mcp_connections/install.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "mcp_connections/platform.h"
#include "rt/spawn.h"
#include "text/utf8.h"

namespace corvane::mcp_connections {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::mcp_connections";

constexpr std::string_view tool_missing = "The local AI tool is unavailable. Use manual setup.";
constexpr std::string_view already_contains = "The user configuration already contains Corvane. It was not replaced.";
constexpr std::string_view signed_out = "Sign in to My Corvane before connecting a local AI tool.";
constexpr std::string_view invalid_or_large =
    "The server returned an invalid connection credential or the configuration is too large.";
constexpr std::string_view sign_in_changed = "Sign-in changed during setup. Try again.";
constexpr std::string_view not_revoked =
    "Setup did not finish. The new credential could not be revoked; remove it in Your connections before retrying.";

std::string install_text(std::string_view message) { return std::string{message}; }

// A refusal of the commit fence, kept apart from the commit's own failures.
struct Fenced {
    // Drops the refusal's details; each one is reported with the same sign-in message.
    explicit Fenced(auth::FenceRefusal) {}
};

using Committed = std::expected<std::optional<std::filesystem::path>, SaveFailure>;

}  // namespace

// Keys appear in the order written, as the type is ordered_json. backup_path is left out when
// there is none, whereas a row's config_path is then null.
Json to_json(const InstallResult& result) {
    Json value{{"id", id(result.client)},
               {"state", "configured"},
               {"detail", "Configuration saved. Restart the tool; a live connection has not been verified."}};
    if (result.backup_path) value["backup_path"] = *result.backup_path;
    value["restart_required"] = true;
    value["credential_id"] = result.credential_id;
    return value;
}

Json to_json(const ConnectionRow& row) {
    return Json{{"id", id(row.client)},
                {"label", label(row.client)},
                {"state", state_word(row.state)},
                {"config_path", row.config_path ? Json(*row.config_path) : Json(nullptr)},
                {"detail", row.detail}};
}

// The order matters: each check that can fail without a credential comes before mint, so those
// returns have nothing to revoke. The environment is taken by value, because the coroutine uses it
// across suspensions.
boost::asio::awaitable<std::expected<InstallResult, std::string>> install(InstallDeps deps,
                                                                          agents::shellenv::ShellEnv env,
                                                                          ClientId client) {
    // Held until the coroutine ends, so it covers the revoke as well.
    const auto permit = co_await deps.state.enter();
    auto path = config_path(env, client);
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (!agents::shellenv::which_in(env.path_string(), program(client))) co_return std::unexpected(install_text(tool_missing));
    // Folders made here stay after a failure.
    auto target = co_await rt::blocking(deps.runtime, [&] {
        return platform::Target::prepare(*path, platform::CreateFolders::yes);
    });
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Borrows from target, which is kept for the commit further down.
    std::optional<std::string_view> current;
    if (target->current()) current = target->current()->bytes;
    auto config = Config::parse(client, current);
    if (!config) co_return std::unexpected(std::move(config.error()));
    if (config->has_corvane()) co_return std::unexpected(install_text(already_contains));
    // One context serves mint, fence and revoke, so all three act for the same sign-in.
    auto context = deps.auth.context();
    if (!context) co_return std::unexpected(install_text(signed_out));

    std::string tool_label{label(client)};
    auto minted = co_await deps.keys.mint(*context, std::move(tool_label));
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    // From here on a credential exists on the platform.
    Committed outcome = std::unexpected(SaveFailure::safe(install_text(invalid_or_large)));
    const auto entry = minted->validated();
    const auto bytes = entry ? config->insert(*entry) : std::expected<std::string, std::string>{std::unexpected(std::string{})};
    if (bytes && bytes->size() <= max_file_bytes) {
        // Borrows entry and client from this frame, which outlives the awaited commit.
        const platform::Accept accept = [&](std::string_view written) {
            return Config::exact_entry(client, written, *entry);
        };
        // The fence is awaited; the commit then runs on the blocking pool.
        auto fenced = co_await deps.auth.with_context_async(
            deps.runtime, *context,
            [&]() -> std::expected<Committed, Fenced> { return target->commit(*bytes, accept); });
        // Two layers: the outer one says whether the fence let the commit run, the inner one how
        // the commit went.
        outcome = fenced ? std::move(*fenced) : Committed{std::unexpected(SaveFailure::safe(install_text(sign_in_changed)))};
    }
    if (outcome) {
        log::info(log_target, "mcp_connections: {} connected to Corvane", label(client));
        co_return InstallResult{.client = client,
                                .backup_path = *outcome ? std::optional<std::string>{text::lossy_utf8(
                                                              (*outcome)->native())}
                                                        : std::nullopt,
                                .credential_id = minted->credential_id};
    }
    // The file may already hold the new key here, and revoking it would leave an entry that cannot
    // sign in; the credential is kept.
    if (outcome.error().saved) co_return std::unexpected(outcome.error().message);
    const auto credential = minted->credential_id;
    auto revoked = co_await deps.keys.revoke(*context, credential);
    // This message replaces the original failure, since a credential that is still live is what
    // the person has to act on. The log names the tool and not the credential.
    if (!revoked) {
        log::warn(log_target, "mcp_connections: the credential for {} could not be revoked", label(client));
        co_return std::unexpected(install_text(not_revoked));
    }
    co_return std::unexpected(outcome.error().message);
}

// Rows follow the order of all_clients. A tool whose file cannot be read still gets a row, so one
// failure does not hide the other.
boost::asio::awaitable<std::vector<ConnectionRow>> list(ConnectionsState& state, rt::Runtime& runtime,
                                                        agents::shellenv::ShellEnv env) {
    const auto permit = co_await state.enter();
    co_return co_await rt::blocking(runtime, [&] {
        std::vector<ConnectionRow> rows;
        for (const auto client : all_clients) rows.push_back(row(env, client));
        return rows;
    });
}

}  // namespace corvane::mcp_connections
