#pragma once

// Which versions of an engine's CLI and Connector are installed, and
// whether the npm registry knows a newer one. Reads the readiness row and
// asks the registry; changes nothing on the computer.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"
#include "updater/semver.h"

namespace corvane::framework {
class App;
}
namespace corvane::net {
class HttpClient;
}

namespace corvane::agents::versions {

inline constexpr std::string_view default_registry = "https://registry.npmjs.org";
inline constexpr std::size_t max_body = 262'144;

// The registry the checks ask: set up once with the program's settings.
struct Registry {
    std::string origin{default_registry};
};

struct VersionPart {
    std::string label;  // "CLI" or "Connector"
    std::optional<std::string> installed{};
    std::optional<std::string> latest{};
    bool update_available = false;
    std::optional<std::string> error{};
    bool built_in = false;
    friend bool operator==(const VersionPart&, const VersionPart&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const VersionPart& part);

struct EngineVersions {
    engines::EngineId engine = engines::EngineId::claude;
    std::vector<VersionPart> versions;
};
[[nodiscard]] nlohmann::ordered_json to_json(const EngineVersions& versions);

// A registry answer: the version text, or the sentence why there is none.
using Fetched = std::expected<std::string, std::string>;
using Fetch = std::function<boost::asio::awaitable<Fetched>(std::string package)>;

// Fails only when the engine has no row yet or no client can be made.
[[nodiscard]] boost::asio::awaitable<std::expected<EngineVersions, std::string>> check(framework::App& app,
                                                                                      engines::EngineId engine);
// GET {origin}/{package with "/" as "%2F"}/latest.
[[nodiscard]] boost::asio::awaitable<Fetched> latest(const net::HttpClient& client, std::string origin,
                                                     std::string package);
// The answer body's `version`, or the sentence for a body without one.
[[nodiscard]] Fetched version_of(std::string_view body);
// CLI first, then the Connector where the engine has one; one fetch at a time.
[[nodiscard]] boost::asio::awaitable<std::vector<VersionPart>> parts(engines::EngineReadiness row, Fetch fetch);
[[nodiscard]] VersionPart compare(std::string label, std::optional<std::string> installed, const Fetched& fetched);
[[nodiscard]] VersionPart pinned(std::string label, std::optional<std::string> installed, std::string pin);
[[nodiscard]] VersionPart built_in(std::string label, std::optional<std::string> version);
// The first white-space-separated word that reads as a version once its
// leading "v"s are dropped.
[[nodiscard]] std::optional<updater::SemVer> parsed(std::string_view text);
[[nodiscard]] std::string check_words(const std::vector<VersionPart>& parts);

}  // namespace corvane::agents::versions
