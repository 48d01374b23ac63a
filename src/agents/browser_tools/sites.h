#pragma once

// Places ("host:port"), the words addresses are shown in, the allowed-sites
// table and its file, and the pure site decision.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/url/url_view.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/browser_tools/env.h"

namespace corvane::agents::browser_tools {

inline constexpr std::string_view which_site = "which site?";
inline constexpr std::string_view unknown_sites_op = "unknown sites operation";

// The allowed places of each workspace, by workspace key in byte order.
struct SitesFile {
    std::uint32_t v = 2;
    std::map<std::string, std::vector<std::string>> sites;

    // Anything but a valid version-2 table reads as the empty table.
    [[nodiscard]] static SitesFile read(std::string_view bytes);
    [[nodiscard]] std::string bytes() const;
    friend bool operator==(const SitesFile&, const SitesFile&) = default;
};

[[nodiscard]] std::string sites_key(std::string_view origin, std::uint64_t gid);

[[nodiscard]] std::optional<std::string> host_port(boost::urls::url_view url);
[[nodiscard]] std::string host_words(boost::urls::url_view url);
[[nodiscard]] std::string place_words(boost::urls::url_view url);
[[nodiscard]] bool local_host(boost::urls::url_view url);

struct Allow {
    struct Yes {
        friend bool operator==(const Yes&, const Yes&) = default;
    };
    struct Ask {
        std::string place;
        friend bool operator==(const Ask&, const Ask&) = default;
    };
    struct No {
        std::string place;
        friend bool operator==(const No&, const No&) = default;
    };
    std::variant<Yes, Ask, No> outcome;
    // The place to ask the person about, when the decision is to ask; every
    // alternative answers it, so a new one is decided here first.
    [[nodiscard]] const Ask* ask() const;
    friend bool operator==(const Allow&, const Allow&) = default;
};

using Places = std::unordered_set<std::string>;

[[nodiscard]] Allow allows(const std::vector<MockupSite>& mockups, const Places& allowed_once,
                           const std::vector<std::string>& always, const Places& denied, boost::urls::url_view url);

// A block notice new since `before`, as {"host"} or {"host","url"} when the
// notice names one of `own` in full; null when there is none.
[[nodiscard]] nlohmann::ordered_json blocked_of(const std::optional<browser_view::Status>& before,
                                                const std::optional<browser_view::Status>& after,
                                                const std::vector<std::string>& own);

}  // namespace corvane::agents::browser_tools
