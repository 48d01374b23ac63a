/*
 * Reduces addresses to comparable "host:port" places and to words for display, converts the
 * allowed-sites table to and from its file's bytes, and decides whether an address may open. The
 * decision takes the place from host_port and looks it up in lists that the caller passes in, so
 * nothing here locks or remembers. Comparison and display part ways on purpose: a place spells out
 * its port even when it is the scheme's default, while the shown words leave a default port out.
 */
#include "agents/browser_tools/sites.h"

#include <algorithm>
#include <variant>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "text/case.h"
#include "text/overloaded.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "web/text.h"

namespace corvane::agents::browser_tools {

namespace {

constexpr std::size_t place_words_limit = 120;

std::optional<std::uint16_t> default_port(std::string scheme) {
    text::lower_in_place(scheme);
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one and the limit is on characters, not bytes.
std::size_t place_char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool same_notice(const browser_view::Notice& a, const browser_view::Notice& b) {
    return a.kind == b.kind && a.url == b.url && a.words == b.words;
}

}  // namespace

SitesFile SitesFile::read(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return {};
    const auto& root = *parsed;
    const auto v = root.find("v");
    const auto sites = root.find("sites");
    if (v == root.end() || sites == root.end()) return {};
    // The type test comes before the read, so a version stored as a string or a float is turned
    // away without a conversion.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() != 2 || !sites->is_object()) return {};
    SitesFile file;
    for (const auto& [key, list] : sites->items()) {
        if (!list.is_array()) return {};
        std::vector<std::string> places;
        for (const auto& place : list) {
            // One bad place discards the whole table, not only its own row.
            if (!place.is_string()) return {};
            places.push_back(place.get<std::string>());
        }
        file.sites.emplace(key, std::move(places));
    }
    return file;
}

std::string SitesFile::bytes() const {
    nlohmann::ordered_json root;
    // Written as the literal that `read` demands, not taken from the `v` field.
    root["v"] = 2;
    auto table = nlohmann::ordered_json::object();
    // The keys are unique and already in order: appended without the
    // ordered map's look-up, which would make a large table quadratic.
    auto& members = table.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(sites.size());
    for (const auto& [key, places] : sites) members.emplace_back(key, places);
    root["sites"] = std::move(table);
    return root.dump(2);
}

std::string sites_key(std::string_view origin, std::uint64_t gid) {
    std::string_view trimmed = text::trim(origin, text::separator_space);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string key{trimmed};
    text::lower_in_place(key);
    return key + "#" + std::to_string(gid);
}

std::optional<std::string> host_port(boost::urls::url_view url) {
    if (!url.has_authority()) return std::nullopt;
    std::string host{url.encoded_host()};
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return std::nullopt;
    text::lower_in_place(host);
    const auto fallback = default_port(std::string{url.scheme()});
    if (url.has_port() && !url.port().empty()) {
        if (!fallback || url.port_number() != *fallback) return host + ":" + std::to_string(url.port_number());
    }
    // With neither a written port nor a known default there is no number to form a place from.
    if (!fallback) return std::nullopt;
    return host + ":" + std::to_string(*fallback);
}

// Keeps the host as written, without the lower-casing and dot removal of host_port, so the result
// is for reading and must not be looked up in the place lists.
std::string host_words(boost::urls::url_view url) {
    std::string words = url.has_authority() ? std::string{url.encoded_host()} : std::string{};
    if (url.has_port() && !url.port().empty()) {
        const auto fallback = default_port(std::string{url.scheme()});
        if (!fallback || url.port_number() != *fallback) words += ":" + std::string{url.port()};
    }
    return words;
}

std::string place_words(boost::urls::url_view url) {
    std::string words = host_words(url);
    const std::string_view path = url.encoded_path();
    if (path != "/") words += path;
    // The cut keeps 119 characters and adds the ellipsis, which makes exactly 120. Host and path
    // are counted together; the query and fragment are not part of the words.
    if (place_char_count(words) > place_words_limit) words = text::first_chars(words, place_words_limit - 1) + "\u2026";
    return words;
}

bool local_host(boost::urls::url_view url) {
    if (!url.has_authority()) return false;
    const std::string_view host = url.encoded_host();
    return host == "localhost" || host == "127.0.0.1";
}

const Allow::Ask* Allow::ask() const {
    return std::visit(text::overloaded{
                          [](const Yes&) -> const Ask* { return nullptr; },
                          [](const Ask& asking) -> const Ask* { return &asking; },
                          [](const No&) -> const Ask* { return nullptr; },
                      },
                      outcome);
}

Allow allows(const std::vector<MockupSite>& mockups, const Places& allowed_once, const std::vector<std::string>& always,
             const Places& denied, boost::urls::url_view url) {
    const auto place = host_port(url);
    // An address without an authority, such as about:blank, has no place and passes without a look
    // at the lists.
    if (!place) return Allow{Allow::Yes{}};
    const bool mockup =
        std::any_of(mockups.begin(), mockups.end(), [&](const MockupSite& site) { return site.host_port == *place; });
    // The allowing lists are tried before the denied one, so a place that is in both is allowed.
    if (mockup || allowed_once.contains(*place) || std::find(always.begin(), always.end(), *place) != always.end())
        return Allow{Allow::Yes{}};
    if (denied.contains(*place)) return Allow{Allow::No{*place}};
    return Allow{Allow::Ask{*place}};
}

nlohmann::ordered_json blocked_of(const std::optional<browser_view::Status>& before,
                                  const std::optional<browser_view::Status>& after,
                                  const std::vector<std::string>& own) {
    if (!after || !after->notice) return nullptr;
    const auto& notice = *after->notice;
    if (notice.kind != "gated" && notice.kind != "refused") return nullptr;
    // A status can still carry a notice from before the action; an equal one in both is therefore
    // not reported as new.
    if (before && before->notice && same_notice(*before->notice, notice)) return nullptr;
    if (!notice.url) return nullptr;
    const auto parsed = boost::urls::parse_uri(*notice.url);
    nlohmann::ordered_json blocked;
    blocked["host"] = parsed ? host_words(*parsed) : std::string{};
    // The full address is given only when it is one of the caller's own; otherwise the answer
    // names just the host, which keeps the path and query of a redirect target out of it.
    if (std::find(own.begin(), own.end(), *notice.url) != own.end()) blocked["url"] = *notice.url;
    return blocked;
}

}  // namespace corvane::agents::browser_tools
