#pragma once

// The setup report built from copies of what it reports, with no lock held
// and nothing read from disk: what `current` hands over and what the tests
// and the benchmark hand in. Only those include this header, since its
// facts are JSON values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "headless/setup.h"

namespace corvane::headless::setup {

// One entry of the recorded-folders map: its key, its first folder and
// whether that folder is a directory now.
struct Folder {
    std::string key{};
    std::filesystem::path path{};
    bool exists = false;
};

// The remote sign-in state of one engine account, or none.
using LoginOf = std::function<std::optional<nlohmann::ordered_json>(std::string_view engine, std::string_view profile,
                                                                    bool signed_in)>;

struct Facts {
    std::string app_version{};
    // While an update is on offer: its version (itself possibly none).
    std::optional<std::optional<std::string>> update{};
    // The sign-in every origin and owner is compared with.
    std::string origin{};
    std::uint64_t owner = 0;
    // The engine readiness rows in their JSON form, in stored order.
    std::vector<nlohmann::ordered_json> engine_rows{};
    LoginOf login{};  // empty: no account has a remote sign-in
    nlohmann::ordered_json engine_step_models = nlohmann::ordered_json::object();
    // Only the bindings and the workspace account lists are read.
    agents::profiles::Profiles accounts{};
    std::map<Agent, std::string> preferences{};
    std::vector<Folder> folders{};  // in map order
    nlohmann::ordered_json github{};
    std::vector<nlohmann::ordered_json> repositories{};
    std::vector<std::uint64_t> managed_groups{};
    bool headless = false;
    bool root = false;  // the program runs as root
    // Why the installed top-bar extension does not load here, if it does not.
    std::optional<std::string> indicator{};
    nlohmann::ordered_json google_accounts = nlohmann::ordered_json::array();
};

[[nodiscard]] nlohmann::ordered_json build(const Facts& facts);

}  // namespace corvane::headless::setup
