#include "rt/parked.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace corvane::rt::detail {

namespace asio = boost::asio;

struct ParkedRegistry {
    struct Entry {
        std::shared_ptr<Parked> wait;
        std::shared_ptr<void> keep;
    };

    // Takes every mark out and takes no more, so dropping (which destroys
    // tasks, whose marks then go) runs without the lock.
    std::vector<Entry> close() {
        std::vector<Entry> taken;
        std::lock_guard lock{mutex};
        closed = true;
        taken.reserve(waits.size());
        for (auto& [id, entry] : waits) taken.push_back(std::move(entry));
        waits.clear();
        return taken;
    }

    std::mutex mutex;
    bool closed = false;                               // guarded by mutex
    std::uint64_t next_id = 0;                         // guarded by mutex
    std::unordered_map<std::uint64_t, Entry> waits;    // guarded by mutex
};

namespace {

// Kept by the execution context and shut down with it. A dropped task posts
// its unwinding to its executor: a strand or scheduler shut down already
// destroys it on the spot, one still running queues it for its own shutdown.
class ParkedService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ParkedService(asio::execution_context& context)
        : service{context}, registry{std::make_shared<ParkedRegistry>()} {}

    void shutdown() override {
        for (auto& entry : registry->close()) entry.wait->drop();
    }

    const std::shared_ptr<ParkedRegistry> registry;
};

asio::execution_context::id ParkedService::id;

}  // namespace

ParkedMark::~ParkedMark() {
    if (!registry_) return;
    std::lock_guard lock{registry_->mutex};
    if (!registry_->closed) registry_->waits.erase(id_);
}

void ParkedMark::set(asio::execution_context& context, std::shared_ptr<Parked> wait, std::shared_ptr<void> keep) {
    registry_ = asio::use_service<ParkedService>(context).registry;
    std::lock_guard lock{registry_->mutex};
    id_ = ++registry_->next_id;
    if (!registry_->closed) registry_->waits.emplace(id_, ParkedRegistry::Entry{std::move(wait), std::move(keep)});
}

}  // namespace corvane::rt::detail
