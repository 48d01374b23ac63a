// The body of one capacity check: the account's sign-in readiness where the
// engine needs it, then the engine's own usage read.

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/launch.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/engines/status/status.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/accounts/profiles/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include <boost/asio/awaitable.hpp>
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace corvane::agents::detail {

namespace {

using engines::EngineId;
using engines::EngineReadiness;
using engines::ProfileReadiness;

constexpr std::string_view claude_unavailable = "Claude sign-in status is unavailable. Recheck AI Engines.";
constexpr std::string_view no_codex = "no codex binary";

// An adopted folder is the person's own and is never made here; one the
// program created may be made again.
std::optional<std::string> folder_failure(const std::optional<profiles::Profile>& profile) {
    if (!profile) return std::nullopt;
    if (profile->adopted) {
        std::error_code error;
        if (!std::filesystem::is_directory(profile->config_dir, error))
            return engines::missing_folder_sentence(profile->label);
        return std::nullopt;
    }
    if (auto made = profiles::ensure_dir(profile->config_dir); !made) return made.error();
    return std::nullopt;
}

std::optional<ProfileReadiness> known_readiness(engines::EnginesState& engine_state, EngineId engine,
                                               const std::string& account) {
    return engine_state.engines.with([&](const std::vector<EngineReadiness>& rows) -> std::optional<ProfileReadiness> {
        for (const auto& row : rows)
            if (row.id == engine)
                if (const auto* found = row.profile(account)) return *found;
        return std::nullopt;
    });
}

std::string spawn_failure(const std::string& program, const std::string& error) {
    constexpr std::string_view prefix = "spawn the child: ";
    const std::string_view reason = std::string_view{error}.starts_with(prefix)
                                        ? std::string_view{error}.substr(prefix.size())
                                        : std::string_view{error};
    return fmt::format("spawn {}: {}", program, reason);
}

boost::asio::awaitable<usage::Read> codex_limits(std::filesystem::path data_dir, const engines::EngineSpec& descriptor,
                                                 const EngineReadiness& row, const shellenv::ShellEnv& env,
                                                 const std::optional<profiles::Profile>& profile,
                                                 const CapacitySeams& seams) {
    process::Command command;
    std::optional<std::filesystem::path> cli_program;
    if (row.cli) {
        command.program = row.cli->path.native();
        cli_program = row.cli->path;
    } else if (row.node && row.adapter.installed()) {
        const auto adapter_dir =
            engines::adapter_dir_for(engines::adapters_dir(data_dir), descriptor, row.adapter);
        if (!adapter_dir) co_return std::unexpected(std::string{no_codex});
        command.program = row.node->path.native();
        command.args.push_back(engines::bundled_program(*descriptor.bundled_files, *adapter_dir).native());
    } else {
        co_return std::unexpected(std::string{no_codex});
    }
    command.args.insert(command.args.end(), descriptor.app_server_args.begin(), descriptor.app_server_args.end());
    command.clear_env = true;
    command.env = env.child_env(engines::engine_extra_env(descriptor, cli_program, profile ? &*profile : nullptr));
    command.cwd = data_dir;
    command.stdin_mode = process::Stdio::piped;
    command.stdout_mode = process::Stdio::piped;
    command.stderr_mode = process::Stdio::null;

    // Dropping the child kills its group, so an abandoned check leaves no
    // app-server behind.
    auto child = process::platform::spawn(command);
    if (!child) co_return std::unexpected(spawn_failure(command.program, child.error()));
    auto input = child->take_stdin();
    if (!input) co_return std::unexpected(std::string{"no stdin"});
    auto output = child->take_stdout();
    if (!output) co_return std::unexpected(std::string{"no stdout"});

    auto exchange = seams.codex_exchange ? seams.codex_exchange(std::move(*input), std::move(*output), seams.reply_limit)
                                         : usage::codex_exchange(std::move(*input), std::move(*output), seams.reply_limit);
    auto read = co_await std::move(exchange);
    static_cast<void>(child->kill());
    static_cast<void>(co_await child->wait_bounded(seams.reply_limit));
    co_return read;
}

}  // namespace

boost::asio::awaitable<usage::Read> read_usage(framework::App& app, EngineId engine, std::string account,
                                               std::optional<profiles::Profile> profile, EngineReadiness row,
                                               CapacitySeams seams) {
    const auto& data_dir = app.state<profiles::ProfilesState>().data_dir();
    const auto& descriptor = engines::spec(engine);
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    auto readiness = known_readiness(app.state<engines::EnginesState>(), engine, account);
    if (auto failure = folder_failure(profile)) co_return std::unexpected(std::move(*failure));

    bool fresh = false;
    if (descriptor.usage_probe == engines::UsageProbe::acp_usage) {
        const auto tools = engines::Tools::of(row);
        const auto adapter_dir = engines::adapter_dir_for(engines::adapters_dir(data_dir), descriptor, tools.adapter);
        const auto subject = engines::sign_in_subject(descriptor, tools, adapter_dir);
        const gate::Cell cell{.profile = profile ? profile->id : std::string{profiles::default_id},
                              .kind = gate::Kind::sign_in,
                              .engine = engine};
        const auto keep = readiness ? gate::Keep::yes : gate::Keep::no;
        if (app.state<gate::Gate>().start(cell, gate::Force::no, subject, keep, gate::Timed::yes) == gate::Decision::go ||
            !readiness) {
            engines::AccountProbe probe{.adapter_dir = adapter_dir,
                                        .cli = tools.cli,
                                        .node = tools.node,
                                        .account = profile,
                                        .engine = engine,
                                        .env = env,
                                        .adapter = tools.adapter,
                                        .installer = tools.cli_installer};
            readiness = co_await engines::probe_account(std::move(probe), seams.probes);
            fresh = true;
        }
    }

    if (auto failure = folder_failure(profile)) co_return std::unexpected(std::move(*failure));
    if (!descriptor.usage_probe) co_return usage::Probed{};
    if (*descriptor.usage_probe == engines::UsageProbe::app_server)
        co_return co_await codex_limits(data_dir, descriptor, row, env, profile, seams);

    if (!readiness) co_return std::unexpected(std::string{claude_unavailable});
    if (readiness->billing == engines::Billing::third_party) co_return usage::Probed{};
    usage::Probed probed;
    if (readiness->signed_in.state != engines::SignedIn::State::yes) {
        probed.failure = std::string{claude_unavailable};
    } else {
        usage::ClaudeUsageAsk ask{.data_dir = data_dir, .profile = profile, .env = env, .row = row,
                                  .readiness = *readiness, .clock = &capacity_clock(app),
                                  .runtime = &app.state<rt::Runtime>()};
        auto read = seams.claude_usage ? seams.claude_usage(std::move(ask)) : usage::claude_usage(std::move(ask));
        auto answer = co_await std::move(read);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        probed = std::move(*answer);
    }
    probed.account = readiness->account;
    if (fresh) {
        probed.sign_in = usage::SignInFacts{.method = readiness->signed_in.method, .state = readiness->signed_in.state};
        probed.provider = readiness->provider;
        probed.billing = readiness->billing;
    }
    co_return probed;
}

}  // namespace corvane::agents::detail
