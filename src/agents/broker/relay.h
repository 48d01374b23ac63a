#pragma once

// Relaying one engine line to the platform's MCP server under the session's
// grant, and renewing a grant the platform no longer accepts. Keeps no state
// between lines: every line is posted with the registry's current grant.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/broker/registry/registry.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::broker {

struct RelayError {
    struct Expired {
        friend bool operator==(const Expired&, const Expired&) = default;
    };
    struct Unreachable {
        std::string text;  // "request failed: {}" or "HTTP {}"
        friend bool operator==(const Unreachable&, const Unreachable&) = default;
    };
    std::variant<Expired, Unreachable> kind;

    [[nodiscard]] std::string detail() const;
    // The error line for `line`'s id; none for a notification or a line
    // that is not JSON.
    [[nodiscard]] std::vector<std::string> as_rpc(std::string_view line) const;
    friend bool operator==(const RelayError&, const RelayError&) = default;
};

// The "data:" lines of an event stream, trimmed, empty ones left out.
[[nodiscard]] std::vector<std::string> extract_sse(std::string_view body);

inline constexpr std::chrono::seconds relay_timeout{120};

// One POST of `line` (secrets scrubbed) to the grant's server; its reply
// lines (none for an empty body) or the failure.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, RelayError>> post_line(
    framework::App& app, Grant grant, std::string line);

struct RemintOutcome {
    struct Fresh {
        Grant grant;  // now in the registry under the same handle
    };
    struct Superseded {};  // not the grant to blame any more
    struct Failed {};      // no fresh grant, the old one still current
    std::variant<Fresh, Superseded, Failed> kind;
};

// A fresh grant for one the platform answered 401 to, committed in place
// only while the sign-in and the registry entry are unchanged.
[[nodiscard]] boost::asio::awaitable<RemintOutcome> remint(framework::App& app, Grant grant);

}  // namespace corvane::agents::broker
