/*
 * Gives fixed vetting answers and remembers, for the whole process, which engines were last
 * reported as held back.
 */
#include "agents/engines/vetting.h"

#include <mutex>
#include <set>

#include "log/log.h"

namespace corvane::agents::engines {

namespace {

struct HeldBack {
    std::mutex mutex;
    std::set<EngineId> engines;  // guarded by mutex
};

// A function-local static is built on first use, once even when threads race to it.
HeldBack& held_back_set() {
    static HeldBack set;
    return set;
}

}  // namespace

std::vector<std::filesystem::path> waiting_for_prompt(const EngineSpec& engine, const std::filesystem::path& cli) {
    static_cast<void>(engine);
    static_cast<void>(cli);
    return {};
}

std::optional<std::string> blocked_sentence(const EngineSpec& engine, const std::filesystem::path& cli,
                                            std::size_t waiting) {
    static_cast<void>(engine);
    static_cast<void>(cli);
    static_cast<void>(waiting);
    return std::nullopt;
}

void note_blocked(const EngineSpec& engine, bool held_back) {
    auto& set = held_back_set();
    bool changed = false;
    {
        std::lock_guard lock{set.mutex};
        // insert reports true only for a new member and erase returns how many it removed, so a
        // repeated report gives changed as false and logs nothing.
        changed = held_back ? set.engines.insert(engine.id).second : set.engines.erase(engine.id) > 0;
    }
    // The lock is already released here, so logging does not hold up other callers.
    if (!changed) return;
    if (held_back)
        log::info("corvane::agents::engines", "agents: {} is held back by a security prompt", engine.label);
    else
        log::info("corvane::agents::engines", "agents: {} is no longer held back", engine.label);
}

}  // namespace corvane::agents::engines
