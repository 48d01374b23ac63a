#include "agents/quarantine.h"

#include <algorithm>
#include <map>
#include <set>

namespace corvane::agents::quarantine {

std::vector<pid_t> descendants_of(pid_t root, const std::vector<std::pair<pid_t, pid_t>>& pairs) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, ppid] : pairs) children.emplace(ppid, pid);
    std::set<pid_t> found;
    std::vector<pid_t> stack{root};
    while (!stack.empty()) {
        const auto parent = stack.back();
        stack.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (it->second != root && found.insert(it->second).second) stack.push_back(it->second);
        }
    }
    return {found.begin(), found.end()};
}

}  // namespace corvane::agents::quarantine
