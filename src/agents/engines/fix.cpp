#include "agents/engines/fix.h"

#include <fmt/format.h>

#include "agents/engines/accounts.h"
#include "agents/engines/launch.h"
#include "agents/engines/descriptors/vendor/vendor.h"

namespace corvane::agents::engines {

namespace {

constexpr std::string_view terminal = "Terminal";

std::optional<std::string> sign_in_command(const FixInputs& in) {
    auto binary = account_binary_for(in.engine, in.cli, in.node, in.adapter.installed() == nullptr, in.adapter_dir);
    if (!binary) return std::nullopt;
    Command command{binary->program, binary->args};
    for (auto arg : in.engine.login_args) command.args.emplace_back(arg);
    const bool bare = (in.cli && command.program == in.cli->path) || (in.node && command.program == in.node->path);
    return render_command_with_env_for(command, bare ? Bare::yes : Bare::no, profile_config_env(in.engine, in.account));
}

}  // namespace

std::optional<std::string> fix_for(const FixInputs& in) {
    const auto& engine = in.engine;
    if (!in.node && engine.needs_node()) {
        if (engine.is_adapter())
            return fmt::format("Node {}+ is required to run the {} adapter — install it ({}) and reopen My Corvane",
                               *engine.min_node(), engine.label, vendor::node_download_page);
        return fmt::format("Node {}+ is required to run {} — install it ({}) and reopen My Corvane", *engine.min_node(),
                           engine.label, vendor::node_download_page);
    }
    if (const auto* form = engine.adapter()) {
        if (in.adapter.installed() == nullptr)
            return fmt::format("Install the {} adapter from the app (pinned {} {})", engine.label, form->package,
                               engine.pinned_install_version());
    } else if (!in.cli) {
        if (!in.installer) return fmt::format("Install the {} CLI and reopen My Corvane", engine.label);
        return fmt::format("Install the {} CLI from the app (Update on the {} row)", engine.label, engine.label);
    }
    if (engine.sign_in_check == SignInCheck::acp_session) {
        if (in.signed_in.state == SignedIn::State::yes) return std::nullopt;
        return std::string{engine.install_hint};
    }
    if (in.signed_in.state == SignedIn::State::stalled)
        return fmt::format("{}'s sign-in check didn't answer in time. It will be checked again; no new sign-in is needed.",
                           engine.label);
    if (in.signed_in.state != SignedIn::State::no) return std::nullopt;

    const auto command = sign_in_command(in);
    if (in.provider && in.provider->kind == ProviderKind::third_party && !in.provider->credential) {
        const std::string name = in.provider->label.value_or("your provider");
        const auto settings = account_settings_file(engine, in.env, in.account);
        const std::string place = settings ? path_text(*settings) : std::string{"this account's settings"};
        if (command)
            return fmt::format("Add {}'s key to {} (see the provider recipe in the docs), or run `{}` in {} if this "
                               "endpoint relays your Claude sign-in",
                               name, place, *command, terminal);
        return fmt::format("Add {}'s key to {} — see the provider recipe in the docs", name, place);
    }
    if (command) return fmt::format("Open {} and run `{}`", terminal, *command);
    return std::string{engine.install_hint};
}

}  // namespace corvane::agents::engines
