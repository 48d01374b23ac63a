// The tool step of an engine update and its parts, and the Homebrew cask
// step it hands installs to where vetting runs.

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/probe.h"
#include "agents/engines/vetting.h"
#include "agents/provisioning/quarantine/quarantine.h"
#include "agents/runtime/redact.h"
#include "agents/provisioning/upgrade/upgrade.h"
#include "text/words.h"

namespace corvane::agents::upgrade {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using engines::CliInstaller;
using engines::EngineSpec;
using engines::ProbeOutput;

constexpr auto outcome_words = text::words<Outcome>({
    {Outcome::updated, "updated"},
    {Outcome::installed, "installed"},
    {Outcome::current, "current"},
    {Outcome::skipped, "skipped"},
    {Outcome::failed, "failed"},
});
constexpr auto outcome_names = text::words<Outcome>({
    {Outcome::updated, "Updated"},
    {Outcome::installed, "Installed"},
    {Outcome::current, "Current"},
    {Outcome::skipped, "Skipped"},
    {Outcome::failed, "Failed"},
});

std::string joined(std::span<const std::string_view> words) {
    std::string out;
    for (const auto word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string text_of(const fs::path& path) { return engines::path_text(path); }

std::string_view helper_of(CliInstaller kind) {
    switch (kind) {
        case CliInstaller::native: return "bash";
        case CliInstaller::brew: return "brew";
        case CliInstaller::npm: return "npm";
    }
    return "";
}

const engines::Installer* first_of(std::span<const engines::Installer> installers, CliInstaller kind) {
    const auto found = std::ranges::find(installers, kind, &engines::Installer::kind);
    return found == installers.end() ? nullptr : &*found;
}

engines::ProbeCommand command_of(const engines::Command& command, std::chrono::nanoseconds limit,
                                 const shellenv::ShellEnv& env) {
    return engines::ProbeCommand{.timeout = limit,
                                 .program = command.program.native(),
                                 .args = command.args,
                                 .env = env.child_env({})};
}

enum class Group : bool { no, yes };

asio::awaitable<ProbeOutput> run_command(const engines::Command& command, std::chrono::nanoseconds limit,
                                         const shellenv::ShellEnv& env, Group group) {
    auto probe = command_of(command, limit, env);
    if (group == Group::yes) co_return co_await engines::run_probe_group(std::move(probe));
    co_return co_await engines::run_probe(std::move(probe));
}

std::optional<std::string> version_text(std::optional<std::string> version) {
    if (version && version->empty()) return std::nullopt;
    return version;
}

asio::awaitable<UpdateStep> install_cli(UpdateStep step, shellenv::ShellEnv env, const EngineSpec& spec) {
    const auto kind = engines::cli_installer(spec, env);
    if (!kind) {
        step.note = missing_cli_note(spec, Wording::here);
        co_return step;
    }
    const auto name = installer_name(spec, *kind);
    auto command = install_command(spec.installers, *kind, env);
    if (!command) {
        step.note = fmt::format("{} is no longer on the login-shell PATH", name);
        co_return step;
    }
    // A fresh npm install goes to the person's own prefix, whose bin folder
    // the login-shell PATH always holds.
    if (*kind == CliInstaller::npm) command->args = with_prefix(std::move(command->args), env.home + "/.local");
    const auto output = co_await run_command(*command, install_limit, env,
                                             *kind == CliInstaller::brew ? Group::yes : Group::no);
    if (const auto* error = output.error()) {
        step.outcome = Outcome::failed;
        step.note = fmt::format("{}: {}", name, *error);
        co_return step;
    }
    const auto& ran = *output.ran();
    if (!ran.success) {
        step.outcome = Outcome::failed;
        step.note = fmt::format("{} exited with an error: {}", name, output_tail(ran));
        co_return step;
    }
    const auto found = env.which(spec.cli);
    if (!found) {
        step.outcome = Outcome::failed;
        step.note = fmt::format(
            "{} finished, but no `{}` is on the login-shell PATH ({}) — open a new Terminal, then reopen My Corvane",
            name, spec.cli, env.path_string());
        co_return step;
    }
    step.after = co_await cli_version(spec, *found, env);
    if (!step.after) {
        step.outcome = Outcome::failed;
        step.note = fmt::format("via {}, but {} did not answer {}", name, text_of(*found), joined(spec.version_args));
        co_return step;
    }
    std::string suffix;
    if (ran.stdout_text.find("is not in your PATH") != std::string::npos)
        suffix = fmt::format(
            " — not on your shell's PATH yet; to run it in Terminal: echo 'export PATH=\"$HOME/.local/bin:$PATH\"' >> {}",
            shell_rc_file(env.shell));
    step.outcome = Outcome::installed;
    step.note = fmt::format("via {}, at {}{}", name, text_of(*found), suffix);
    co_return step;
}

asio::awaitable<UpdateStep> update_cli(UpdateStep step, fs::path program, shellenv::ShellEnv env,
                                       const EngineSpec& spec) {
    std::optional<engines::Command> command;
    Group group = Group::no;
    std::chrono::nanoseconds limit = update_limit;
    switch (spec.cli_update) {
        case engines::CliUpdate::updates_itself:
            step.note = fmt::format("{} updates itself; My Corvane runs no updater for it", spec.label);
            co_return step;
        case engines::CliUpdate::own_command: {
            const auto waiting = engines::waiting_for_prompt(spec, program);
            if (auto blocked = engines::blocked_sentence(spec, program, waiting.size())) {
                step.outcome = Outcome::failed;
                step.note = fmt::format("{} — reinstall it the way you installed it", *blocked);
                co_return step;
            }
            command = engines::Command{program, {spec.update_args.begin(), spec.update_args.end()}};
            break;
        }
        case engines::CliUpdate::by_installer: {
            std::error_code error;
            auto real = fs::canonical(program, error);
            if (error) real = program;
            switch (codex_updater(real, spec.cli_package.value_or(""))) {
                case CodexUpdater::neither:
                    step.note = fmt::format(
                        "{} at {} was not installed by Homebrew or npm — update it the way you installed it", spec.cli,
                        text_of(program));
                    co_return step;
                case CodexUpdater::homebrew: {
                    const auto brew = env.which("brew");
                    const auto* package = first_of(spec.installers, CliInstaller::brew);
                    if (!brew || package == nullptr) {
                        step.note = fmt::format("{} is Homebrew's, but brew is not on the login-shell PATH", spec.cli);
                        co_return step;
                    }
                    command = engines::Command{*brew, {"upgrade", std::string{package->text}}};
                    group = Group::yes;
                    limit = install_limit;
                    break;
                }
                case CodexUpdater::npm: {
                    const auto npm = env.which("npm");
                    const auto* package = first_of(spec.installers, CliInstaller::npm);
                    if (!npm || package == nullptr) {
                        step.note = fmt::format(
                            "{} is a global npm install, but npm is not on the login-shell PATH", spec.cli);
                        co_return step;
                    }
                    command = engines::Command{
                        *npm, with_prefix(npm_global_install_args(package->text), npm_update_prefix(real, env.home))};
                    break;
                }
            }
            break;
        }
    }
    const auto output = co_await run_command(*command, limit, env, group);
    if (const auto* error = output.error()) {
        step.outcome = Outcome::failed;
        step.note = *error;
        co_return step;
    }
    if (!output.ran()->success) {
        step.outcome = Outcome::failed;
        step.note = fmt::format("{} exited with an error: {}", text_of(command->program.filename()),
                                output_tail(*output.ran()));
        co_return step;
    }
    auto version = co_await cli_version(spec, program, env);
    if (!version) {
        step.outcome = Outcome::current;
        step.after = step.before;
        co_return step;
    }
    step.outcome = step.before && *step.before == *version ? Outcome::current : Outcome::updated;
    step.after = std::move(version);
    co_return step;
}

}  // namespace

std::string_view wire_word(Outcome outcome) { return outcome_words.to_word(outcome); }
std::string_view variant_name(Outcome outcome) { return outcome_names.to_word(outcome); }

nlohmann::ordered_json to_json(const UpdateStep& step) {
    const auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["what"] = step.what;
    out["label"] = step.label;
    out["before"] = optional(step.before);
    out["after"] = optional(step.after);
    out["outcome"] = std::string{wire_word(step.outcome)};
    out["note"] = optional(step.note);
    return out;
}

std::string summary(const UpdateStep& step) {
    return fmt::format("{}: {} {} -> {}{}", step.what, variant_name(step.outcome), step.before.value_or("none"),
                       step.after.value_or("none"), step.note ? fmt::format(" ({})", *step.note) : std::string{});
}

asio::awaitable<UpdateStep> cli_step(std::optional<engines::CliInfo> cli, shellenv::ShellEnv env, const EngineSpec& spec,
                                     UpdateContext context) {
    // The cask branch (and with it the vetting folder and cache) is only
    // entered where vetting runs.
    static_cast<void>(context);
    UpdateStep step{.what = "cli", .label = fmt::format("{} CLI", spec.label)};
    if (cli && !cli->version.empty()) step.before = cli->version;
    if (spec.runs_bundled_claude) {
        step.note = fmt::format("My Corvane runs its own tested {}; the {} on this computer is left alone", spec.product,
                                spec.cli);
        co_return step;
    }
    if (!cli) co_return co_await install_cli(std::move(step), std::move(env), spec);
    co_return co_await update_cli(std::move(step), cli->path, std::move(env), spec);
}

asio::awaitable<std::optional<std::string>> cli_version(const EngineSpec& spec, fs::path program,
                                                        shellenv::ShellEnv env) {
    if (!engines::waiting_for_prompt(spec, program).empty()) co_return std::nullopt;
    engines::ProbeCommand probe{.timeout = version_limit,
                                .program = program.native(),
                                .args = {spec.version_args.begin(), spec.version_args.end()},
                                .env = engines::version_probe_env(env, spec)};
    auto output = co_await engines::run_probe(std::move(probe));
    const auto* ran = output.ran();
    if (ran == nullptr || !ran->success) co_return std::nullopt;
    co_return version_text(engines::parse_cli_version(ran->stdout_text));
}

std::optional<engines::Command> install_command(std::span<const engines::Installer> installers, CliInstaller kind,
                                                const shellenv::ShellEnv& env) {
    const auto* installer = first_of(installers, kind);
    if (installer == nullptr) return std::nullopt;
    auto helper = shellenv::which_in(env.path_string(), helper_of(kind));
    if (!helper) return std::nullopt;
    switch (kind) {
        case CliInstaller::native: return engines::Command{*helper, {"-c", std::string{installer->text}}};
        case CliInstaller::brew: return engines::Command{*helper, {"install", std::string{installer->text}}};
        case CliInstaller::npm: return engines::Command{*helper, npm_global_install_args(installer->text)};
    }
    return std::nullopt;
}

std::vector<std::string> npm_global_install_args(std::string_view package) {
    return {"install", "-g", std::string{package}, "--no-audit", "--no-fund", "--loglevel=error"};
}

std::vector<std::string> with_prefix(std::vector<std::string> args, std::optional<std::string> prefix) {
    if (prefix) {
        args.emplace_back("--prefix");
        args.push_back(std::move(*prefix));
    }
    return args;
}

std::optional<std::string> npm_prefix_of(const fs::path& path) {
    const auto text = text_of(path);
    const auto at = text.find("/lib/node_modules/");
    if (at == std::string::npos || at == 0) return std::nullopt;
    return text.substr(0, at);
}

std::optional<std::string> npm_update_prefix(const fs::path& real, std::string_view home) {
    auto prefix = npm_prefix_of(real);
    if (!prefix) return std::nullopt;
    const auto modules = *prefix + "/lib/node_modules";
    if (modules.find('\0') == std::string::npos && ::access(modules.c_str(), W_OK) == 0) return prefix;
    return fmt::format("{}/.local", home);
}

std::string installer_name(const EngineSpec& spec, CliInstaller kind) {
    switch (kind) {
        case CliInstaller::brew: return "Homebrew";
        case CliInstaller::npm: return "npm";
        case CliInstaller::native: break;
    }
    if (spec.id == engines::EngineId::claude) return "Claude Code's installer";
    return fmt::format("{}'s installer", spec.label);
}

CodexUpdater codex_updater(const fs::path& real, std::string_view npm_package) {
    const auto text = text_of(real);
    if (text.find("/Cellar/") != std::string::npos || text.find("/Caskroom/") != std::string::npos)
        return CodexUpdater::homebrew;
    const auto npm_folder = fmt::format("/node_modules/{}/", npm_package);
    if (!npm_package.empty() && text.find(npm_folder) != std::string::npos) return CodexUpdater::npm;
    return CodexUpdater::neither;
}

std::string missing_cli_note(const EngineSpec& spec, Wording wording) {
    if (wording == Wording::here) return std::string{spec.missing_cli.here};
    if (spec.missing_cli.without_installers) return std::string{*spec.missing_cli.without_installers};
    return fmt::format("{} is not available on Windows yet", spec.label);
}

engines::EnvList install_env(engines::EnvList env) {
    std::erase_if(env, [](const auto& pair) { return pair.first == "HOMEBREW_NO_AUTO_UPDATE"; });
    env.emplace_back("HOMEBREW_NO_AUTO_UPDATE", "1");
    return env;
}

std::string output_tail(const ProbeOutput::Ran& ran, std::size_t lines) {
    std::string out;
    for (const auto& line : redact_tail(fmt::format("{}\n{}", ran.stdout_text, ran.stderr_text), lines)) {
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

std::string_view shell_rc_file(std::string_view shell) {
    const auto name = shell.substr(shell.rfind('/') == std::string_view::npos ? 0 : shell.rfind('/') + 1);
    if (name == "bash") return "~/.bashrc";
    if (name == "zsh") return "~/.zshrc";
    return "~/.profile";
}

}  // namespace corvane::agents::upgrade
