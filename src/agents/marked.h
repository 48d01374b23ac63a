#pragma once

// Work tags and the launch clean-up, as the agent side's start-up uses them.
// TODO(restart recovery): the process table, the keep decision and the
// catch-up's stops replace this stand-in, which knows no work and stops
// nothing.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane::agents::marked {

struct Keep {
    bool all = true;
};
struct Known {
    std::vector<std::string> works;
};

// Which known works keep their processes: all of them while the saved
// recovery evidence is incomplete, which is all this stand-in can tell.
template <typename Index, typename Store, typename Outbox>
[[nodiscard]] Keep cleanup_keep(const Index& index, bool index_loaded, bool classified, const Store& store,
                                const Outbox& outbox) {
    static_cast<void>(index);
    static_cast<void>(index_loaded);
    static_cast<void>(classified);
    static_cast<void>(store);
    static_cast<void>(outbox);
    return Keep{.all = true};
}

template <typename Index, typename Repos>
[[nodiscard]] Known known(const Index& index, const Repos& repos, const Keep& keep, std::uint64_t now) {
    static_cast<void>(index);
    static_cast<void>(repos);
    static_cast<void>(keep);
    static_cast<void>(now);
    return {};
}

// Stops the processes of ended works and answers the leftover servers,
// which it leaves running.
[[nodiscard]] inline std::vector<std::string> catch_up(const Known& known) {
    static_cast<void>(known);
    return {};
}

// The process-wide launch clean-up record: launches wait until every hold
// is released.
class LaunchCleanup {
public:
    class Hold {
    public:
        explicit Hold(LaunchCleanup& owner) : owner_{&owner} {}
        Hold(Hold&& other) noexcept : owner_{std::exchange(other.owner_, nullptr)} {}
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (owner_ != nullptr) owner_->release();
        }

    private:
        LaunchCleanup* owner_;
    };

    [[nodiscard]] Hold hold() {
        std::lock_guard lock{mutex_};
        ++holds_;
        return Hold{*this};
    }
    template <typename F>
    auto locked(F&& action) {
        std::lock_guard lock{run_mutex_};
        return action();
    }
    void wait() {
        std::unique_lock lock{mutex_};
        released_.wait(lock, [this] { return holds_ == 0; });
    }
    [[nodiscard]] std::uint64_t holds() const {
        std::lock_guard lock{mutex_};
        return holds_;
    }

private:
    void release() {
        {
            std::lock_guard lock{mutex_};
            --holds_;
        }
        released_.notify_all();
    }
    mutable std::mutex mutex_;
    std::mutex run_mutex_;
    std::condition_variable released_;
    std::uint64_t holds_ = 0;  // guarded by mutex_
};

[[nodiscard]] inline LaunchCleanup& launch_cleanup() {
    static LaunchCleanup record;
    return record;
}

// Stop paths: the live works, taken before a quit closes the sessions, and
// the stop of their tagged processes, answering how many were stopped. The
// stand-in knows no work.
struct Works {
    std::vector<std::string> works;
    [[nodiscard]] static Works all() { return {}; }
};
[[nodiscard]] inline std::uint64_t stop_works_counted(const Works& works, const std::vector<int>& spare,
                                                      bool keep_servers) {
    static_cast<void>(works);
    static_cast<void>(spare);
    static_cast<void>(keep_servers);
    return 0;
}

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::marked
