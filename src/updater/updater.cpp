/*
 * Builds an Updater from checked settings and asks the feed addresses for a newer version. Builder
 * gathers request headers and addresses, and build() makes an Updater only when the addresses,
 * running version, public key and client are usable. check() then requests one address after
 * another, reads the first successful answer and compares its version with the running one. It
 * ends with an offer, with no offer or with an error, and an offer carries the signature text and
 * request headers along for the download.
 */
#include "updater/updater.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "json/reader.h"
#include "text/case.h"
#include "updater/semver.h"

namespace corvane::updater {

namespace {

// The characters HTTP allows in a header name. Blanks, colons and line breaks are not among them,
// so a name cannot spill over into the rest of the request.
bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters. CR and LF are refused because they would end the header
        // line; an empty value passes.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

// The text must be a full URI with a scheme, so a relative address fails, and so does
// "https:/path", which has no host.
bool is_https_url(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    return url && url->scheme_id() == boost::urls::scheme::https && url->has_authority() && !url->host().empty();
}

std::expected<Manifest::Entry, json::Error> read_entry(const json::Value& value) {
    auto object = json::ObjectReader::of(value, "struct PlatformEntry");
    if (!object) return std::unexpected(object.error());
    auto url = object->required<std::string>("url");
    if (!url) return std::unexpected(url.error());
    auto signature = object->required<std::string>("signature");
    if (!signature) return std::unexpected(signature.error());
    return Manifest::Entry{.url = std::move(*url), .signature = std::move(*signature)};
}

Error manifest_error(std::string detail) { return Error{ErrorKind::manifest, "the update manifest does not read: " + detail}; }

}  // namespace

std::string platform_key(bool appimage) { return appimage ? "linux-x86_64-appimage" : "linux-x86_64-deb"; }

std::expected<Manifest, Error> parse_manifest(std::string_view text, std::string_view platform) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(manifest_error(value.error().message));
    auto object = json::ObjectReader::of(*value, "struct Manifest");
    if (!object) return std::unexpected(manifest_error(object.error().message));
    Manifest manifest;
    auto version = object->required<std::string>("version");
    if (!version) return std::unexpected(manifest_error(version.error().message));
    // Checked at this point so that a bad version is reported as a manifest error; the manifest
    // keeps the text and not the parsed value.
    if (!parse_semver(*version)) return std::unexpected(manifest_error(fmt::format("version `{}` is not semver", *version)));
    manifest.version = std::move(*version);
    auto notes = object->optional<std::string>("notes");
    // The outer result tells whether reading failed, the inner optional whether there is a text at
    // all.
    if (!notes) return std::unexpected(manifest_error(notes.error().message));
    manifest.notes = std::move(*notes);
    auto date = object->optional<std::string>("pub_date");
    if (!date) return std::unexpected(manifest_error(date.error().message));
    manifest.pub_date = std::move(*date);
    auto platforms = object->required<json::Value>("platforms");
    if (!platforms) return std::unexpected(manifest_error(platforms.error().message));
    auto entries = json::ObjectReader::of(*platforms, "a map of platforms");
    if (!entries) return std::unexpected(manifest_error(entries.error().message));
    // Only the entry for the wanted platform is read, so a malformed entry for another platform
    // does not fail the manifest.
    if (entries->has(platform)) {
        auto entry = read_entry(platforms->at(std::string{platform}));
        if (!entry) return std::unexpected(manifest_error(entry.error().message));
        manifest.entry = std::move(*entry);
    }
    return manifest;
}

Builder::Builder(Context context, Settings settings) : context_{std::move(context)}, settings_{std::move(settings)} {}

// Both checks come before the list is touched, so a refused header leaves the earlier ones as they
// were.
std::expected<void, Error> Builder::header(std::string name, std::string value) {
    // all_of is true for empty text, so the empty name needs its own test.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
        return std::unexpected(Error{ErrorKind::bad_header, fmt::format("invalid header name `{}`", name)});
    if (!is_header_value(value))
        return std::unexpected(Error{ErrorKind::bad_header, fmt::format("invalid value for header `{}`", name)});
    // Header names ignore case, so setting "accept" after "Accept" replaces the value instead of
    // sending two. The removal has to come before the push below, which moves name away.
    std::erase_if(headers_, [&](const Header& h) {
        return text::lower(h.name, text::Fold::c_locale) == text::lower(name, text::Fold::c_locale);
    });
    headers_.push_back(Header{std::move(name), std::move(value)});
    return {};
}

// Either the whole list is taken or none of it: one bad address leaves the old list in place. An
// empty list passes here and is refused by build().
std::expected<void, Error> Builder::endpoints(std::vector<std::string> urls) {
    for (const auto& url : urls)
        if (!is_https_url(url))
            return std::unexpected(Error{ErrorKind::bad_endpoint, fmt::format("the feed address {} is not an https address", url)});
    settings_.endpoints = std::move(urls);
    return {};
}

std::expected<Updater, Error> Builder::build() const {
    if (settings_.endpoints.empty()) return std::unexpected(Error{ErrorKind::unavailable, "no feed address is set"});
    // Addresses given to the constructor have not been through endpoints(), so they are checked
    // here too.
    for (const auto& url : settings_.endpoints)
        if (!is_https_url(url))
            return std::unexpected(Error{ErrorKind::bad_endpoint, fmt::format("the feed address {} is not an https address", url)});
    if (!parse_semver(settings_.current_version))
        return std::unexpected(Error{ErrorKind::unavailable, fmt::format("the running version `{}` is not semver", settings_.current_version)});
    auto key = minisign::parse_public_key(settings_.pubkey);
    if (!key) return std::unexpected(Error{ErrorKind::unavailable, std::string{minisign::to_message(key.error())}});
    // check() uses the client pointer without testing it and relies on this.
    if (context_.runtime == nullptr || context_.client == nullptr)
        return std::unexpected(Error{ErrorKind::unavailable, "no HTTP client"});
    // The Updater gets copies, so later changes to the builder do not reach it.
    return Updater{context_, settings_, headers_, *key};
}

Updater::Updater(Context context, Settings settings, std::vector<Header> headers, minisign::PublicKey key)
    : context_{std::move(context)}, settings_{std::move(settings)}, headers_{std::move(headers)}, key_{key} {}

// The coroutine goes on reading members after each wait, so the Updater must stay alive until it
// has finished.
boost::asio::awaitable<std::expected<std::optional<Offer>, Error>> Updater::check() const {
    const std::string platform = platform_key(settings_.appimage.has_value());
    // Holds the latest failure. It is returned only when no address gave a success status, and
    // failures of earlier addresses are overwritten.
    Error last{ErrorKind::feed, "no feed address answered"};
    for (const auto& endpoint : settings_.endpoints) {
        net::HttpRequest request{.method = net::Method::get, .url = endpoint, .redirects = net::Redirects::follow};
        for (const auto& header : headers_) request.headers.push_back(net::HttpHeader{header.name, header.value});
        auto response = co_await context_.client->send(std::move(request));
        // A failed request or a status outside 200 to 299 moves on to the next address.
        if (!response) {
            last = Error{ErrorKind::feed, fmt::format("the feed request failed: {}", net::to_message(response.error()))};
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            last = Error{ErrorKind::feed, fmt::format("the feed answered HTTP {}", response->status)};
            continue;
        }
        auto manifest = parse_manifest(response->body, platform);
        // From here on the answer is final: a manifest that does not read ends the check, and the
        // remaining addresses are not asked.
        if (!manifest) co_return std::unexpected(manifest.error());
        // Tested before the versions are compared, so a missing entry is an error even when the
        // manifest has nothing newer.
        if (!manifest->entry)
            co_return std::unexpected(Error{ErrorKind::no_platform, fmt::format("the manifest has no entry for {}", platform)});
        const auto offered = parse_semver(manifest->version);
        const auto running = parse_semver(settings_.current_version);
        // An empty optional is a success that means no update. With 0.64.0 running, 0.64.0 and
        // 0.64.0-rc.1 give no offer, while 0.64.0+1 does, since compare ranks build metadata above
        // none.
        if (!offered || !running || compare(*offered, *running) <= 0) co_return std::optional<Offer>{};
        // Which addresses are acceptable is the caller's rule; the download
        // itself speaks https only.
        if (!boost::urls::parse_uri(manifest->entry->url))
            co_return std::unexpected(manifest_error(fmt::format("the download address {} is not a URL", manifest->entry->url)));
        // Read at install, so an unreadable signature fails as one that does
        // not verify.
        std::string signature_text = manifest->entry->signature;
        // Plain signature text is kept, Base64 is unwrapped, and text that is neither goes into
        // the offer unchanged.
        if (!std::string_view{signature_text}.starts_with("untrusted comment:")) {
            if (auto decoded = minisign::decode_base64(signature_text)) signature_text = std::move(*decoded);
        }
        co_return std::optional<Offer>{Offer{
            .version = manifest->version,
            .current_version = settings_.current_version,
            .notes = manifest->notes,
            .pub_date = manifest->pub_date,
            .download_url = manifest->entry->url,
            .signature = std::move(signature_text),
            .headers = headers_,
        }};
    }
    co_return std::unexpected(last);
}

}  // namespace corvane::updater
