#pragma once

// The engine accounts registry "agents/profiles.json", as far as the agent
// side's start-up and the engine catalogue read it.
// TODO(accounts registry): bindings, labels, commits of changes and the
// shared-default conversion replace this stand-in, which reads the isolated
// accounts and converts nothing.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

namespace corvane::agents::profiles {

struct Profile {
    std::string id;
    std::string label;
    std::filesystem::path config_dir;
    bool adopted = false;
    friend bool operator==(const Profile&, const Profile&) = default;
};

// The engine row's `shared_default`.
struct AccountLabel {
    std::string id;
    std::string label;
    friend bool operator==(const AccountLabel&, const AccountLabel&) = default;
};

struct FallbackAccount {
    std::string engine;   // wire name
    std::string profile;  // account id
};

// An agent's account binding: its main account and its backups.
struct AgentBinding {
    std::string engine;
    std::string profile;
    std::vector<FallbackAccount> fallbacks;
};

struct Profiles {
    std::uint64_t version = 1;
    std::map<std::string, std::vector<Profile>> by_engine;  // engine wire name
    std::set<std::string> default_conversions;

    // Empty (version 1) when the file is missing or unreadable.
    [[nodiscard]] static Profiles load(const std::filesystem::path& path);

    // Runs `change` on a copy, saves the copy when it succeeded, and keeps
    // it only when the save did too.
    template <typename F>
    auto commit(const std::filesystem::path& path, F&& change) -> decltype(change(*this)) {
        Profiles copy = *this;
        auto result = change(copy);
        if (!result) return result;
        if (auto saved = copy.save(path); !saved) return std::unexpected(saved.error());
        *this = std::move(copy);
        return result;
    }
    [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path) const;
    // Converts the shared default accounts into isolated ones: whether it
    // changed anything.
    [[nodiscard]] std::expected<bool, std::string> retire_defaults(const std::filesystem::path& data_dir) {
        static_cast<void>(data_dir);
        return false;
    }
    [[nodiscard]] const Profile* find(std::string_view engine, std::string_view id) const;
};

// Creates the folder with its parents and restricts it to the owner.
[[nodiscard]] std::expected<void, std::string> ensure_dir(const std::filesystem::path& path);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::profiles
