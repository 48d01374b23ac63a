#include "agents/commands/launch/owned/owned_agents.h"

#include <set>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/runtime/state/values.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;

const Json* at(const Json& value, const char* pointer) {
    const Json::json_pointer path{pointer};
    return value.contains(path) ? &value.at(path) : nullptr;
}

std::optional<std::uint64_t> nonzero_id(const Json* value) {
    if (value == nullptr) return std::nullopt;
    const auto id = unsigned_of(*value);
    return id == 0 ? std::nullopt : id;
}

std::string text_or_empty(const Json* value) {
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string{};
}

bool flag(const Json& row, const char* key) {
    auto found = row.find(key);
    return found != row.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

bool is_helper_row(const Json& row) {
    if (!row.is_object()) return false;
    const auto* slug = at(row, "/persona/slug");
    if (slug != nullptr && slug->is_string() && slug->get<std::string>() == "helper") return true;
    auto google = row.find("google_accounts");
    return google != row.end() && google->is_array();
}

std::expected<std::vector<OwnedAgent>, std::string> owned_agents(const Json& reply, std::string_view origin,
                                                                  std::uint64_t group, const OwnedNotes& notes) {
    const Json* status = reply.is_object() ? at(reply, "/status") : nullptr;
    if (group == 0 || status == nullptr || !status->is_boolean() || !status->get<bool>())
        return std::unexpected("could not verify this workspace’s agents");
    const Json* rows = at(reply, "/data/agents");
    if (rows == nullptr || !rows->is_array()) return std::unexpected("invalid agent list response");

    std::vector<OwnedAgent> out;
    std::set<std::uint64_t> seen;
    std::optional<std::uint64_t> owner_of_list;
    for (const auto& row : *rows) {
        if (!row.is_object() || !flag(row, "is_owner")) continue;
        const auto id = nonzero_id(at(row, "/id"));
        if (!id) return std::unexpected("invalid owned agent id");
        const auto owner = nonzero_id(at(row, "/owner/id"));
        if (!owner) return std::unexpected("invalid agent owner");
        if (!seen.insert(*id).second || (owner_of_list && *owner_of_list != *owner))
            return std::unexpected("inconsistent agent ownership response");
        owner_of_list = owner;

        OwnedAgent agent;
        agent.engine = text_or_empty(at(row, "/engine"));
        agent.repository_workdir = text_or_empty(at(row, "/persona/workdir")) == "repository";
        const bool helper = agent.engine == engines::wire_name(engines::EngineId::claude) && is_helper_row(row);
        const std::string preference = helper ? "ask" : text_or_empty(at(row, "/permission_preference"));
        if (notes.preference) notes.preference(group, *id, preference);
        const auto* epoch = at(row, "/ownership_epoch");
        agent.key = profiles::BindingKey{
            .ownership_epoch = epoch != nullptr ? unsigned_of(*epoch).value_or(0) : 0,
            .origin = std::string{origin},
            .owner = *owner,
            .group = group,
            .agent = *id};
        if (notes.name) notes.name(agent.key, text_or_empty(at(row, "/name")));
        agent.allow_paid_usage = !helper && flag(row, "allow_paid_usage");
        auto parsed = permission_preference::parse(preference);
        if (!parsed) return std::unexpected(parsed.error());
        agent.permission_preference = *parsed;
        agent.sleeping = flag(row, "sleeping");
        agent.setup_required = flag(row, "setup_required");
        out.push_back(std::move(agent));
    }
    return out;
}

Json worker_fact(const profiles::BindingKey& parent, std::uint32_t index) {
    Json fact = Json::object();
    fact["parent"] = parent.agent;
    fact["parent_epoch"] = parent.ownership_epoch;
    fact["index"] = index;
    return fact;
}

}  // namespace corvane::agents::commands
