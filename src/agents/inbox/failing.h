#pragma once

// The labels of desktop calls whose last outcome was a failure, so that a
// run of failures logs once and its end once more. Memory only.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace corvane::agents::inbox {

class FailingSet {
public:
    // Answers whether the label was not failing before.
    bool fail(std::string_view label) {
        std::lock_guard lock{mutex_};
        return labels_.emplace(label).second;
    }
    // Answers whether the label was failing before.
    bool recover(std::string_view label) {
        std::lock_guard lock{mutex_};
        const auto found = labels_.find(label);
        if (found == labels_.end()) return false;
        labels_.erase(found);
        return true;
    }

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> labels_;  // guarded by mutex_
};

}  // namespace corvane::agents::inbox
