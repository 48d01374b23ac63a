// The pages' picture of a workspace's browser use.
#include "agents/browser_tools/state.h"

namespace corvane::agents::browser_tools {

namespace {

// With 120 recorded steps the first 70 are skipped and the last 50 are sent, oldest first.
constexpr std::size_t shown_steps = 50;

}  // namespace

nlohmann::ordered_json BrowserToolsState::state_for(ViewHost& views, std::uint64_t gid) {
    nlohmann::ordered_json state;
    // Copied out under the lock so that views.status can be asked after sessions_mutex is
    // released.
    std::optional<std::string> label;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        const std::pair<const std::string, Driving>* chosen = nullptr;
        // Pairs compare left to right and false sorts before true, so a session with a view beats
        // one without, and among equals an open ask wins. On a tie the earlier entry in the map
        // stays chosen.
        auto rank = [](const Driving& record) { return std::pair{!record.view_label, record.asks.empty()}; };
        for (const auto& entry : inner_->sessions) {
            const auto& record = entry.second;
            if (record.gid != gid) continue;
            // A session with neither a view nor an ask still counts once it is stopped, so the
            // pages can show the stop.
            if (!record.view_label && record.asks.empty() && record.consent.state != Consent::State::stopped)
                continue;
            if (chosen == nullptr || rank(record) < rank(chosen->second)) chosen = &entry;
        }
        if (chosen == nullptr) return nullptr;
        const auto& [sid, record] = *chosen;
        state["sid"] = sid;
        state["gid"] = record.gid;
        state["agent"] = record.agent;
        state["workspace"] = record.workspace;
        state["consent"] = record.consent.wire();
        state["paused"] = record.paused;
        // Holds the key's place between paused and ask, since ordered_json keeps insertion order;
        // the real view overwrites it below.
        state["view"] = nullptr;
        state["ask"] = record.asks.empty() ? nlohmann::ordered_json(nullptr) : record.ask_json(record.asks.front());
        auto steps = nlohmann::ordered_json::array();
        const auto skip = record.steps.size() > shown_steps ? record.steps.size() - shown_steps : 0;
        for (auto step = record.steps.begin() + static_cast<std::ptrdiff_t>(skip); step != record.steps.end(); ++step)
            steps.push_back(step->json());
        state["steps"] = std::move(steps);
        // Taken from the step counter, so the shown_steps cut does not lower it.
        state["total_steps"] = record.next_step - 1;
        label = record.view_label;
    }
    if (label) {
        const auto status = views.status(*label);
        nlohmann::ordered_json view;
        view["label"] = *label;
        view["url"] = status && status->url ? nlohmann::ordered_json(*status->url) : nlohmann::ordered_json(nullptr);
        view["title"] =
            status && status->title ? nlohmann::ordered_json(*status->title) : nlohmann::ordered_json(nullptr);
        state["view"] = std::move(view);
    }
    return state;
}

}  // namespace corvane::agents::browser_tools
