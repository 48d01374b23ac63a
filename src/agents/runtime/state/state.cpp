#include "agents/runtime/state/state.h"

#include <limits>

#include "agents/engines/options/state.h"
#include "headless/flags.h"
#include "log/log.h"
#include "rt/clock.h"

namespace corvane::agents {

namespace {
// Stateless, so sharing one between states and threads is safe.
rt::SystemClock system_clock_instance{};
rt::Clock& clock_of(const StateDeps& deps) { return deps.clock != nullptr ? *deps.clock : system_clock_instance; }
}  // namespace

AgentsState::AgentsState(Stores stores, StateDeps deps)
    : data_dir_{std::move(stores.data_dir)},
      home_{std::move(stores.home)},
      release_app_{stores.release_app},
      clock_{&clock_of(deps)},
      headless_{deps.headless.value_or(headless::flags().headless)} {}

void AgentsState::flush_saves(options::OptionsState& learned) {
    learned.options_saves.flush();
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::ordered_json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<WorkerLink> worker_entry(const journal::IndexEntry& entry) {
    const auto* worker = entry.extra_field("worker");
    if (worker == nullptr || !worker->is_object()) return std::nullopt;
    const auto member = [&](std::string_view key) -> std::optional<std::uint64_t> {
        auto found = worker->find(key);
        return found == worker->end() ? std::nullopt : unsigned_of(*found);
    };
    const auto parent = member("parent");
    const auto index = member("index");
    if (!parent || *parent == 0) return std::nullopt;
    if (!index || *index < 1 || *index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return WorkerLink{*parent, static_cast<std::uint32_t>(*index), member("parent_epoch").value_or(0)};
}

std::expected<std::filesystem::path, std::error_code> canonical_dir(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::unexpected(error);
    return canonical;
}

std::uint64_t agents_max_of(const nlohmann::ordered_json& reply) {
    auto found = reply.find("agents_max");
    if (found == reply.end()) return 0;
    return std::min<std::uint64_t>(unsigned_of(*found).value_or(0), 128);
}

}  // namespace corvane::agents
