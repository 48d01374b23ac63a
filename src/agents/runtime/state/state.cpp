#include "agents/runtime/state/state.h"

#include <cstdlib>
#include <limits>

#include "headless/flags.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/spawn.h"

namespace corvane::agents {

namespace {
// Stateless, so sharing one between states and threads is safe.
rt::SystemClock system_clock_instance{};
rt::Clock& clock_of(const StateDeps& deps) { return deps.clock != nullptr ? *deps.clock : system_clock_instance; }

constexpr std::string_view saves_log = "corvane::agents";

void save_options(AgentsState& state) {
    const auto path = state.data_dir() / "agents" / "options.json";
    auto saved = state.options.with([&](const options::Options& learned) { return learned.save(path); });
    if (!saved) log::warn(saves_log, "agents: options save failed: {}", options::to_message(saved.error()));
}

void save_repos(AgentsState& state) {
    const auto path = state.data_dir() / "agents" / "repos.json";
    auto saved = state.repos.with([&](const repos::Repos& folders) { return folders.save(path); });
    if (!saved) log::warn(saves_log, "agents: repos save failed: {}", saved.error());
}

void save_profiles(AgentsState& state) {
    const auto path = state.data_dir() / "agents" / "profiles.json";
    auto saved = state.profiles.with([&](profiles::Profiles& registry) -> std::expected<void, std::string> {
        if (!registry.changed) return {};
        return registry.save_live(path);
    });
    if (!saved) log::warn(saves_log, "agents: profiles save failed: {}", saved.error());
}

}  // namespace

AgentsState::AgentsState(Stores stores, StateDeps deps)
    : lanes{deps.lane_ops != nullptr ? *deps.lane_ops : durable::system_ops()},
      gate{clock_of(deps)},
      refresh{std::move(stores.refresh)},
      repos{std::move(stores.repos)},
      profiles{std::move(stores.profiles)},
      options{std::move(stores.options)},
      catalogs{std::move(stores.catalogs)},
      ledger{std::move(stores.ledger)},
      lost_summaries{std::move(stores.lost_summaries)},
      outbox{std::move(stores.outbox)},
      options_saves{[this] { save_options(*this); }},
      repos_saves{[this] { save_repos(*this); }},
      profiles_saves{[this] { save_profiles(*this); }},
      data_dir_{std::move(stores.data_dir)},
      home_{std::move(stores.home)},
      release_app_{stores.release_app},
      deps_{std::move(deps)},
      clock_{&clock_of(deps_)},
      headless_{deps_.headless.value_or(headless::flags().headless)} {
    if (!refresh) refresh = std::make_unique<context_refresh::RefreshState>();
    if (!deps_.capture) deps_.capture = [] { return shellenv::capture(); };
}

void AgentsState::flush_saves() {
    options_saves.flush();
    repos_saves.flush();
    profiles_saves.flush();
}

boost::asio::awaitable<shellenv::ShellEnv> AgentsState::shellenv() {
    {
        std::lock_guard lock{shellenv_mutex_};
        if (shellenv_) co_return *shellenv_;
    }
    auto right = co_await shellenv_init_.lock();
    {
        std::lock_guard lock{shellenv_mutex_};
        if (shellenv_) co_return *shellenv_;
    }
    std::optional<shellenv::ShellEnv> captured;
    try {
        captured = co_await rt::blocking(*deps_.runtime, deps_.capture);
    } catch (...) {
        // A capture that died still answers: the fallback, once for the run.
        const char* user = std::getenv("USER");
        captured = shellenv::ShellEnv::degraded(home_.string(), user == nullptr ? "" : user, "/bin/zsh");
    }
    {
        std::lock_guard lock{shellenv_mutex_};
        shellenv_ = *captured;
    }
    co_return *captured;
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
