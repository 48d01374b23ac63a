#pragma once

// The capacity cache "agents/capacity.json".
// TODO(account limits): the ledger, its entries and the check queue replace
// this stand-in, which starts empty.

#include <cstdint>
#include <filesystem>

namespace corvane::agents::capacity {

struct Ledger {
    std::uint64_t revision = 0;

    [[nodiscard]] static Ledger load(const std::filesystem::path& path, std::uint64_t now) {
        static_cast<void>(path);
        static_cast<void>(now);
        return {};
    }
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::capacity
