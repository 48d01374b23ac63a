#include "agents/provisioning/upgrade/engines/adapter_version.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/launch.h"
#include "agents/engines/probe.h"
#include "agents/provisioning/upgrade/upgrade.h"
#include "agents/runtime/redact.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::engines {

boost::asio::awaitable<std::expected<std::string, std::string>> latest_adapter_version(const EngineSpec& spec,
                                                                                       shellenv::ShellEnv env) {
    const auto* adapter = spec.adapter();
    if (adapter == nullptr) co_return std::unexpected(fmt::format("{} has no adapter", spec.label));
    auto npm = npm_command(env, adapter->min_node);
    if (!npm) co_return std::unexpected(std::move(npm.error()));
    auto args = npm->args;
    for (const std::string_view word : {std::string_view{"view"}, adapter->package, std::string_view{"version"},
                                        std::string_view{"--loglevel=error"}})
        args.emplace_back(word);
    ProbeCommand view{.timeout = upgrade::registry_limit,
                      .program = npm->program.native(),
                      .args = std::move(args),
                      .env = env.child_env({})};
    auto output = co_await run_probe(std::move(view));
    if (const auto* error = output.error()) co_return std::unexpected(*error);
    const auto& ran = *output.ran();
    if (!ran.success) {
        std::string tail;
        for (const auto& line : redact_tail(ran.stderr_text, 5)) tail += (tail.empty() ? "" : " | ") + line;
        co_return std::unexpected(fmt::format("npm view failed: {}", tail));
    }
    std::string_view text = text::trim(ran.stdout_text);
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    if (parse_semver(text)) co_return std::string{text};
    co_return std::unexpected(fmt::format("npm view answered {}, not a version", web::quoted_literal(text)));
}

}  // namespace corvane::agents::engines
