#include "agents/engine_step/step_tools.h"

namespace corvane::agents::engine_step {

void StepTools::open(const std::string& key, std::vector<Tool> tools, MsgSender sender) {
    Entry entry{std::make_shared<const std::vector<Tool>>(std::move(tools)), std::move(sender)};
    std::optional<Entry> dropped;
    std::lock_guard lock{mutex_};
    if (auto found = entries_.find(key); found != entries_.end()) {
        // The earlier sender is dropped after the lock: its last clone closes a channel.
        dropped.emplace(std::move(found->second));
        found->second = std::move(entry);
        return;
    }
    entries_.emplace(key, std::move(entry));
}

std::optional<StepTools::Entry> StepTools::get(const std::string& key) const {
    std::lock_guard lock{mutex_};
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

void StepTools::close(const std::string& key) {
    std::optional<Entry> dropped;
    std::lock_guard lock{mutex_};
    if (auto found = entries_.find(key); found != entries_.end()) {
        dropped.emplace(std::move(found->second));
        entries_.erase(found);
    }
}

}  // namespace corvane::agents::engine_step
