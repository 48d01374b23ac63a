#pragma once

// The scrubber's process-wide stores that the released values share with
// it: the values per session and the streams held back, each behind its own
// lock. Only the scrubber and the released values use them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvane::agents::local_secrets::released {

struct Store {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>, std::less<>> by_session;  // guarded by mutex; longest first
    // Sessions whose output is still being handed on, with their count of
    // holds, and those of them whose grant ended meanwhile.
    std::map<std::string, std::size_t, std::less<>> holds;  // guarded by mutex
    std::set<std::string, std::less<>> ended;               // guarded by mutex
    // Raised on every change of the known values, here or among the hidden ones.
    std::atomic<std::uint64_t> generation{0};
};
struct Stream {
    std::string held;  // withheld end of the last chunk
    std::string tail;  // the last at most 13 bytes passed on
};
struct Held {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Stream> streams;  // guarded by mutex
};

// Process-wide by design: the token store, the adapters' error tails and
// the sessions all scrub with the same values, and some of them have no
// application at hand.
[[nodiscard]] Store& store();
[[nodiscard]] Held& held();

// Sorts by byte length, longest first; equal lengths keep their order.
void longest_first(std::vector<std::string>& list);
// Wipes every value, then empties the list.
void wipe_all(std::vector<std::string>& list);

}  // namespace corvane::agents::local_secrets::released
