#pragma once

// Learned model options ("agents/options.json") and model catalogs.
// TODO(engine catalogue III): the learned options, their file and the model
// catalogs replace this stand-in, which starts empty and saves nothing.

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::agents::options {

struct Options {
    std::uint64_t version = 1;

    [[nodiscard]] static Options load(const std::filesystem::path& path) {
        static_cast<void>(path);
        return {};
    }
};

struct Catalogs {
    std::string owner_api;
    std::int64_t created_at = 0;
    std::uint64_t revision = 0;

    // Empty model catalogs owned by `api_base`.
    [[nodiscard]] static Catalogs make(std::string api_base, std::int64_t now) {
        return Catalogs{.owner_api = std::move(api_base), .created_at = now};
    }
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::options
