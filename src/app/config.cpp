/*
 * Builds the program's Context: its content security policy, updater settings, version, icon and
 * the rules on which pages may call which commands. The permission manifests are read first, then
 * the capabilities, whose permission references are resolved against those manifests and turned
 * into grants. That order matters, because resolving looks names up in the manifests already
 * stored in the Context. Steps that can fail return a BuildError, and the first one ends the
 * build, so a caller never receives a half-filled Context.
 */
#include "app/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "app/config_tables.h"
#include "app/constants/constants.h"
#include "app/script_hashes.h"
#include "json/reader.h"

namespace corvane::app::config {

namespace {

constexpr std::string_view host_placeholder = "{maker_web_host}";
// Starts with a slash because build() puts it straight after the host name.
constexpr std::string_view update_feed_path = "/downloads/redezidid/latest.json";
// Default sets refer to other sets ("core" stands for nine); deeper nesting
// than this can only be a loop in the tables.
constexpr int max_set_depth = 8;

// Returns a bare std::unexpected, so functions with different result types can all return it
// directly.
std::unexpected<BuildError> fail(BuildErrorKind kind, std::string detail) {
    return std::unexpected(BuildError{.kind = kind, .detail = std::move(detail)});
}

// The table's name goes in front of the reader's message, since that message alone would not tell
// which table was at fault.
std::unexpected<BuildError> table_error(std::string_view table, const json::Error& error) {
    return fail(BuildErrorKind::bad_table, fmt::format("{}: {}", table, error.message));
}

// Takes "0" and "10" but not "", "01" or "+1": a version number has digits only and no leading
// zero.
bool is_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool is_dotted_identifiers(std::string_view text) {
    // The ends are tested here; the loop catches a doubled dot, as in "a..b", where the second dot
    // finds `previous` already a dot.
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    char previous = '.';
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        (c == '.' && previous != '.');
        if (!ok) return false;
        previous = c;
    }
    return true;
}

// The build part is cut off before the pre-release part because it may hold a hyphen itself.
// "1.2.3-rc.1+a-b" gives build "a-b", then pre "rc.1", then the numbers 1, 2 and 3. Cutting at the
// hyphen first would read the "b" of "1.2.3+a-b" as a pre-release.
std::expected<Version, BuildError> parse_version(std::string_view text) {
    Version version;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string{rest.substr(plus + 1)};
        // A plus sign with nothing after it fails here, because an empty text is no identifier.
        if (!is_dotted_identifiers(version.build)) return fail(BuildErrorKind::bad_version, std::string{text});
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre = std::string{rest.substr(dash + 1)};
        if (!is_dotted_identifiers(version.pre)) return fail(BuildErrorKind::bad_version, std::string{text});
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
        if (dot == std::string_view::npos) return fail(BuildErrorKind::bad_version, std::string{text});
        const std::string_view number = rest.substr(0, dot);
        if (!is_number(number)) return fail(BuildErrorKind::bad_version, std::string{text});
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
        // is_number has already made sure of the digits, so what this still catches is a number
        // too large for 64 bits.
        if (error != std::errc{} || end != number.data() + number.size())
            return fail(BuildErrorKind::bad_version, std::string{text});
        rest = dot < rest.size() ? rest.substr(dot + 1) : std::string_view{};
    }
    return version;
}

// The directives stand in an array so that they come out in this order. with_script_hashes
// searches the finished text for the exact words of the script-src entry, so a change to that
// entry has to be made there too.
std::string content_security_policy(const Settings& settings) {
    const std::pair<std::string_view, std::string> directives[] = {
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", fmt::format("'self' 'unsafe-inline' https://{}", settings.font_stylesheet_host)},
        {"font-src", fmt::format("'self' https://{} data:", settings.font_file_host)},
        {"img-src", "'self' https: data: blob:"},
        {"media-src", "'self' https: blob:"},
        {"connect-src", fmt::format("'self' {} {} https: wss: http://127.0.0.1:* ws://127.0.0.1:* "
                                    "http://localhost:* ws://localhost:*",
                                    constants::ipc_scheme_source, constants::ipc_origin)},
        {"frame-src", fmt::format("about: https://*.{}", settings.hosted_sites_domain)},
        {"object-src", "'none'"},
        {"frame-ancestors", "'self'"},
    };
    std::string policy;
    for (const auto& [name, sources] : directives) {
        // The separator goes before each directive but the first, so the policy does not end in
        // one.
        if (!policy.empty()) policy += "; ";
        policy += fmt::format("{} {}", name, sources);
    }
    return policy;
}

// Puts the hashes right behind 'self', so they stay inside the script-src directive: with one hash
// H, "script-src 'self'; style-src" becomes "script-src 'self' H; style-src". They are inserted as
// they stand and must already carry their quotes and algorithm prefix. A policy without the
// searched words comes back unchanged.
std::string with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    constexpr std::string_view script_src = "script-src 'self'";
    std::string served{policy};
    const std::size_t at = served.find(script_src);
    if (at == std::string::npos) return served;
    std::string added;
    for (const auto& hash : hashes) added += " " + hash;
    served.insert(at + script_src.size(), added);
    return served;
}

// A small round mark: a ring open to the right on a dark disc, the shape
// that stands for the program where a window has no icon of its own.
IconBitmap default_icon() {
    // The braces zero the bitmap, so the corner pixels skipped below keep an alpha of 0.
    IconBitmap pixels{};
    // The middle of the pixel grid, which for an even side lies between two pixels: a side of 32
    // would give 15.5. The radii below are in pixels and do not grow with the side.
    constexpr double centre = (default_icon_side - 1) / 2.0;
    for (int y = 0; y < default_icon_side; ++y) {
        for (int x = 0; x < default_icon_side; ++x) {
            const double dx = x - centre;
            const double dy = y - centre;
            const double distance = std::sqrt(dx * dx + dy * dy);
            // Four bytes a pixel, row after row from the top.
            std::uint8_t* pixel = &pixels[static_cast<std::size_t>((y * default_icon_side + x) * 4)];
            if (distance > 15.5) continue;  // transparent corner
            // The last condition cuts the opening, a wedge of about 31 degrees above and below the
            // middle line. At dx 10 and dy 5 the distance is about 11.2, within the ring, but 5 is
            // less than 6, so the pixel gets the disc's colour.
            const bool ring = distance >= 8.0 && distance <= 12.0 && !(dx > 0 && std::abs(dy) < dx * 0.6);
            pixel[0] = ring ? 0x2b : 0x0a;
            pixel[1] = ring ? 0xb3 : 0x0d;
            pixel[2] = ring ? 0xa3 : 0x11;
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

std::string kebab(std::string_view command) {
    std::string out{command};
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Each command yields two permissions: "text_size" gives "allow-text-size" and "deny-text-size". A
// command listed twice still gives one pair, since emplace keeps the entry already there. `set` is
// empty for a manifest that has no default set, which is not the same as a default set with no
// members.
Manifest manifest_of_commands(const std::vector<std::string>& commands, std::optional<std::vector<std::string>> set) {
    Manifest manifest{.default_set = std::move(set)};
    for (const auto& command : commands) {
        manifest.permissions.emplace(allow_permission(command), Permission{.commands_allowed = {command}});
        manifest.permissions.emplace(deny_permission(command), Permission{.commands_denied = {command}});
    }
    return manifest;
}

std::expected<Manifests, BuildError> read_manifests(const Tables& tables) {
    Manifests manifests;
    {
        auto value = json::parse(tables.program_commands);
        if (!value) return table_error("program commands", value.error());
        auto object = json::ObjectReader::of(*value);
        if (!object) return table_error("program commands", object.error());
        // Unknown keys are refused, so a misspelled key stops the build instead of being passed
        // over.
        if (auto known = object->deny_unknown({"commands"}); !known) return table_error("program commands", known.error());
        auto commands = object->required<std::vector<std::string>>("commands");
        if (!commands) return table_error("program commands", commands.error());
        // The program's own manifest has no default set, so a capability has to name the program's
        // commands one by one.
        manifests.emplace(program_manifest_key, manifest_of_commands(*commands, std::nullopt));
    }
    auto value = json::parse(tables.framework_manifests);
    if (!value) return table_error("framework manifests", value.error());
    auto top = json::ObjectReader::of(*value);
    if (!top) return table_error("framework manifests", top.error());
    if (auto known = top->deny_unknown({"manifests"}); !known) return table_error("framework manifests", known.error());
    auto all = top->required<json::Value>("manifests");
    if (!all) return table_error("framework manifests", all.error());
    if (!all->is_object()) return table_error("framework manifests", json::invalid_type(*all, "a map"));
    for (const auto& [key, entry] : all->items()) {
        const std::string where = fmt::format("manifest `{}`", key);
        auto object = json::ObjectReader::of(entry);
        if (!object) return table_error(where, object.error());
        if (auto known = object->deny_unknown({"commands", "default"}); !known) return table_error(where, known.error());
        auto commands = object->required<std::vector<std::string>>("commands");
        if (!commands) return table_error(where, commands.error());
        // A manifest may leave out "default"; that becomes an error only when something refers to
        // its default set.
        auto set = object->optional<std::vector<std::string>>("default");
        if (!set) return table_error(where, set.error());
        // Without this check emplace would keep the program's manifest and silently drop the one
        // read here.
        if (key == program_manifest_key)
            return fail(BuildErrorKind::bad_table, fmt::format("{}: the program's own key", where));
        manifests.emplace(key, manifest_of_commands(*commands, std::move(*set)));
    }
    return manifests;
}

// The command key a page names: the bare name for the program's own
// commands, "plugin:<plugin>|<command>" for the framework's and plugins'.
std::string command_key(std::string_view manifest_key, std::string_view command) {
    if (manifest_key == program_manifest_key) return std::string{command};
    std::string_view plugin = manifest_key;
    // Only the "core:" prefix goes: "core:window" with "close" gives "plugin:window|close", while
    // a key without the prefix is used whole.
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    return fmt::format("plugin:{}|{}", plugin, command);
}

// Both members point into the Manifests map, so a Resolved is good only while that map lives and
// its entries stay in place.
struct Resolved {
    std::string_view manifest_key;
    const Permission* permission;
};

// Expands one permission reference ("allow-x", "core:event:allow-listen",
// "core:window:default", "core:default") into the permissions it stands for.
// A reference without a manifest part names a permission of `current`.
std::expected<void, BuildError> resolve(const Manifests& manifests, std::string_view current, std::string_view ref,
                                        int depth, std::vector<Resolved>& out) {
    // A capability's own reference has depth 0 and each default set adds one, so depth 8 still
    // passes and 9 fails. A set that names itself therefore ends in an error and not in endless
    // recursion.
    if (depth > max_set_depth)
        return fail(BuildErrorKind::bad_table, fmt::format("default sets nest too deeply at `{}`", ref));
    std::string_view manifest_key = current;
    std::string_view name = ref;
    // The split is at the last colon because manifest keys may hold colons too:
    // "core:event:allow-listen" is "allow-listen" in "core:event".
    if (const auto colon = ref.rfind(':'); colon != std::string_view::npos) {
        manifest_key = ref.substr(0, colon);
        name = ref.substr(colon + 1);
    }
    const auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) return fail(BuildErrorKind::unknown_permission, std::string{ref});
    if (name == "default") {
        if (!manifest->second.default_set) return fail(BuildErrorKind::unknown_permission, std::string{ref});
        // Members are resolved with this manifest as the current one, so a bare "allow-x" in its
        // default set means its own permission and not one of the program's.
        for (const auto& member : *manifest->second.default_set)
            if (auto done = resolve(manifests, manifest->first, member, depth + 1, out); !done) return done;
        return {};
    }
    const auto permission = manifest->second.permissions.find(name);
    if (permission == manifest->second.permissions.end())
        return fail(BuildErrorKind::unknown_permission, std::string{ref});
    // The key is taken from the map and not from `ref`, so it does not depend on the reference's
    // text. Repeats are kept: a permission reached in two ways is listed twice.
    out.push_back(Resolved{.manifest_key = manifest->first, .permission = &permission->second});
    return {};
}

// Our glob knows only `*`; a pattern that would mean more to a fuller glob
// (or an empty one, which no label can match usefully) is a mistake.
bool is_valid_label_pattern(std::string_view pattern) {
    return !pattern.empty() && pattern.find_first_of("?[]{}\\") == std::string_view::npos;
}

// One capability table as read, with the host already filled in but the permission references not
// yet resolved.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::string> remote_url;
    std::vector<std::string> permissions;
};

std::expected<Capability, BuildError> read_capability(std::string_view text, const Settings& settings) {
    auto value = json::parse(text);
    if (!value) return table_error("capability", value.error());
    auto object = json::ObjectReader::of(*value, "struct Capability");
    if (!object) return table_error("capability", object.error());
    // Read before the check for unknown keys so that the later errors can name the capability.
    auto identifier = object->required<std::string>("identifier");
    if (!identifier) return table_error("capability", identifier.error());
    const std::string where = fmt::format("capability `{}`", *identifier);
    if (auto known =
            object->deny_unknown({"identifier", "description", "windows", "webviews", "remote_url", "permissions"});
        !known)
        return table_error(where, known.error());
    // The description is checked for its type and then dropped; nothing later uses it.
    if (auto description = object->optional<std::string>("description"); !description)
        return table_error(where, description.error());
    auto windows = object->required<std::vector<std::string>>("windows");
    if (!windows) return table_error(where, windows.error());
    auto webviews = object->optional<std::vector<std::string>>("webviews");
    if (!webviews) return table_error(where, webviews.error());
    auto remote = object->optional<std::string>("remote_url");
    if (!remote) return table_error(where, remote.error());
    auto permissions = object->required<std::vector<std::string>>("permissions");
    if (!permissions) return table_error(where, permissions.error());

    Capability capability{.identifier = std::move(*identifier),
                          .windows = std::move(*windows),
                          .webviews = webviews->value_or(std::vector<std::string>{}),
                          .remote_url = std::move(*remote),
                          .permissions = std::move(*permissions)};
    for (const auto* patterns : {&capability.windows, &capability.webviews})
        for (const auto& pattern : *patterns)
            if (!is_valid_label_pattern(pattern))
                return fail(BuildErrorKind::bad_window_pattern, fmt::format("{}: `{}`", where, pattern));
    if (capability.remote_url) {
        std::string& url = *capability.remote_url;
        // Has to happen before add_grants parses the URL as a pattern. Only the first placeholder
        // is replaced, and a URL without one stays as written.
        if (auto at = url.find(host_placeholder); at != std::string::npos)
            url.replace(at, host_placeholder.size(), settings.maker_web_host);
    }
    return capability;
}

// Enters every command of the capability twice under the same key: as a GrantRecord in a table and
// as a Grant in `context.access`. The two describe the same rule and must be changed together. The
// URL and all references are worked out before anything is written, so a capability that fails
// adds no grants.
std::expected<void, BuildError> add_grants(const Manifests& manifests, const Capability& capability,
                                           Context& context) {
    std::optional<framework::UrlPattern> pattern;
    if (capability.remote_url) {
        auto parsed = framework::UrlPattern::parse(*capability.remote_url);
        if (!parsed)
            return fail(BuildErrorKind::bad_url_pattern,
                        fmt::format("capability `{}`: `{}`", capability.identifier, *capability.remote_url));
        pattern = std::move(*parsed);
    }
    std::vector<Resolved> resolved;
    // The program's manifest is the current one at the start, so a bare reference in a capability
    // means a command of the program itself.
    for (const auto& ref : capability.permissions)
        if (auto done = resolve(manifests, program_manifest_key, ref, 0, resolved); !done) return done;

    GrantRecord record{.capability = capability.identifier,
                       .windows = capability.windows,
                       .webviews = capability.webviews,
                       .remote_url = capability.remote_url};
    // Makes a new Grant on each call, because each rule is handed its own. Without a remote URL
    // the context keeps its default value.
    auto grant = [&] {
        framework::Grant out{.windows = capability.windows, .webviews = capability.webviews, .context = {}};
        if (pattern) out.context = framework::RemoteContext{*pattern};
        return out;
    };
    for (const auto& one : resolved) {
        for (const auto& command : one.permission->commands_allowed) {
            std::string key = command_key(one.manifest_key, command);
            // The record goes in first because the next line moves `key` away.
            context.access_table[key].push_back(record);
            context.access.allow(std::move(key), grant());
        }
        // A permission made by manifest_of_commands fills just one of its two lists, so for each
        // permission one of these loops does nothing.
        for (const auto& command : one.permission->commands_denied) {
            std::string key = command_key(one.manifest_key, command);
            context.deny_table[key].push_back(record);
            context.access.deny(std::move(key), grant());
        }
    }
    return {};
}

}  // namespace

// Capabilities must spell permissions the way these two functions do, with hyphens where the
// command has underscores.
std::string allow_permission(std::string_view command) { return "allow-" + kebab(command); }

std::string deny_permission(std::string_view command) { return "deny-" + kebab(command); }

Settings default_settings() {
    return Settings{
        .maker_web_host = std::string{constants::maker_web_host},
        .hosted_sites_domain = std::string{constants::hosted_sites_domain},
        .font_stylesheet_host = std::string{constants::font_stylesheet_host},
        .font_file_host = std::string{constants::font_file_host},
        .updater_pubkey = std::string{constants::updater_pubkey},
    };
}

Tables embedded_tables() {
    return Tables{
        .program_commands = generated::program_commands,
        .framework_manifests = generated::framework_manifests,
        .capabilities = {std::begin(generated::capabilities), std::end(generated::capabilities)},
        .script_hashes = {generated::script_hashes.begin(), generated::script_hashes.end()},
    };
}

// The details are worded to fit these sentences; those of the two pattern errors already begin
// with "capability". The last return is reached only by a value outside the listed kinds.
std::string to_message(const BuildError& error) {
    switch (error.kind) {
        case BuildErrorKind::bad_version:
            return fmt::format("the version `{}` is not a semantic version", error.detail);
        case BuildErrorKind::bad_table:
            return fmt::format("a permission table does not read: {}", error.detail);
        case BuildErrorKind::unknown_permission:
            return fmt::format("unknown permission `{}`", error.detail);
        case BuildErrorKind::bad_window_pattern:
            return fmt::format("malformed window pattern in {}", error.detail);
        case BuildErrorKind::bad_url_pattern:
            return fmt::format("malformed URL pattern in {}", error.detail);
    }
    return "unknown failure";
}

// Uses the built-in settings and tables; the other overload takes both from the caller, so a build
// can run on different ones.
std::expected<Context, BuildError> build() { return build(default_settings(), embedded_tables()); }

std::expected<Context, BuildError> build(const Settings& settings, const Tables& tables) {
    Context context;
    context.identifier = std::string{identifier};
    context.product_name = std::string{product_name};
    context.version = CORVANE_VERSION;
    context.content_security_policy = content_security_policy(settings);
    context.script_hashes.assign(tables.script_hashes.begin(), tables.script_hashes.end());
    // Both policies are kept: the plain one, and this one with the script hashes added.
    context.served_content_security_policy =
        with_script_hashes(context.content_security_policy, context.script_hashes);
    context.asset_root = std::string{asset_root};
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};

    context.update_endpoint = fmt::format("https://{}{}", settings.maker_web_host, update_feed_path);
    context.update_pubkey = settings.updater_pubkey;
    nlohmann::ordered_json deep_link;
    deep_link["desktop"]["schemes"] = nlohmann::ordered_json::array({std::string{deep_link_scheme}});
    context.plugins.emplace("deep-link", std::move(deep_link));
    nlohmann::ordered_json updater;
    // The endpoint and key are copied from the Context's own fields, so the updater plugin's
    // settings agree with them.
    updater["endpoints"] = nlohmann::ordered_json::array({context.update_endpoint});
    updater["pubkey"] = context.update_pubkey;
    context.plugins.emplace("updater", std::move(updater));

    // A CORVANE_VERSION that does not parse stops the build before any table is read.
    auto version = parse_version(context.version);
    if (!version) return std::unexpected(version.error());
    context.package = PackageInfo{
        .name = std::string{product_name},
        .version = std::move(*version),
        .authors = "Harbrook",
        .description = "My Corvane \u2014 the desktop shell for the Corvane workspaces web app",
        .package_name = "my-corvane",
    };

    auto manifests = read_manifests(tables);
    if (!manifests) return std::unexpected(manifests.error());
    context.manifests = std::move(*manifests);

    // All capabilities are collected before the first grant is made, since the sort below needs
    // the whole list.
    std::vector<Capability> capabilities;
    for (const auto text : tables.capabilities) {
        auto capability = read_capability(text, settings);
        if (!capability) return std::unexpected(capability.error());
        capabilities.push_back(std::move(*capability));
    }
    // A key's grants stand in capability order, so the lists come out the
    // same whatever order the build found the files in.
    std::sort(capabilities.begin(), capabilities.end(),
              [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });
    for (const auto& capability : capabilities)
        if (auto added = add_grants(context.manifests, capability, context); !added)
            return std::unexpected(added.error());

    context.default_window_icon = default_icon();
    return context;
}

}  // namespace corvane::app::config
