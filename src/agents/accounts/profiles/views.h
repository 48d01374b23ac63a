#pragma once

// Worker links and followers built from a heartbeat's policy rows, and the
// read-only views other subsystems take of bindings and workspace lists.
// Views that read the registry's lists run under the registry lock; views
// over one binding work on the value passed. None waits or does I/O.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/accounts/profiles/profiles.h"

namespace corvane::agents::profiles {

// What one agent policy row of a heartbeat reply says, as the supervisor
// read it.
struct PolicyFacts {
    std::uint64_t agent = 0;
    std::uint64_t group = 0;
    std::uint64_t ownership_epoch = 0;
    bool uses_workspace_accounts = false;  // `accounts` is "workspace"
    std::uint64_t parent = 0;
    std::uint64_t worker_index = 0;
    [[nodiscard]] bool is_worker() const;
};

// The person a view works for: the sign-in's origin and user id.
struct Person {
    std::string origin;
    std::optional<std::uint64_t> user_id;
    [[nodiscard]] bool owns(std::string_view origin, std::uint64_t owner) const;
};

[[nodiscard]] std::vector<WorkerLink> links_from_rows(const std::vector<PolicyFacts>& rows, const Person& person);
[[nodiscard]] std::vector<BindingKey> followers_from_rows(const Profiles& registry,
                                                          const std::vector<PolicyFacts>& rows, const Person& person);
// Replaces both lists; true when either differs from the one it replaced.
// Leaves `changed` alone: the lists are never saved.
[[nodiscard]] bool publish_links(Profiles& registry, std::vector<WorkerLink> links, std::vector<BindingKey> followers);

// The person's explicit bindings, then the derived binding of each of
// their followers that has no explicit one.
[[nodiscard]] std::vector<AgentBinding> own_bindings(const Profiles& registry, const Person& person,
                                                     const std::vector<BindingKey>& followers);
// The machine declaration's "backups": at most four, compact JSON.
[[nodiscard]] std::string declared_backups(const AgentBinding& binding, const Profiles& registry,
                                           const std::vector<engines::EngineReadiness>& rows);
// Removes the person's bindings of that agent and epoch, in every group;
// marks the registry `changed` when one went, so an unsaved removal is kept
// for the next save.
void remove_stopped(Profiles& registry, const Person& person, std::uint64_t agent, std::uint64_t ownership_epoch);
using PreferenceOf = std::function<std::optional<std::string>(std::uint64_t group, std::uint64_t agent)>;
// The set-up report's "bindings" and "workspace_accounts", compact JSON.
[[nodiscard]] std::string setup_bindings(const Profiles& registry, const Person& person,
                                         const PreferenceOf& preference);
[[nodiscard]] std::string setup_workspace_accounts(const Profiles& registry, const Person& person);
// The main pair, then each backup's, in binding order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> account_roster(const AgentBinding& binding);
// The backups paid for the way the main account is.
[[nodiscard]] std::vector<FallbackAccount> one_payer(const std::vector<engines::EngineReadiness>& rows,
                                                     std::string_view engine, std::string_view account,
                                                     std::vector<FallbackAccount> backups);
// The account a context refresh may run on: none for the main account, the
// matching backup, or the refusal sentence.
[[nodiscard]] std::expected<std::optional<FallbackAccount>, std::string> refresh_ready(
    const Profiles& registry, const BindingKey& key, std::string_view engine, std::string_view account);
[[nodiscard]] std::vector<AgentBinding> owned_bindings(const Profiles& registry, const std::vector<BindingKey>& owned);
[[nodiscard]] std::vector<std::uint64_t> workspace_followers(const std::vector<BindingKey>& followers,
                                                             const WorkspaceKey& workspace);

}  // namespace corvane::agents::profiles
