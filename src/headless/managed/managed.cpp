#include "headless/managed/managed.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/orders/placement/placement.h"
#include "framework/app.h"
#include "flags/flags.h"
#include "text/trim.h"

namespace corvane::headless::managed {

namespace {

using agents::orders::OrderKind;

// A kind a managing workspace's members may give has a notice of its own.
bool is_managed_kind(const text::OpenWord<OrderKind>& kind) {
    return agents::orders::facts_of(kind).managed.has_value();
}

}  // namespace

std::vector<std::uint64_t> parse(const nlohmann::ordered_json& reply) {
    std::vector<std::uint64_t> groups;
    if (!reply.is_object()) return groups;
    const auto found = reply.find("managed");
    if (found == reply.end() || !found->is_array()) return groups;
    for (const auto& element : *found) {
        if (element.is_number_unsigned() && element.get<std::uint64_t>() > 0)
            groups.push_back(element.get<std::uint64_t>());
        else if (element.is_number_integer() && element.get<std::int64_t>() > 0)
            groups.push_back(static_cast<std::uint64_t>(element.get<std::int64_t>()));
    }
    std::ranges::sort(groups);
    const auto repeats = std::ranges::unique(groups);
    groups.erase(repeats.begin(), repeats.end());
    if (groups.size() > most_groups) groups.resize(most_groups);
    return groups;
}

std::optional<std::string_view> gate(const std::vector<std::uint64_t>& managed, const text::OpenWord<OrderKind>& kind,
                                     bool headless, std::optional<std::uint64_t> workspace, bool by,
                                     std::optional<std::uint64_t> args_group) {
    const bool here = agents::orders::runs_here(kind, headless);
    if (!workspace) {
        if (by) return not_managed;
        return here ? std::nullopt : std::optional{headless_only};
    }
    if (std::ranges::find(managed, *workspace) == managed.end()) return not_managed;
    if (args_group && *args_group != *workspace) return not_managed;
    if (by) return is_managed_kind(kind) ? std::nullopt : std::optional{not_managed};
    if (here || is_managed_kind(kind)) return std::nullopt;
    return headless_only;
}

std::pair<std::string, std::string> notice(std::optional<std::string_view> giver, const text::OpenWord<OrderKind>& kind) {
    const std::string_view name = giver ? text::trim(*giver) : std::string_view{};
    std::string title = name.empty() ? std::string{"You changed this computer from Corvane"}
                                     : fmt::format("{} changed this computer from Corvane", name);
    return {std::move(title), std::string{agents::orders::facts_of(kind).managed.value_or("Made a change.")}};
}

void ManagedGroups::set(std::vector<std::uint64_t> groups) {
    const std::lock_guard lock{mutex_};
    groups_ = std::move(groups);
}

void ManagedGroups::clear() {
    const std::lock_guard lock{mutex_};
    groups_.clear();
}

std::vector<std::uint64_t> ManagedGroups::list() const {
    const std::lock_guard lock{mutex_};
    return groups_;
}

void set(framework::App& app, std::vector<std::uint64_t> groups) {
    if (auto* state = app.try_state<ManagedGroups>()) state->set(std::move(groups));
}

void clear(framework::App& app) {
    if (auto* state = app.try_state<ManagedGroups>()) state->clear();
}

std::vector<std::uint64_t> list(framework::App& app) {
    const auto* state = app.try_state<ManagedGroups>();
    return state != nullptr ? state->list() : std::vector<std::uint64_t>{};
}

std::optional<std::string_view> gate(framework::App& app, const text::OpenWord<OrderKind>& kind,
                                     std::optional<std::uint64_t> workspace, bool by,
                                     std::optional<std::uint64_t> args_group) {
    return gate(list(app), kind, headless::flags().headless, workspace, by, args_group);
}

}  // namespace corvane::headless::managed
