#pragma once

// Codex signs in without a terminal: its app-server runs as a child
// speaking line-delimited JSON, is asked to start a ChatGPT sign-in (a link
// opened in the browser, or a device code shown to the person) and the
// attempt waits until the app-server reports completion and the account's
// row reads signed in. The app-server never outlives the attempt.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::login_app {

struct Started {
    struct Browser {
        std::string auth_url;
    };
    struct DeviceCode {
        std::string verification_url;
        std::string user_code;
    };
    std::variant<Browser, DeviceCode> form;
};

struct Completed {
    bool success = false;
    std::optional<std::string> error;
};

// The program the sign-in runs: the CLI's own "app-server --stdio", else
// the adapter's bundled CLI under Node.js.
[[nodiscard]] std::expected<engines::Command, std::string> sign_in_binary(const engines::EngineReadiness& row,
                                                                         const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<Started, std::string> parse_started(bool device_code, const nlohmann::ordered_json& result);
// A line of the app-server's output: the completion it reports, if it is one.
[[nodiscard]] std::optional<Completed> completion_of(std::string_view line);
// A failure text that says device-code sign-in is off for the account.
[[nodiscard]] bool device_code_disabled(std::string_view text);
[[nodiscard]] std::string who(engines::EngineId engine, const profiles::Profile* account);

// Starts the app-server and returns once it runs; the rest of the attempt
// runs in a task of its own.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> begin(framework::App& app,
                                                                             engines::EngineId engine, bool device_code,
                                                                             std::optional<profiles::Profile> account,
                                                                             engines::EngineReadiness row);

}  // namespace corvane::agents::login_app
