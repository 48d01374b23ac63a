#include "agents/launch/checks/start_neighbours.h"

#include <array>
#include <cstddef>

#include "json/reader.h"

namespace corvane::agents::personal_jobs {

namespace {

constexpr std::array<std::string_view, 3> lane_names{"quick", "intelligent", "deep"};

}  // namespace

std::expected<void, std::string> validate(const Config& config) {
    for (const auto name : lane_names)
        if (!config.lanes.contains(std::string{name}) || config.policy.empty())
            return std::unexpected(std::string{"Choose the three private lanes and one owner action policy."});
    for (const auto& [name, lane] : config.lanes)
        if (lane.enabled && (lane.engine.empty() || lane.profile.empty() || !lane.model || lane.model->empty()))
            return std::unexpected(std::string{"Choose a supported account, model and effort for every enabled lane."});
    return {};
}

std::optional<ProofFields> fields_of(const LaneProof& proof) {
    auto reader = json::ObjectReader::of(proof.value);
    if (!reader) return std::nullopt;
    auto scope_value = reader->required<json::Value>("scope");
    if (!scope_value) return std::nullopt;
    auto scope = json::ObjectReader::of(*scope_value);
    if (!scope) return std::nullopt;
    auto origin = scope->required<std::string>("origin");
    auto owner = scope->required<std::uint64_t>("owner");
    auto machine = scope->required<std::string>("machine_uid");
    auto host_epoch = reader->required<std::uint64_t>("host_epoch");
    auto lane = reader->required<std::string>("lane");
    auto revision = reader->required<std::uint64_t>("config_revision");
    auto policy = reader->required<std::string>("policy");
    if (!origin || !owner || !machine || !host_epoch || !lane || !revision || !policy) return std::nullopt;
    return ProofFields{*origin, *owner, *machine, *host_epoch, *lane, *revision, *policy};
}

std::expected<void, std::string> validate(const LaneProof& proof, const session::SessionAnchor& anchor,
                                          const session::AgentProvenance& provenance) {
    const auto fields = fields_of(proof);
    if (!fields || !anchor.is_my_agent() || fields->origin != provenance.origin || fields->owner != provenance.owner ||
        provenance.ownership_epoch != 0)
        return std::unexpected(std::string{"This private lane has no current owner launch proof."});
    return {};
}

}  // namespace corvane::agents::personal_jobs
