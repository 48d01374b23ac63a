#pragma once

// Web origins with the browsers' rules: lower-cased scheme and host, the
// scheme's default port left out, opaque origins for file: and data: (and
// anything unparsable), trailing-dot hosts kept distinct.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

class Origin {
public:
    // The opaque origin; serializes as "null" and equals no origin, itself included.
    Origin() = default;
    static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

    [[nodiscard]] bool is_opaque() const { return opaque_; }
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] const std::string& host() const { return host_; }
    // Empty when the scheme's default port is used.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }

    // "https://example.com", "http://127.0.0.1:8080", "null" when opaque.
    [[nodiscard]] std::string serialize() const;

    // Same-origin: both tuple origins with equal scheme, host and port.
    friend bool operator==(const Origin& a, const Origin& b);

private:
    bool opaque_ = true;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
};

// The origin of an absolute address. Never fails: an unparsable address,
// a relative one, or a scheme without a host gives the opaque origin.
[[nodiscard]] Origin origin_of(std::string_view url);

// The origin of an http(s) address, or nothing when `url` is not an absolute
// http or https address with a host.
[[nodiscard]] std::optional<Origin> http_origin(std::string_view url);

}  // namespace corvane::web
