#pragma once

// The framework's own scheme for the embedded web assets. Pages served
// through it are the program's local pages; their addresses look like
// "corvane-asset://localhost/redezidid/index.html".

#include <optional>
#include <string>
#include <string_view>

namespace corvane::framework {

inline constexpr std::string_view asset_scheme = "corvane-asset";
inline constexpr std::string_view asset_host = "localhost";

// The address of a path inside the embedded assets ("redezidid/index.html",
// optionally with a query or fragment).
[[nodiscard]] std::string asset_url(std::string_view path);

// Whether `url` is served by the asset scheme (scheme and host compared
// after parsing, case-insensitively for the scheme).
[[nodiscard]] bool is_asset_url(std::string_view url);

// The bundle path for a request path: percent-decoded, "/"-rooted, refused
// (empty) when a segment is "." or "..", contains a NUL, or the path is not
// absolute, so no request reaches outside the bundle root.
[[nodiscard]] std::optional<std::string> resolve_asset_path(std::string_view request_path);

// The MIME type served for a bundle path, by file extension.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

}  // namespace corvane::framework
