#pragma once

// The waits that tasks have parked in the async primitives, as the end of a
// runtime sees them. A parked wait's handler owns the task, and the task
// owns the primitive it waits on: left alone, a task still parked when its
// runtime ends keeps itself alive for ever, its destructors never run. The
// execution context's end drops every such wait, so the task is destroyed
// as one waiting on a timer or socket is. Not for direct use outside src/rt/.

#include <cstdint>
#include <memory>

namespace boost::asio {
class execution_context;
}

namespace corvane::rt::detail {

class Parked {
public:
    virtual ~Parked() = default;
    // Takes the wait off its primitive's list, if it is still there, and
    // destroys its handler outside the primitive's lock. A wait already woken
    // is left alone: its executor holds the resumption.
    virtual void drop() = 0;
};

struct ParkedRegistry;

// The mark a wait leaves with its task's execution context while it is
// parked; it goes when the wait ends, however it ends.
class ParkedMark {
public:
    ParkedMark() = default;
    ~ParkedMark();
    ParkedMark(const ParkedMark&) = delete;
    ParkedMark& operator=(const ParkedMark&) = delete;

    // `keep` owns the primitive the wait is parked in.
    void set(boost::asio::execution_context& context, std::shared_ptr<Parked> wait, std::shared_ptr<void> keep);

private:
    std::shared_ptr<ParkedRegistry> registry_;
    std::uint64_t id_ = 0;
};

}  // namespace corvane::rt::detail
