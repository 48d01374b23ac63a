#pragma once

// Where the broker socket lives: a socket's path must fit in 103 bytes.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace corvane::agents::broker {

inline constexpr std::size_t socket_path_limit = 103;  // bytes

namespace transport::platform {
// dir/broker.sock while that fits in 103 bytes, else
// $TMPDIR/.redezidid-<first eight letters and digits of the id>/b.sock.
[[nodiscard]] std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view machine_uid);
}  // namespace transport::platform

}  // namespace corvane::agents::broker
