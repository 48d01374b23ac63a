#pragma once

// A private Node.js runtime for adapter installs where the login shell has
// none: a pinned release, downloaded, checked against its pinned SHA-256,
// listed and unpacked with tar, checked for its layout and moved into its
// own folder. The only pinned archive is for another platform, and this
// one has no folder for it: `ensure` answers "no folder for Node.js" at
// once, touching neither the network nor the disk.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {
class AsyncMutex;
class Runtime;
}

namespace corvane::agents::node_runtime {

struct NodePin {
    std::string version;
    std::string url;
    std::string sha256;  // 64 lower-case hexadecimal characters

    // "{version} {sha256}\n", the whole text of the folder's marker file.
    [[nodiscard]] std::string marker_text() const;
};
[[nodiscard]] const NodePin& pin();

inline constexpr std::string_view marker_file = ".redezidid-node";
inline constexpr std::size_t size_limit = 268'435'456;

using Download = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string url,
                                                                                        std::filesystem::path target)>;

[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure();
// Whole calls run one at a time under `lock`; a caller that waited finds
// the first caller's install. `install_archive` runs on `runtime`'s pool.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_with(
    rt::Runtime& runtime, rt::AsyncMutex& lock, std::filesystem::path dest, NodePin pin, Download download);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> download(rt::Runtime& runtime, std::string url,
                                                                              std::filesystem::path target);
[[nodiscard]] bool is_current(const std::filesystem::path& dest, const NodePin& pin);
// Blocking. Nothing is unpacked before the digest matches and the listing
// passes; `dest` stays as it was until the final replacement.
[[nodiscard]] std::expected<void, std::string> install_archive(const std::filesystem::path& archive, const NodePin& pin,
                                                               const std::filesystem::path& dest);
[[nodiscard]] std::optional<std::string> check_listing(std::string_view listing, std::string_view stem);
[[nodiscard]] std::string_view tar();

}  // namespace corvane::agents::node_runtime
