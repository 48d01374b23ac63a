/*
 * Installs a pinned Node.js release in steps that each must succeed before the next. `ensure_with`
 * holds the lock, returns early when `is_current` accepts the folder, and otherwise downloads to a
 * temporary archive and passes it to `install_archive` on the blocking pool. That function checks
 * the digest and the listing, then lets `unpack_and_place` unpack beside the destination, check
 * the layout, write the marker and move the folder into place. The marker ties the steps together:
 * written before the move, it is what `is_current` compares on the next call.
 */
#include "agents/provisioning/node_runtime/node_runtime.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "agents/google/listing/listing.h"
#include "log/log.h"
#include "net/http_client.h"
#include "rt/mutex.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/digest.h"
#include "ua/ua.h"

namespace corvane::agents::node_runtime {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view target = "corvane::agents::node_runtime";
constexpr std::string_view unexpected_file = "the Node.js download held an unexpected file";

// `error` is set only when nothing is returned; on success it keeps what it held. ENOENT stands in
// when the failed open left `errno` at 0.
std::optional<std::string> read_whole(const fs::path& path, std::error_code& error) {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        error = std::error_code{errno != 0 ? errno : ENOENT, std::generic_category()};
        return std::nullopt;
    }
    std::string bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (in.bad()) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return bytes;
}

// Works entirely inside `unpack` until the last two file operations, so a failure before them
// leaves `dest` untouched. The caller creates `unpack` and removes it afterwards.
std::expected<void, std::string> unpack_and_place(const fs::path& archive, const fs::path& unpack,
                                                  std::string_view stem, const NodePin& pin, const fs::path& dest) {
    const auto unpacked = google::run_tar(tar(), {"-xf", archive.string(), "-C", unpack.string()}, false);
    if (!unpacked || unpacked->status != 0) return std::unexpected(std::string{"could not unpack the Node.js download"});
    // The archive must hold one top folder named like the zip, and that folder, not `unpack`
    // itself, becomes `dest`.
    const auto top = unpack / std::string{stem};
    std::error_code error;
    if (!google::tree_is_plain(unpack) || !fs::is_regular_file(top / "node.exe", error) ||
        !fs::is_regular_file(top / "node_modules/npm/package.json", error))
        return std::unexpected(std::string{"the Node.js download is not the expected layout"});
    {
        // The marker goes into the folder before the move, so `dest` does not appear without it.
        // The inner block closes the stream before the folder is renamed.
        std::ofstream marker{top / std::string{marker_file}, std::ios::binary | std::ios::trunc};
        marker << pin.marker_text();
        marker.flush();
        if (!marker)
            return std::unexpected(fmt::format("could not mark the Node.js folder: {}",
                                               std::error_code{errno, std::generic_category()}.message()));
    }
    // The old folder has to go first, because a rename does not replace a folder that has content.
    // The error of this removal is overwritten by the rename, whose own failure is the one
    // reported.
    fs::remove_all(dest, error);
    fs::rename(top, dest, error);
    if (error) return std::unexpected(fmt::format("could not move Node.js into place: {}", error.message()));
    return {};
}

}  // namespace

std::string NodePin::marker_text() const { return fmt::format("{} {}\n", version, sha256); }

const NodePin& pin() {
    // No archive has this digest, so one checked against it is always
    // refused. Nothing fetches it here (`ensure` has no folder on Linux); a
    // build that does pins the archive's published digest instead.
    static const NodePin value{
        .version = "v26.13.1",
        .url = "https://nodejs.org/dist/v26.13.1/node-v26.13.1-win-x64.zip",
        .sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
    };
    return value;
}

asio::awaitable<std::expected<fs::path, std::string>> ensure() {
    co_return std::unexpected(std::string{"no folder for Node.js"});
}

asio::awaitable<std::expected<fs::path, std::string>> ensure_with(rt::Runtime& runtime, rt::AsyncMutex& lock,
                                                                  fs::path dest, NodePin pin, Download download) {
    // `held` lives in the coroutine frame until the return, so the lock covers the download and
    // the unpacking as well as the check below.
    auto held = co_await lock.lock();
    if (is_current(dest, pin)) co_return dest;
    if (!dest.has_parent_path()) co_return std::unexpected(std::string{"the Node.js folder has no parent"});
    const auto parent = dest.parent_path();
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) co_return std::unexpected(fmt::format("could not create the runtimes folder: {}", error.message()));
    // The random part keeps the name apart from an archive left behind by an earlier run that was
    // cut short.
    const auto archive = parent / fmt::format(".download-{}.zip", rt::random_hex());
    auto outcome = co_await download(pin.url, archive);
    if (outcome) {
        // A worker that ends by throwing gives no result.
        outcome = co_await rt::blocking(runtime, [&]() -> std::expected<void, std::string> {
            try {
                return install_archive(archive, pin, dest);
            } catch (const std::exception&) {
                return std::unexpected(std::string{"the Node.js unpack stopped"});
            }
        });
    }
    // Runs after success and failure alike, since a failed download may have left part of a file.
    // The removal's own error is ignored; `outcome` alone decides the answer.
    fs::remove(archive, error);
    if (!outcome) {
        log::error(target, "agents: Node.js could not be fetched for adapter installs");
        co_return std::unexpected(std::move(outcome.error()));
    }
    log::info(target, "agents: Node.js fetched and verified for adapter installs");
    co_return dest;
}

asio::awaitable<std::expected<void, std::string>> download(rt::Runtime& runtime, std::string url, fs::path target_path) {
    const std::string failed = "could not download Node.js";
    auto client = net::HttpClient::create(
        runtime, net::HttpClientOptions{.user_agent = std::string{ua::ua()}, .max_body = size_limit});
    if (!client) co_return std::unexpected(failed);
    net::HttpRequest request{.url = std::move(url), .timeout = std::chrono::seconds{600}};
    auto answer = co_await client->send(std::move(request));
    // Only a 2xx answer counts: 200 passes, while 304 or 404 gives the same general message as a
    // failed connection. The body is held in memory as a whole, which is why the client also gets
    // `size_limit`.
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body.size() > size_limit)
        co_return std::unexpected(failed);
    std::ofstream out{target_path, std::ios::binary | std::ios::trunc};
    out.write(answer->body.data(), static_cast<std::streamsize>(answer->body.size()));
    // Flushing before the test brings a late write error, such as a full disk, into the stream
    // state while it can still be reported.
    out.flush();
    if (!out)
        co_return std::unexpected(fmt::format("could not save the Node.js download: {}",
                                              std::error_code{errno, std::generic_category()}.message()));
    co_return std::expected<void, std::string>{};
}

bool is_current(const fs::path& dest, const NodePin& pin) {
    std::error_code error;
    const auto marker = read_whole(dest / std::string{marker_file}, error);
    // The marker must match in full, so a new version or a new digest in the pin makes an existing
    // folder outdated and leads to a fresh install. `node.exe` is tested too, because the marker
    // could outlast it.
    return marker && *marker == pin.marker_text() && fs::is_regular_file(dest / "node.exe", error);
}

std::expected<void, std::string> install_archive(const fs::path& archive, const NodePin& pin, const fs::path& dest) {
    std::error_code error;
    const auto bytes = read_whole(archive, error);
    if (!bytes) return std::unexpected(fmt::format("could not read the Node.js download: {}", error.message()));
    // The size is compared first, so an oversized archive is refused without being hashed. Both
    // cases share one message.
    if (bytes->size() > size_limit || text::sha256_hex(*bytes) != pin.sha256) {
        log::warn(target, "agents: the Node.js download did not match its pinned sha256; nothing was unpacked");
        return std::unexpected(std::string{"the Node.js download did not match its published checksum"});
    }
    const std::string_view url = pin.url;
    // Example: a URL ending in `/node-v26.13.1-win-x64.zip` gives that file name as `segment` and
    // `node-v26.13.1-win-x64` as `stem`; a URL without a slash is taken whole. Both are views into
    // `pin.url`, so the pin must outlive them.
    const auto segment = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
    if (!segment.ends_with(".zip")) return std::unexpected(std::string{"the Node.js pin names no zip"});
    const auto stem = segment.substr(0, segment.size() - 4);
    const auto listed = google::run_tar(tar(), {"-tf", archive.string()}, true);
    if (!listed) return std::unexpected(fmt::format("could not list the Node.js download: {}", listed.error().message()));
    if (listed->status != 0) return std::unexpected(std::string{"could not list the Node.js download"});
    if (auto refused = check_listing(listed->output, stem)) return std::unexpected(std::move(*refused));
    if (!dest.has_parent_path()) return std::unexpected(std::string{"the Node.js folder has no parent"});
    const auto parent = dest.parent_path();
    fs::create_directories(parent, error);
    if (error) return std::unexpected(fmt::format("could not create the runtimes folder: {}", error.message()));
    // The folder lies beside `dest` so that the final rename stays within one parent folder and
    // does not have to copy.
    const auto unpack = parent / fmt::format(".unpack-{}", rt::random_hex());
    fs::create_directory(unpack, error);
    if (error) return std::unexpected(fmt::format("could not create the unpack folder: {}", error.message()));
    auto placed = unpack_and_place(archive, unpack, stem, pin, dest);
    // After a success the top folder has already moved out and just the remains are deleted; after
    // a failure this discards everything unpacked. The result in `placed` is not affected.
    fs::remove_all(unpack, error);
    return placed;
}

// A returned text means refusal and an empty optional means the listing passed. An empty listing
// passes here, and the layout check after unpacking then refuses it.
std::optional<std::string> check_listing(std::string_view listing, std::string_view stem) {
    if (google::check_listing(listing)) return std::string{unexpected_file};
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        // For a last line without a newline `end` is `npos`, and `substr` then takes the rest.
        auto line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        while (line.starts_with("./")) line.remove_prefix(2);
        // The character after the stem must be a separator, or a sibling with a longer name would
        // pass. Example with stem `node-x`: `node-x` and `./node-x/node.exe` are inside,
        // `node-xy/a` is refused.
        const bool inside = line == stem || (line.starts_with(stem) && line.size() > stem.size() &&
                                             (line[stem.size()] == '/' || line[stem.size()] == '\\'));
        if (!inside) return std::string{unexpected_file};
    }
    return std::nullopt;
}

std::string_view tar() { return "tar"; }

}  // namespace corvane::agents::node_runtime
