#pragma once

// The accounts a platform agent runs under, changed for the person who owns
// it: its binding (a main account and up to four backups) and its
// workspace's account list. Every change reads the owned agents first,
// commits the registry under the sign-in's commit fence, and then, in a
// second fence, tells the pages ("agent:bindings") and the supervisor. A
// sign-in change between the two fences keeps the saved change and answers
// the fence's refusal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/accounts/profiles/profiles.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

struct BindingRequest {
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    std::uint64_t ownership_epoch = 0;
    std::string engine;
    std::string profile;
    std::optional<std::vector<profiles::FallbackAccount>> fallbacks{};  // none keeps the existing backups
    std::optional<std::vector<std::string>> capacity_models{};        // none keeps the existing ones
};

// The saved binding.
[[nodiscard]] boost::asio::awaitable<std::expected<profiles::AgentBinding, std::string>> set_binding_checked(
    framework::App& app, BindingRequest request);
// Why a binding was not cleared: the agent would be left with nothing to
// run on, or another refusal with its sentence.
struct ClearRefusal {
    enum class Code { no_workspace_accounts, refused };
    Code code = Code::refused;
    std::string sentence;  // empty for no_workspace_accounts
};
// "no_workspace_accounts", or the refusal's sentence.
[[nodiscard]] std::string to_message(const ClearRefusal& refusal);

// Whether an explicit binding was removed.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, ClearRefusal>> clear_binding_checked(
    framework::App& app, std::uint64_t group, std::uint64_t agent, std::uint64_t ownership_epoch);
// The first account is the main one, the others its backups.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> set_workspace_accounts_checked(
    framework::App& app, std::uint64_t group, std::vector<profiles::FallbackAccount> accounts);

// The effective bindings of the owned keys in order, then those of the
// workers of owned agents in the group.
[[nodiscard]] std::vector<profiles::AgentBinding> owned_bindings(const profiles::Profiles& registry,
                                                                 const std::vector<profiles::BindingKey>& owned,
                                                                 std::uint64_t group);
// The sentence a refusal of the binding checks is shown as.
[[nodiscard]] std::string binding_validation_error(const profiles::BindingRefusal& refusal);
// One "agent:bindings" per agent, then the supervisor's calls.
void accounts_changed(framework::App& app, std::uint64_t group, const std::vector<std::uint64_t>& agents);

[[nodiscard]] nlohmann::ordered_json binding_json(const profiles::AgentBinding& binding);

// The page commands' bodies.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_binding_set(
    framework::App& app, BindingRequest request);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_binding_list(
    framework::App& app, std::uint64_t group);

}  // namespace corvane::agents::commands
