/*
 * Decides whether an order can run on this computer and, if so, builds the command and environment
 * that start the adapter. prepare copies the readiness row and the account record out of their
 * locks, waits for the shell environment and hands the lot to prepare_from. That function returns
 * at the first check that fails, so the order of the checks decides which refusal word the caller
 * gets.
 */
#include "agents/connection/engine_step/prepare.h"

#include <boost/asio/awaitable.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/accounts.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/claude_wrapper/claude_wrapper.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/engines/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "framework/app.h"

namespace corvane::agents::engine_step {

namespace {

// This profile name is not looked up in the registry; prepare_from passes it on as a null account.
constexpr std::string_view default_account = "default";

}  // namespace

std::expected<Launch, std::string> prepare_from(const Order& order, const Facts& facts, const shellenv::ShellEnv& env,
                                                claude_token::Store& tokens) {
    const auto refuse = [](std::string_view word) { return std::unexpected(std::string{word}); };
    const auto engine_id = engines::parse_engine(order.engine);
    if (!engine_id) return refuse("unsupported");
    const auto& engine = engines::spec(*engine_id);
    if (!facts.row) return refuse("unsupported");
    // Steps run only on the adapter version the descriptor installs.
    const auto* installed = std::get_if<engines::AdapterState::Installed>(&facts.row->adapter.state);
    // The match is exact: a newer adapter is refused just like an older one, and so is an engine
    // with no install_version.
    if (installed == nullptr || !engine.install_version || installed->version != *engine.install_version)
        return refuse("unsupported");
    const bool shared = order.profile == default_account;
    // A named account that the registry does not know counts as signed out.
    if (!shared && !facts.account) return refuse("signed_out");
    const auto* account_row = facts.row->profile(order.profile);
    // A missing row or State::no refuses; any other sign-in state goes on to the launch.
    if (account_row == nullptr || account_row->signed_in.state == engines::SignedIn::State::no)
        return refuse("signed_out");
    if (!facts.row->node) return refuse("unsupported");
    const profiles::Profile* account = shared ? nullptr : &*facts.account;
    if (account != nullptr && !profiles::ensure_profile_dir(*account)) return refuse("failed");

    auto resolved = engines::resolve_launch(engine, facts.row->cli, facts.row->node, facts.row->adapter);
    if (!resolved) return refuse("unsupported");
    const auto command = engines::launch_command(engine, *resolved);
    const auto adapter_dir = engines::adapter_dir_for(facts.adapters, engine, facts.row->adapter);
    engines::prepare_account_binary(engine, facts.row->adapter, adapter_dir);
    std::optional<std::filesystem::path> cli;
    if (adapter_dir) cli = claude_wrapper::program(*adapter_dir);
    auto child_env = env.child_env(engines::engine_extra_env(engine, cli, account));
    // Must run before child_env is moved into the Launch. A failure here ends in "failed" rather
    // than in a launch without the attachment.
    if (!claude_token::attach_with(child_env, engine, account, tokens)) return refuse("failed");
    return Launch{.program = command.program.string(),
                  .args = command.args,
                  .env = std::move(child_env),
                  .claude_dir = engines::account_config_dir(engine, env, account)};
}

// app and order are held by reference across the co_await, so the caller must keep both alive
// until the awaitable finishes.
boost::asio::awaitable<std::expected<Launch, std::string>> prepare(framework::App& app, const Order& order) {
    auto& accounts = app.state<profiles::ProfilesState>();
    Facts facts{.adapters = accounts.data_dir() / "adapters"};
    // An unknown engine just leaves row empty; prepare_from then does the refusing.
    if (const auto engine_id = engines::parse_engine(order.engine)) {
        const auto& engine_state = app.state<engines::EnginesState>();
        // The row is copied because the rows may change once the lock is released, and this
        // coroutine suspends before it uses the copy.
        facts.row = engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) {
            std::optional<engines::EngineReadiness> found;
            for (const auto& row : rows) {
                if (row.id == *engine_id) {
                    found = row;
                    break;
                }
            }
            return found;
        });
    }
    if (order.profile != default_account) {
        facts.account = accounts.profiles.with(
            [&](const profiles::Profiles& registry) { return registry.get(order.engine, order.profile); });
    }
    auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    co_return prepare_from(order, facts, env, claude_token::platform_store());
}

}  // namespace corvane::agents::engine_step
