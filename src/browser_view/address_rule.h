#pragma once

// Where a browser view may go: outside http(s) pages only. Never the
// maker's own web domains, the framework's local host names, or the origins
// the program itself loads its pages from and calls its server on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

namespace corvane::browser_view {

// Both domains and every subdomain of them are the maker's own pages.
inline constexpr std::string_view maker_domains[] = {"corvane.app", "corvane.com"};

inline constexpr std::size_t max_address_length = 2048;

// The host a browser's URL parser makes of a special address's host text:
// percent-decoded, UTS #46 mapped and in ASCII, IPv4 number forms as four
// decimals, IPv6 in its compressed form. Nothing when a browser refuses it.
[[nodiscard]] std::optional<std::string> browser_host(std::string_view host);

// The program's own origins, serialised with their hosts as browser_host
// gives them and without trailing dots ("https://api.example.com:8443"),
// without repeats, at most two. Built once, never changed.
class HostFacts {
public:
    HostFacts() = default;
    // The API base and, when the main window shows an outside document, its
    // address. Neither can fail: an unparsable or opaque one is left out.
    [[nodiscard]] static HostFacts make(std::string_view api_base, std::optional<std::string_view> document_url);

    [[nodiscard]] const std::vector<std::string>& origins() const { return origins_; }

private:
    std::vector<std::string> origins_;
};

// Refusal texts are returned as they are; callers pass them on unchanged.
[[nodiscard]] std::expected<void, std::string> check_typed(const boost::urls::url& url, const HostFacts& own);

// Typed text: trimmed, at most 2,048 characters, an absolute address, then
// check_typed. Answers the address in its normalised form.
[[nodiscard]] std::expected<boost::urls::url, std::string> typed_rule(std::string_view text, const HostFacts& own);

}  // namespace corvane::browser_view
