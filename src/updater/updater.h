#pragma once

// The framework's updater: reads the signed update feed, offers a version
// newer than the running one, and downloads, verifies (minisign) and installs
// an offer in place of the running program.
//
// The feed is one JSON manifest (see the README's update feed section):
//   {"version": "0.64.0", "notes": "...", "pub_date": "2025-06-01T12:00:00Z",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://...", "signature": "<Base64 of the .minisig file>"},
//                  "linux-x86_64-deb": {...}}}
// A program running from an AppImage reads the "-appimage" entry and
// replaces its file; any other install reads the "-deb" entry and installs
// the package with the person's authorization.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"
#include "rt/runtime.h"
#include "updater/minisign.h"

namespace corvane::updater {

enum class ErrorKind {
    bad_header,       // a request header the feed cannot be asked with
    bad_endpoint,     // a feed address that is not an https address
    unavailable,      // no feed address, an unreadable public key or running version
    no_platform,      // the manifest has no entry for this computer
    feed,             // the feed request failed or did not answer with success
    manifest,         // the manifest does not read
    download,         // the artifact's request failed or did not answer with success
    io,               // reading or writing the artifact failed
    temp_file,        // no temporary file or folder for the artifact
    signature,        // the signature does not read or does not verify
    authorization,    // the person's authorization was refused or cancelled
    package_install,  // the package manager failed
};

struct Error {
    ErrorKind kind{};
    std::string message{};
};

// The manifest entry for this computer: "linux-x86_64-appimage" or
// "linux-x86_64-deb".
[[nodiscard]] std::string platform_key(bool appimage);

struct Manifest {
    std::string version{};
    std::optional<std::string> notes{};
    std::optional<std::string> pub_date{};
    struct Entry {
        std::string url{};
        std::string signature{};  // the .minisig file's text
    };
    std::optional<Entry> entry{};  // the entry for the platform asked for
};
// Unknown keys are ignored so the feed can grow; a missing entry for
// `platform` is not an error (entry stays empty).
[[nodiscard]] std::expected<Manifest, Error> parse_manifest(std::string_view text, std::string_view platform);

struct Header {
    std::string name{};
    std::string value{};
};

struct Offer {
    std::string version{};          // offered
    std::string current_version{};  // running
    std::optional<std::string> notes{};
    std::optional<std::string> pub_date{};
    std::string download_url{};  // parsed when offered
    std::string signature{};     // minisign signature file text
    std::vector<Header> headers{};  // the check's request headers, sent again with the download
};

// Test seams of the artifact download; production leaves both empty.
struct DownloadOptions {
    std::optional<std::filesystem::path> extra_ca_file{};  // trusted besides the system's roots
    std::vector<std::string> connect_to{};                 // libcurl CONNECT_TO entries "host:port:addr:port"
};

struct Context {
    rt::Runtime* runtime = nullptr;
    const net::HttpClient* client = nullptr;  // reads the feed; outlives the updater
    DownloadOptions download{};
    // The package install; the package file's path is appended.
    std::vector<std::string> package_command{"pkexec", "dpkg", "-i"};
};

struct Settings {
    std::vector<std::string> endpoints{};
    std::string pubkey{};  // minisign public key (Base64 of the key file)
    std::string current_version{};
    std::optional<std::filesystem::path> appimage{};  // none: a distribution package install
};

class Updater;

class Builder {
public:
    Builder(Context context, Settings settings);

    [[nodiscard]] std::expected<void, Error> header(std::string name, std::string value);
    // Replaces the feed addresses.
    [[nodiscard]] std::expected<void, Error> endpoints(std::vector<std::string> urls);
    [[nodiscard]] std::expected<Updater, Error> build() const;

private:
    Context context_;
    Settings settings_;
    std::vector<Header> headers_;
};

using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using DoneCallback = std::function<void()>;

class Updater {
public:
    // Asks the feed addresses in order until one answers. No offer when the
    // manifest's version is not newer than the running one; ErrorKind::
    // no_platform when the manifest has no entry for this computer.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<Offer>, Error>> check() const;

    // Downloads the artifact, verifies it and installs it. The callbacks run
    // on the blocking pool while the download runs: `on_chunk` for each piece
    // received, `on_downloaded` once before verification. Nothing of the
    // installed program changes unless the signature verifies.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> download_and_install(
        Offer offer, ChunkCallback on_chunk, DoneCallback on_downloaded) const;

private:
    friend class Builder;
    Updater(Context context, Settings settings, std::vector<Header> headers, minisign::PublicKey key);

    Context context_;
    Settings settings_;
    std::vector<Header> headers_;
    minisign::PublicKey key_;
};

}  // namespace corvane::updater
