#pragma once

// The application context: everything the framework must know before the
// first window opens (identity, security policy, plugin settings, command
// permissions). It is fixed when the program is built: the capability and
// manifest files beside these sources and the script hashes of our pages are
// embedded by the build, and nothing is read from a file at run time.
//
// Threads: build() runs once, on start-up's dedicated context thread (it
// makes many small allocations; that thread has an 8 MiB stack). The
// finished Context is read-only and may be read from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/access.h"

namespace corvane::app::config {

inline constexpr std::string_view identifier = "com.harbrook.redezidid";
inline constexpr std::string_view product_name = "My Corvane";
inline constexpr std::string_view deep_link_scheme = "corvane";
// Resource path of the embedded web assets' root in the GResource bundle.
inline constexpr std::string_view asset_root = "/corvane/web";
// The key under which the program's own manifest stands beside the
// framework's and the plugins' manifests.
inline constexpr std::string_view program_manifest_key = "program";

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre{};    // pre-release, empty when none
    std::string build{};  // build metadata, empty when none
    friend bool operator==(const Version&, const Version&) = default;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One permission: allows or denies exactly one command.
struct Permission {
    std::vector<std::string> commands_allowed{};
    std::vector<std::string> commands_denied{};
};

struct Manifest {
    // Permission references the manifest's default set stands for; none
    // when the manifest has no default set.
    std::optional<std::vector<std::string>> default_set{};
    std::map<std::string, Permission, std::less<>> permissions{};  // by identifier
};

// By manifest key: `program_manifest_key`, "core", "core:app", ...,
// "deep-link", "updater", "window-state".
using Manifests = std::map<std::string, Manifest, std::less<>>;

// One resolved grant, as the capability files give it; the framework's
// access list is built from these.
struct GrantRecord {
    std::string capability;             // identifier of the capability it came from
    std::vector<std::string> windows{};  // glob patterns on the window label
    std::vector<std::string> webviews{};
    std::optional<std::string> remote_url{};  // none: local pages only
    friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

// Command key ("app_info", "plugin:event|listen") to its grants, in
// capability order.
using AccessTable = std::map<std::string, std::vector<GrantRecord>, std::less<>>;

inline constexpr int default_icon_side = 32;
using IconBitmap = std::array<std::uint8_t, std::size_t{default_icon_side} * default_icon_side * 4>;  // RGBA

struct Context {
    std::string identifier;
    std::string product_name;
    std::string version;  // "0.63.1"
    PackageInfo package;

    // The ten directives; `served_content_security_policy` is what the asset
    // scheme sends with every page.
    std::string content_security_policy;
    // "'sha256-<base64>'" of every inline script of our pages, found at build time.
    std::vector<std::string> script_hashes;
    // The policy with the script hashes added to script-src.
    std::string served_content_security_policy;

    std::string asset_root;
    std::vector<std::string> bundle_icons;
    IconBitmap default_window_icon{};  // shown by windows that set no icon of their own

    // Plugin name ("deep-link", "updater") to its settings.
    std::map<std::string, nlohmann::ordered_json, std::less<>> plugins;
    std::string update_endpoint;  // the one feed address, every platform and version
    std::string update_pubkey;    // Base64 of the minisign public key file

    Manifests manifests;
    AccessTable access_table;
    AccessTable deny_table;        // empty: no capability uses a deny permission
    framework::AccessList access;  // what the framework checks every call against
};

// The values of this program's own choosing that go into the context; the
// defaults come from app/constants/constants.h.
struct Settings {
    std::string maker_web_host;
    std::string hosted_sites_domain;
    std::string font_stylesheet_host;
    std::string font_file_host;
    std::string updater_pubkey;
};
[[nodiscard]] Settings default_settings();

// The build's inputs as JSON texts, as embedded from the files beside the
// sources; tests hand in altered copies.
struct Tables {
    std::string_view program_commands;              // the program's IPC commands
    std::string_view framework_manifests;           // core and plugin manifests
    std::vector<std::string_view> capabilities{};   // one capability per text
    std::vector<std::string_view> script_hashes{};  // "'sha256-...'"
};
[[nodiscard]] Tables embedded_tables();

enum class BuildErrorKind {
    bad_version,         // the version is not a semantic version
    bad_table,           // a manifest or capability text does not read
    unknown_permission,  // a capability or default set names no known permission
    bad_window_pattern,  // a window or web-view glob pattern is malformed
    bad_url_pattern,     // a remote URL pattern does not parse
};

struct BuildError {
    BuildErrorKind kind;
    std::string detail;  // what failed: the value or the JSON reader's message
};

// One line saying what failed, without the lead-in (start-up words that).
[[nodiscard]] std::string to_message(const BuildError& error);

// Builds the context from the embedded tables and the default settings.
[[nodiscard]] std::expected<Context, BuildError> build();
[[nodiscard]] std::expected<Context, BuildError> build(const Settings& settings, const Tables& tables);

// The program's permission identifier for a command: "allow-"/"deny-" and
// the name with every underscore turned into a hyphen.
[[nodiscard]] std::string allow_permission(std::string_view command);
[[nodiscard]] std::string deny_permission(std::string_view command);

}  // namespace corvane::app::config
