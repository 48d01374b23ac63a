#pragma once

// The capacity cache "agents/capacity.json".
// TODO(account limits): the ledger, its entries and the check queue replace
// this stand-in, which starts empty and keeps only what its callers read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::capacity {

// One account's last capacity answer, the account row's `capacity`.
struct Snapshot {
    std::uint64_t revision = 0;
    std::optional<std::int64_t> checked_at{};
    std::optional<std::int64_t> last_attempt_at{};
    std::string state = "not_reported";
    std::optional<std::string> error{};
    bool saved = false;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const Snapshot& snapshot);

struct Ledger {
    std::uint64_t revision = 0;
    std::map<std::string, Snapshot> entries{};  // "{engine wire name}/{account id}"

    [[nodiscard]] static Ledger load(const std::filesystem::path& path, std::uint64_t now) {
        static_cast<void>(path);
        static_cast<void>(now);
        return {};
    }

    // The entry's snapshot; "not_reported" at the current revision without
    // one.
    [[nodiscard]] Snapshot snapshot(const std::string& key) const {
        if (auto it = entries.find(key); it != entries.end()) return it->second;
        return Snapshot{.revision = revision};
    }
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::capacity
