#pragma once

// The held private-lane reservation: dropping it releases the lane. The lane
// state that hands it out has not landed; whoever reserves a lane passes the
// release here.
// TODO(private lanes): move into the lanes' module with `State::reserve`.

#include <functional>
#include <utility>

namespace corvane::agents::personal_jobs {

class LaunchPermit {
public:
    explicit LaunchPermit(std::function<void()> release) : release_{std::move(release)} {}
    LaunchPermit(LaunchPermit&& other) noexcept : release_{std::exchange(other.release_, {})} {}
    LaunchPermit& operator=(LaunchPermit&& other) noexcept {
        if (this != &other) {
            drop();
            release_ = std::exchange(other.release_, {});
        }
        return *this;
    }
    LaunchPermit(const LaunchPermit&) = delete;
    LaunchPermit& operator=(const LaunchPermit&) = delete;
    ~LaunchPermit() { drop(); }

private:
    void drop() noexcept {
        if (auto release = std::exchange(release_, {})) release();
    }
    std::function<void()> release_;
};

inline constexpr bool lane_permit_is_stand_in = true;

}  // namespace corvane::agents::personal_jobs
