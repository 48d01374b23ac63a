#pragma once

// This computer's identity towards the platform: the per-install id kept in
// the file "machine_uid" of the data folder, the host name, the body of a
// registration, and the start-up step that builds and registers the
// machine state.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "durable/file_ops.h"
#include "machine/owners.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::machine {

inline constexpr std::string_view uid_file = "machine_uid";

// The id a file holds: decoded as UTF-8 (invalid sequences replaced),
// trimmed of white space, then 1 to 64 bytes each from 33 to 126; none
// for anything else.
[[nodiscard]] std::optional<std::string> uid_at(std::string_view bytes);

// The id kept in `data_dir`, restored from its backup or made afresh as
// the file's condition asks; a fresh id for this run only when the folder
// is unknown or the file cannot be trusted. Never empty. Blocking.
[[nodiscard]] std::string load_uid(const std::optional<std::filesystem::path>& data_dir,
                                   durable::FileOps& ops = durable::system_ops());

// The host name when it can be read, is UTF-8 and is not blank; else
// "Computer".
[[nodiscard]] std::string os_hostname();

// The `info` member of a registration, in its fixed member order.
[[nodiscard]] nlohmann::ordered_json register_info(std::string_view app_version);
// {uid, platform, info}.
[[nodiscard]] nlohmann::ordered_json register_body(std::string_view machine_uid, std::string_view app_version);

// The current access token, or "no session".
[[nodiscard]] std::expected<std::string, std::string> bearer(framework::App& app);

struct InitParams {
    // The program's data folder; none when it could not be resolved.
    std::optional<std::filesystem::path> data_dir{};
    std::string app_version{};
    // Times presence; the computer's clocks when null. Outlives the app.
    rt::Clock* clock = nullptr;
    Owners owners{};
    durable::FileOps* file_ops = nullptr;  // the real calls when null
};

// Once, by setup, after the sign-in state: loads the id, builds the shared
// client, registers the machine state, the activity probe and the managed
// groups. Starts no beat: a sign-in does. A client that cannot be built is
// the error text; nothing is registered then.
[[nodiscard]] std::expected<void, std::string> init(framework::App& app, InitParams params);

}  // namespace corvane::machine
