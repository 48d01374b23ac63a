#pragma once

// The outside hosts the link readers know; included by this folder's .cpp
// files only.

#include <array>
#include <optional>
#include <string_view>

namespace corvane::agents::watch::hosts {

inline constexpr std::string_view docs = "docs.google.com";
inline constexpr std::string_view drive = "drive.google.com";

struct Service {
    std::string_view host;
    std::string_view word;
};

inline constexpr std::array<Service, 4> meeting_services{{
    {"meet.google.com", "meet"},
    {"zoom.us", "zoom"},
    {"teams.microsoft.com", "teams"},
    {"teams.live.com", "teams"},
}};

// The service word of a lower-case host that is a meeting host or one of
// its subdomains.
[[nodiscard]] inline std::optional<std::string_view> meeting_service(std::string_view host) {
    for (const auto& service : meeting_services) {
        if (host == service.host) return service.word;
        if (host.size() > service.host.size() && host.ends_with(service.host) &&
            host[host.size() - service.host.size() - 1] == '.')
            return service.word;
    }
    return std::nullopt;
}

}  // namespace corvane::agents::watch::hosts
