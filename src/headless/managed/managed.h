#pragma once

// The workspaces that manage this computer, as the latest good heartbeat
// reply named them, and the gate every machine order passes: whether the
// order may change this computer, and the notice a person sees when one
// did. Never stored on disk.
//
// Threads: the state may be used from any thread; its lock is held only to
// copy the list.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/orders/records/kind.h"
#include "text/words.h"

namespace corvane::framework {
class App;
}

namespace corvane::headless::managed {

inline constexpr std::size_t most_groups = 32;
inline constexpr std::string_view not_managed = "not_managed";
inline constexpr std::string_view headless_only = "headless_only";

// The group ids of a reply's `managed`: the positive integers, sorted, each
// once, the 32 smallest. A missing or non-array member gives none.
[[nodiscard]] std::vector<std::uint64_t> parse(const nlohmann::ordered_json& reply);

// None when the order may run here, else its refusal code. `workspace` is
// the order's group, `by` whether it names the person who gave it, `args_group`
// its arguments' unsigned "group".
[[nodiscard]] std::optional<std::string_view> gate(const std::vector<std::uint64_t>& managed,
                                                   const text::OpenWord<agents::orders::OrderKind>& kind, bool headless,
                                                   std::optional<std::uint64_t> workspace, bool by,
                                                   std::optional<std::uint64_t> args_group);

// The title and body of the desktop notice of a change an order made.
[[nodiscard]] std::pair<std::string, std::string> notice(std::optional<std::string_view> giver,
                                                         const text::OpenWord<agents::orders::OrderKind>& kind);

class ManagedGroups {
public:
    ManagedGroups() = default;
    ManagedGroups(const ManagedGroups&) = delete;
    ManagedGroups& operator=(const ManagedGroups&) = delete;

    void set(std::vector<std::uint64_t> groups);
    void clear();
    [[nodiscard]] std::vector<std::uint64_t> list() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> groups_;  // guarded by mutex_
};

// Through the registered state; without one, set and clear do nothing and
// list is empty.
void set(framework::App& app, std::vector<std::uint64_t> groups);
void clear(framework::App& app);
[[nodiscard]] std::vector<std::uint64_t> list(framework::App& app);
// The gate on the registered list and this process's headless flag.
[[nodiscard]] std::optional<std::string_view> gate(framework::App& app,
                                                   const text::OpenWord<agents::orders::OrderKind>& kind,
                                                   std::optional<std::uint64_t> workspace, bool by,
                                                   std::optional<std::uint64_t> args_group);

}  // namespace corvane::headless::managed
