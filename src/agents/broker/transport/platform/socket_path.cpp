/*
 * Picks the broker's socket path, moving to a short one under the temporary directory when the
 * preferred one is too long.
 */
#include "agents/broker/transport/platform/socket_path.h"

#include <glib.h>

#include <cstdlib>
#include <string>

namespace corvane::agents::broker {

namespace transport::platform {

std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view machine_uid) {
    auto path = dir / "broker.sock";
    // "/broker.sock" takes 12 bytes, so a 91-byte `dir` without trailing slash still fits.
    if (path.native().size() <= socket_path_limit) return path;
    std::string short_id;
    for (char c : machine_uid) {
        // "ab-12-cd34ef" gives "ab12cd34".
        if (short_id.size() == 8) break;
        if (g_ascii_isalnum(c)) short_id.push_back(c);
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    return base / (".redezidid-" + short_id) / "b.sock";
}

}  // namespace transport::platform

}  // namespace corvane::agents::broker
