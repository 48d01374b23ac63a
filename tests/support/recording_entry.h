#pragma once

// Doubles of what the start entry asks its neighbours, recording each call
// into one shared log so a test can see the order of the checks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents/personal_jobs/records/store.h"
#include "agents/commands/launch/entry/entry_neighbours.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/commands/launch/spawn/start_services.h"

namespace corvane::support {

class CallLog {
public:
    void add(std::string line) {
        std::lock_guard lock{mutex_};
        lines_.push_back(std::move(line));
    }
    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock{mutex_};
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// Resource protection's park: a parked key refuses an automatic start; any
// other start clears it.
struct RecordingPark final : agents::resources::runner::StartPark {
    explicit RecordingPark(std::shared_ptr<CallLog> log_in) : log{std::move(log_in)} {}
    std::optional<std::string> may_start(std::string_view key, bool automatic) override {
        log->add(fmt::format("park {} {}", key, automatic ? "automatic" : "manual"));
        std::lock_guard lock{mutex};
        if (!automatic) {
            parked.erase(std::string{key});
            return std::nullopt;
        }
        if (parked.contains(std::string{key})) return std::string{"resource_limit"};
        return std::nullopt;
    }
    std::shared_ptr<CallLog> log;
    std::mutex mutex;
    std::set<std::string> parked;  // guarded by mutex
};

struct RecordingRefreshes final : agents::context_refresh::PendingRefreshes {
    explicit RecordingRefreshes(std::shared_ptr<CallLog> log_in) : log{std::move(log_in)} {}
    std::set<std::uint64_t> pending_agents() override {
        log->add("refreshes");
        return pending;
    }
    std::shared_ptr<CallLog> log;
    std::set<std::uint64_t> pending;  // set before the start
};

struct LoggedGate final : agents::supervisor::StartGate {
    explicit LoggedGate(std::shared_ptr<CallLog> log_in) : log{std::move(log_in)} {}
    std::expected<void, std::string> check_start(std::uint64_t agent, bool automatic) override {
        log->add(fmt::format("supervisor {} {}", agent, automatic ? "automatic" : "manual"));
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    void clear_refusal_detail(std::uint64_t agent) override { log->add(fmt::format("cleared {}", agent)); }
    std::shared_ptr<CallLog> log;
    std::optional<std::string> refusal;  // set before the start
};

// Writes `config` as the saved lane settings of `scope`: the receipts file
// the program reads, with no receipts.
inline void save_lane_config(const std::filesystem::path& data_dir, const agents::personal_jobs::Scope& scope,
                             agents::personal_jobs::Config config) {
    namespace lanes = agents::personal_jobs;
    const auto path = lanes::Store::path_of(data_dir, scope);
    std::filesystem::create_directories(path.parent_path());
    const lanes::Data data{.version = 1, .scope = scope, .config = std::move(config), .receipts = {}};
    std::ofstream{path, std::ios::binary | std::ios::trunc} << lanes::compact(lanes::to_json(data)).value();
}

}  // namespace corvane::support
