#include "headless/clone/flight/flight.h"

#include <utility>

namespace corvane::headless::clone {

namespace {

void stop(InFlight& record) {
    if (auto tree = std::exchange(record.tree, std::nullopt)) static_cast<void>(tree->terminate());
}

}  // namespace

Flights& in_flight() {
    // Never destroyed: a copy task may still reach it while the process ends.
    static Flights* const table = new Flights;
    return *table;
}

bool set_percent(std::string_view key, std::uint64_t order, std::uint8_t percent) {
    return in_flight().with([&](FlightMap& map) {
        const auto found = map.find(key);
        if (found == map.end() || found->second.order != order) return false;
        found->second.percent = percent;
        return true;
    });
}

std::size_t keep_only(const std::optional<Owner>& current) {
    return in_flight().with([&](FlightMap& map) {
        std::size_t stopped = 0;
        for (auto it = map.begin(); it != map.end();) {
            auto& record = it->second;
            if (current && record.api_base == current->api_base && record.user_id == current->user_id) {
                record.auth_generation = current->generation;
                ++it;
                continue;
            }
            stop(record);
            it = map.erase(it);
            ++stopped;
        }
        return stopped;
    });
}

void cancel() {
    in_flight().with([](FlightMap& map) {
        for (auto& [key, record] : map) stop(record);
        map.clear();
    });
}

}  // namespace corvane::headless::clone
