/*
 * Checks how settings and embedded tables become the program's configuration: identity, permission
 * manifests, access list and content security policy. The AppConfig fixture builds a fresh context
 * for each of its tests from fixed hosts, and the tests compare it with literal values or ask its
 * access list about hand-made local and remote callers. Tests of malformed tables and script
 * hashes take a new copy of the embedded tables, change it and build again. A second fixture hands
 * a built policy and access list to a running framework app and lets a page report what it could
 * do. The last test covers the inline script scanner, whose hashes feed the policy.
 */
#include "app/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/constants/constants.h"
#include "app/csp_scan.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "support/core.h"
#include "support/display.h"

namespace corvane {
namespace {

namespace config = app::config;
using framework::Caller;
using framework::PageKind;

// Hosts of a test build, so the golden texts do not follow a build's
// overrides.
config::Settings test_settings() {
    // These values come back inside the expected texts below: the maker host in the updater
    // endpoint and the remote grants, the sites domain in frame-src, the font hosts in style-src
    // and font-src. Changing one here means changing those literals too.
    return config::Settings{
        .maker_web_host = "maker.test",
        .hosted_sites_domain = "sites.test",
        .font_stylesheet_host = "fonts.css.test",
        .font_file_host = "fonts.files.test",
        .updater_pubkey = "cHVia2V5",
    };
}

// Throws instead of asserting because it initialises a fixture member, and a fatal GoogleTest
// assertion can be used only in a function that returns void.
config::Context must_build() {
    auto result = config::build(test_settings(), config::embedded_tables());
    if (!result) throw std::runtime_error(config::to_message(result.error()));
    return std::move(*result);
}

// The window label doubles as the webview label, so a case names one label and both fields of the
// caller agree.
Caller local(std::string_view window) {
    return Caller{.window = window, .webview = window, .kind = PageKind::local,
                  .url = "corvane-asset://localhost/redezidid/index.html"};
}
// Tests about windows keep the default address on the maker's host; tests about scheme, host or
// port pass their own.
Caller remote(std::string_view window, std::string_view url = "https://maker.test/workspaces/home") {
    return Caller{.window = window, .webview = window, .kind = PageKind::remote, .url = url};
}

class AppConfig : public testing::Test {
protected:
    // Asks the access check about each key in the table instead of reading the grants, so the
    // result is what a call would really get. A set makes the comparison independent of order.
    [[nodiscard]] std::set<std::string> allowed_keys(const Caller& caller) const {
        std::set<std::string> keys;
        for (const auto& [key, grants] : c.access_table)
            if (c.access.allows(key, caller)) keys.insert(key);
        return keys;
    }
    // Every command of the program's own manifest.
    [[nodiscard]] std::vector<std::string> program_commands() const {
        // A command has both an allow and a deny permission, so taking just the allow ones lists
        // it once. The result follows the order of the permission identifiers, which the access
        // list test relies on when it compares whole vectors.
        std::vector<std::string> commands;
        for (const auto& [identifier, permission] :
             c.manifests.at(std::string{config::program_manifest_key}).permissions)
            if (identifier.starts_with("allow-")) commands.push_back(permission.commands_allowed.at(0));
        return commands;
    }

    // GoogleTest makes a new fixture object for each test, so this is built anew each time, and
    // const keeps a test from altering it. Loops below that name their variable c hide this
    // member.
    const config::Context c = must_build();
};

TEST_F(AppConfig, IdentityPackageAndPlugins) {
    EXPECT_EQ(c.identifier, "com.harbrook.redezidid");
    EXPECT_EQ(c.product_name, "My Corvane");
    EXPECT_EQ(c.version, "0.63.1");
    // The outer parentheses are needed because commas inside braces would otherwise split the
    // macro's arguments.
    EXPECT_EQ(c.package.version, (config::Version{.major = 0, .minor = 63, .patch = 1}));
    EXPECT_EQ(c.package.name, "My Corvane");
    EXPECT_EQ(c.package.authors, "Harbrook");
    EXPECT_EQ(c.package.package_name, "my-corvane");
    // The size counts bytes, not characters: the em dash looked for on the next line takes three
    // of them in UTF-8.
    EXPECT_EQ(c.package.description.size(), 67u);
    EXPECT_NE(c.package.description.find("\u2014"), std::string::npos);
    EXPECT_EQ(c.asset_root, "/corvane/web");

    ASSERT_EQ(c.plugins.size(), 2u);
    // Comparing the dumped text fixes the order of keys and the absence of extra fields as well as
    // the values.
    EXPECT_EQ(c.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["corvane"]}})");
    EXPECT_EQ(c.plugins.at("updater").dump(),
              R"({"endpoints":["https://maker.test/downloads/redezidid/latest.json"],"pubkey":"cHVia2V5"})");

    // 32 by 32 pixels at 4 bytes each make 4096 bytes, with alpha as the last byte of a pixel.
    // Index 3 is thus the alpha of the first pixel, and row 16, column 16 has its alpha at (16 *
    // 32 + 16) * 4 + 3 = 2115.
    EXPECT_EQ(c.default_window_icon.size(), 4096u);
    EXPECT_EQ(c.default_window_icon[3], 0) << "the corners stay transparent";
    EXPECT_EQ(c.default_window_icon[(16 * 32 + 16) * 4 + 3], 0xff) << "the middle is opaque";
}

TEST_F(AppConfig, DefaultBuildUsesTheBuiltInSettings) {
    // Built without arguments, so the expected addresses are put together from the maker host
    // constant and stay right when a build overrides it.
    auto built = config::build();
    ASSERT_TRUE(built) << config::to_message(built.error());
    EXPECT_EQ(built->update_endpoint,
              "https://" + std::string{app::constants::maker_web_host} + "/downloads/redezidid/latest.json");
    // The last grant of app_info is the one for remote pages; the first is for local pages and has
    // no remote address.
    EXPECT_EQ(built->access_table.at("app_info").back().remote_url,
              "https://" + std::string{app::constants::maker_web_host} + "/*");
    EXPECT_TRUE(built->access.allows(
        "app_info", remote("main", "https://" + std::string{app::constants::maker_web_host} + "/x")));

    // The signing key is the two-line minisign public key file as Base64.
    const std::string_view key = built->update_pubkey;
    // 152 Base64 characters are 38 groups of four, which decode to 38 * 3 = 114 bytes, padding
    // included.
    ASSERT_EQ(key.size(), 152u);
    std::string decoded(key.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    // EVP_DecodeBlock returns -1 on malformed input, which must be caught before the length is
    // converted to an unsigned size.
    ASSERT_GT(length, 0);
    // The returned length counts padding as zero bytes, so one byte is cut for each trailing
    // equals sign: 114 becomes 112 for two of them. MatchesRegex matches the whole text, so a
    // leftover zero byte would make it fail.
    decoded.resize(static_cast<std::size_t>(length) - (key.ends_with("==") ? 2 : key.ends_with("=") ? 1 : 0));
    // The second line has 2 + 54 = 56 Base64 characters, which is 42 bytes: a minisign key's 2
    // byte algorithm, 8 byte key id and 32 byte public key.
    EXPECT_THAT(decoded, testing::MatchesRegex("untrusted comment: [^\n]*\nRW[A-Za-z0-9+/]{54}\n"));
}

TEST_F(AppConfig, ManifestsGiveEveryCommandAnAllowAndADenyPermission) {
    const auto& manifests = c.manifests;
    // An absent default_set means that the manifest has no default set at all, which is not the
    // same as an empty one. The program's own manifest is the one row without it.
    struct Expect {
        std::string key;
        std::size_t commands;
        std::optional<std::size_t> default_set;
    };
    const Expect expected[] = {
        {"core", 0, 9},          {"core:app", 16, 8},     {"core:event", 4, 4},      {"core:image", 5, 5},
        {"core:menu", 22, 22},   {"core:path", 8, 8},     {"core:resources", 1, 1},  {"core:tray", 12, 12},
        {"core:webview", 18, 4}, {"core:window", 79, 28}, {"deep-link", 4, 1},       {"program", 79, std::nullopt},
        {"updater", 4, 4},       {"window-state", 3, 3},
    };
    // Together with the lookup by key below, the equal count means that a manifest added without a
    // row here fails the test.
    ASSERT_EQ(manifests.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        const auto& manifest = manifests.at(e.key);
        // One allow and one deny permission per command: the 79 commands of core:window give 158
        // permissions, and core with no commands gives none.
        EXPECT_EQ(manifest.permissions.size(), 2 * e.commands);
        EXPECT_EQ(manifest.default_set ? std::optional{manifest.default_set->size()} : std::nullopt, e.default_set);
        std::set<std::string> allowed, denied;
        for (const auto& [identifier, permission] : manifest.permissions) {
            // The prefix decides which of the two lists must hold the command; the other must be
            // empty, so that no permission both allows and denies.
            const bool allow = identifier.starts_with("allow-");
            const auto& commands = allow ? permission.commands_allowed : permission.commands_denied;
            // Fatal, because the first element is read right after this.
            ASSERT_EQ(commands.size(), 1u) << identifier;
            EXPECT_TRUE((allow ? permission.commands_denied : permission.commands_allowed).empty()) << identifier;
            // The identifier must be derivable from the command, with underscores turned into
            // hyphens: agent_session_share_result belongs to allow-agent-session-share-result.
            EXPECT_EQ(identifier, allow ? config::allow_permission(commands[0]) : config::deny_permission(commands[0]));
            (allow ? allowed : denied).insert(commands[0]);
        }
        // Equal sets mean that no command has an allow without its deny or the reverse. With the
        // permission count checked above, the size also rules out two permissions for the same
        // command.
        EXPECT_EQ(allowed, denied);
        EXPECT_EQ(allowed.size(), e.commands);
    }

    const auto& program = manifests.at("program").permissions;
    EXPECT_EQ(program.at("allow-agent-session-share-result").commands_allowed,
              std::vector<std::string>{"agent_session_share_result"});
    EXPECT_TRUE(program.contains("allow-agent-energy-check"));
    EXPECT_TRUE(program.contains("deny-agent-energy-check"));
    // Ordered by identifier: every allow before every deny.
    EXPECT_TRUE(program.begin()->first.starts_with("allow-"));
    EXPECT_TRUE(program.rbegin()->first.starts_with("deny-"));
}

TEST_F(AppConfig, AccessListHasTheResolvedGrants) {
    const auto& table = c.access_table;
    // Keys and grants are counted apart because a key can hold several grants: text_size alone has
    // four.
    std::size_t grants = 0;
    for (const auto& [key, list] : table) grants += list.size();
    EXPECT_EQ(table.size(), 162u);
    EXPECT_EQ(grants, 195u);
    EXPECT_TRUE(c.deny_table.empty());

    // The 78 served program commands: every program command but the energy check.
    std::vector<std::string> served;
    // Keys of plugin commands start with "plugin:"; what remains are the program's own commands.
    for (const auto& [key, list] : table)
        if (!key.starts_with("plugin:")) served.push_back(key);
    std::vector<std::string> expected = program_commands();
    // The manifest knows 79 program commands, and this one is granted to no window, which leaves
    // 78.
    std::erase(expected, "agent_energy_check");
    EXPECT_EQ(served.size(), 78u);
    // Compares order too: the table's order by command name has to match the manifest's order by
    // permission identifier.
    EXPECT_EQ(served, expected);

    // Gives one name per grant and does not merge repeats, so a capability that grants a command
    // twice appears twice, as main does for plugin:event|listen. The key must be in the table,
    // since the lookup result is used unchecked.
    auto capabilities = [&](std::string_view key) {
        std::vector<std::string> out;
        for (const auto& grant : table.find(key)->second) out.push_back(grant.capability);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(capabilities("text_size"), (V{"call", "main", "mockup", "remote-workspaces"}));
    EXPECT_EQ(capabilities("plugin:event|listen"), (V{"call", "main", "main", "mockup", "remote-workspaces"}));
    EXPECT_EQ(capabilities("window_control"), (V{"main", "mockup", "remote-workspaces"}));
    EXPECT_EQ(capabilities("plugin:event|emit"), (V{"call", "main"}));
    EXPECT_EQ(capabilities("plugin:window|internal_toggle_maximize"), (V{"call", "main", "mockup"}));
    EXPECT_EQ(capabilities("plugin:window-state|save_window_state"), (V{"main"}));
    EXPECT_EQ(capabilities("plugin:app|framework_version"), (V{"main"}));

    // The local grant comes first and the remote one last. The local grant carries no remote
    // address and covers more windows; the remote one is limited to main and item windows on the
    // maker's host.
    const auto& main_grant = table.at("app_info").front();
    EXPECT_EQ(main_grant.windows, (V{"assistant", "item-*", "main", "session-*"}));
    EXPECT_EQ(main_grant.remote_url, std::nullopt);
    const auto& remote_grant = table.at("app_info").back();
    EXPECT_EQ(remote_grant.windows, (V{"item-*", "main"}));
    EXPECT_EQ(remote_grant.remote_url, "https://maker.test/*");
    for (const auto& [key, list] : table)
        for (const auto& grant : list) EXPECT_TRUE(grant.webviews.empty()) << key;
}

TEST_F(AppConfig, CallChecksFollowTheAccessList) {
    // Bound to its own name here because the loop variable below hides the fixture's c.
    const auto& access = c.access;
    struct Case {
        std::string_view key;
        Caller caller;
        bool allowed;
    };
    // A star in a window pattern also matches nothing, so "item-" and "mockup-" pass while
    // "mockup" without its hyphen does not. Host names compare without regard to case, so
    // MAKER.test is accepted, but another port or a subdomain is not.
    const Case cases[] = {
        {"agent_energy_check", local("main"), false},
        {"agent_energy_check", local("session-1"), false},
        {"agent_energy_check", remote("main"), false},
        {"app_info", local("main"), true},
        {"app_info", remote("main"), true},
        {"app_info", remote("item-7", "https://maker.test/?q=1"), true},
        {"app_info", local("call"), false},
        {"plugin:deep-link|get_current", local("main"), false},
        {"plugin:updater|check", local("main"), false},
        {"plugin:updater|download_and_install", local("main"), false},
        {"plugin:tray|new", local("main"), false},
        {"plugin:event|emit", local("mockup-1"), false},
        {"plugin:event|emit", local("call"), true},
        {"window_control", local("mockup-1"), true},
        {"window_control", local("call"), false},
        {"plugin:event|unlisten", remote("main"), false},
        {"plugin:window|start_dragging", remote("item-2"), true},
        // Labels are matched whole.
        {"app_info", local("main2"), false},
        {"app_info", local("xmain"), false},
        {"window_control", local("mockup"), false},
        {"app_info", local("item-"), true},
        {"window_control", local("mockup-"), true},
        {"assistant_state", local("assistant"), true},
        {"assistant_state", local("assistant-browser"), false},
        // Remote pages: scheme, host and port exactly.
        {"app_info", remote("main", "https://other.test/"), false},
        {"app_info", remote("main", "http://maker.test/"), false},
        {"app_info", remote("main", "https://maker.test:8443/"), false},
        {"app_info", remote("main", "https://sub.maker.test/"), false},
        {"app_info", remote("main", "https://maker.test.other.test/"), false},
        {"app_info", remote("main", "https://MAKER.test/Path"), true},
        // A local grant never covers a remote page, whatever its address.
        {"agent_session_list", remote("main"), false},
        {"agent_session_list", remote("main", "corvane-asset://localhost/redezidid/index.html"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " from " << c.caller.window << " " << c.caller.url);
        EXPECT_EQ(access.allows(c.key, c.caller), c.allowed);
    }
}

TEST_F(AppConfig, WindowsReachExactlyTheirCapabilities) {
    // A lambda called on the spot lets the list be const although a command has to be erased from
    // it first.
    const std::vector<std::string> commands = [this] {
        auto all = program_commands();
        std::erase(all, "agent_energy_check");
        return all;
    }();
    const std::set<std::string> every_served(commands.begin(), commands.end());
    // Plugin commands are left out here, so this fixes the program commands a session window
    // reaches and says nothing about its plugin commands.
    std::set<std::string> session_programs;
    for (const auto& key : allowed_keys(local("session-abc")))
        if (!key.starts_with("plugin:")) session_programs.insert(key);
    EXPECT_EQ(session_programs, every_served);

    // These are exact sets, so an extra grant fails just as a missing one does. The call window
    // may emit events but not control its window; for mockup windows it is the other way round.
    EXPECT_EQ(allowed_keys(local("call")),
              (std::set<std::string>{"auth_get_token", "auth_refresh", "auth_status", "plugin:event|emit",
                                     "plugin:event|listen", "plugin:event|unlisten",
                                     "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging",
                                     "text_size"}));
    EXPECT_EQ(allowed_keys(local("mockup-9")),
              (std::set<std::string>{"auth_get_token", "auth_refresh", "auth_status", "plugin:event|listen",
                                     "plugin:event|unlisten", "plugin:window|internal_toggle_maximize",
                                     "plugin:window|start_dragging", "text_size", "window_control"}));
    EXPECT_EQ(allowed_keys(remote("main")),
              (std::set<std::string>{"app_info", "auth_begin_sign_in", "auth_get_token", "auth_refresh",
                                     "auth_sign_out", "auth_status", "machine_status", "open_item_window",
                                     "plugin:event|listen", "plugin:window|start_dragging", "text_size",
                                     "update_apply", "update_status", "window_control"}));
    // Item windows and main share the same remote grants, so a command given to one of them alone
    // would show here.
    EXPECT_EQ(allowed_keys(remote("item-1")), allowed_keys(remote("main")));

    // Nothing at all for the maker's pages outside main and item windows, for
    // other hosts anywhere, and for the in-app browser views.
    const Caller nothing[] = {
        remote("session-1"), remote("assistant"), remote("call"), remote("mockup-1"),
        remote("main", "https://other.test/"), local("panel-browser"), local("assistant-browser"),
        local("agent-view-3"), remote("agent-view-3"), local("mockup"), local("settings"),
    };
    for (const auto& caller : nothing) {
        SCOPED_TRACE(testing::Message() << caller.window << " " << caller.url);
        EXPECT_THAT(allowed_keys(caller), testing::IsEmpty());
    }
}

TEST_F(AppConfig, MalformedTablesStopTheBuild) {
    struct Case {
        std::string_view capability;
        config::BuildErrorKind kind;
    };
    // Each row is a single capability with one defect. "program:default" is unknown because the
    // program's manifest has no default set, and the last three rows are an unexpected field, a
    // wrong type and a repeated key, which count as a bad table.
    const Case cases[] = {
        {R"({"identifier":"x","windows":["main"],"remote_url":"no scheme","permissions":[]})",
         config::BuildErrorKind::bad_url_pattern},
        {R"({"identifier":"x","windows":["main"],"remote_url":"mailto:a@b.test","permissions":[]})",
         config::BuildErrorKind::bad_url_pattern},
        {R"({"identifier":"x","windows":[""],"permissions":[]})", config::BuildErrorKind::bad_window_pattern},
        {R"({"identifier":"x","windows":["item-?"],"permissions":[]})", config::BuildErrorKind::bad_window_pattern},
        {R"({"identifier":"x","windows":["main"],"webviews":["[a]"],"permissions":[]})",
         config::BuildErrorKind::bad_window_pattern},
        {R"({"identifier":"x","windows":["main"],"permissions":["allow-nothing-such"]})",
         config::BuildErrorKind::unknown_permission},
        {R"({"identifier":"x","windows":["main"],"permissions":["core:nothing:default"]})",
         config::BuildErrorKind::unknown_permission},
        {R"({"identifier":"x","windows":["main"],"permissions":["program:default"]})",
         config::BuildErrorKind::unknown_permission},
        {R"({"identifier":"x","windows":["main"],"permissions":[],"local":true})", config::BuildErrorKind::bad_table},
        {R"({"identifier":"x","windows":"main","permissions":[]})", config::BuildErrorKind::bad_table},
        {R"({"identifier":"x","identifier":"y","windows":[],"permissions":[]})", config::BuildErrorKind::bad_table},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capability);
        // A new copy for each case, so that the defect of an earlier row cannot cause the error of
        // a later one.
        auto tables = config::embedded_tables();
        tables.capabilities.push_back(c.capability);
        auto built = config::build(test_settings(), tables);
        // Fatal, because error() may be read only when the build failed.
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, c.kind) << config::to_message(built.error());
    }

    // The error can be read directly here: the first row of the loop used this same capability and
    // asserted that the build fails. The message must name both the capability and the offending
    // pattern.
    auto tables = config::embedded_tables();
    tables.capabilities.push_back(R"({"identifier":"x","windows":["main"],"remote_url":"no scheme","permissions":[]})");
    EXPECT_EQ(config::to_message(config::build(test_settings(), tables).error()),
              "malformed URL pattern in capability `x`: `no scheme`");
}

TEST_F(AppConfig, ContentSecurityPolicy) {
    // This policy carries no script hashes; they are added to the served policy, which is checked
    // further down.
    EXPECT_EQ(c.content_security_policy,
              "default-src 'self'; script-src 'self'; "
              "style-src 'self' 'unsafe-inline' https://fonts.css.test; "
              "font-src 'self' https://fonts.files.test data:; "
              "img-src 'self' https: data: blob:; media-src 'self' https: blob:; "
              "connect-src 'self' ipc: http://ipc.localhost https: wss: http://127.0.0.1:* ws://127.0.0.1:* "
              "http://localhost:* ws://localhost:*; "
              "frame-src about: https://*.sites.test; object-src 'none'; frame-ancestors 'self'");

    auto tables = config::embedded_tables();
    // The order matters: the hashes are expected after 'self' in script-src in the order given
    // here, with the rest of the policy unchanged. The first one is the hash that the CspScan test
    // computes from its sample script.
    tables.script_hashes = {"'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='",
                            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"};
    auto built = config::build(test_settings(), tables);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->served_content_security_policy,
              "default-src 'self'; script-src 'self' 'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng=' "
              "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; "
              "style-src 'self' 'unsafe-inline' https://fonts.css.test; "
              "font-src 'self' https://fonts.files.test data:; "
              "img-src 'self' https: data: blob:; media-src 'self' https: blob:; "
              "connect-src 'self' ipc: http://ipc.localhost https: wss: http://127.0.0.1:* ws://127.0.0.1:* "
              "http://localhost:* ws://localhost:*; "
              "frame-src about: https://*.sites.test; object-src 'none'; frame-ancestors 'self'");
}

// The build's hash list is the list of every inline script of the pages as
// they are now: a page edited without the build step re-running shows here.
TEST_F(AppConfig, ScriptHashesCoverThePagesInlineScripts) {
    std::vector<std::filesystem::path> pages;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(support::source_dir() / "web"))
        if (entry.is_regular_file() && entry.path().extension() == ".html") pages.push_back(entry.path());
    // Directory iteration has no specified order, while the hash list is compared in order, so the
    // pages are sorted first.
    std::sort(pages.begin(), pages.end());
    std::vector<std::string> expected;
    for (const auto& page : pages) {
        // Held in a named string because the scripts found in it are views into this text.
        const std::string html = support::read_file(page);
        for (auto script : app::csp_scan::inline_scripts(html)) {
            auto hash = app::csp_scan::script_hash(script);
            // A linear search rather than a set, since a script shared by several pages must be
            // listed once, at the place where it first appears.
            if (std::find(expected.begin(), expected.end(), hash) == expected.end()) expected.push_back(hash);
        }
    }
    EXPECT_EQ(c.script_hashes, expected);
    for (const auto& hash : c.script_hashes) {
        // A SHA-256 digest of 32 bytes is 44 characters in Base64; with the 7 of "sha256-" and two
        // quotes that makes 53.
        EXPECT_EQ(hash.size(), 53u) << hash;
        EXPECT_NE(c.served_content_security_policy.find(hash), std::string::npos) << hash;
    }
}

// The served policy and the access list, as WebKit and the framework apply
// them to a page of ours: an inline script runs only with its hash listed,
// a script file of the page's own origin runs, and a call follows the grants.
class AppConfigInWebKit : public testing::Test {
protected:
    // What a page says about itself: whether the script with a listed hash ran, whether the one
    // without ran, and how its app_info call ended.
    struct Report {
        std::string window;
        bool hashed = false;
        bool unhashed = false;
        std::string outcome;
    };

    // The temporary folder is a member, so it exists before this body runs and the homes are
    // redirected before the test creates the app.
    AppConfigInWebKit() {
        support::use_private_homes(home_.path());
    }

    // One display serves the whole suite. It is dropped explicitly at the end of the suite instead
    // of being left to the destruction of static objects after main.
    static void SetUpTestSuite() { display_ = std::make_unique<support::Display>(); }
    static void TearDownTestSuite() { display_.reset(); }

    static std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-config"};
};

std::unique_ptr<support::Display> AppConfigInWebKit::display_;

TEST_F(AppConfigInWebKit, PagesRunUnderThePolicyAndTheGrants) {
    // Must stay alive as long as the scripts below, which are views into it.
    const std::string html = support::read_file(support::source_dir() / "tests/app/config_pages/csp.html");
    const auto scripts = app::csp_scan::inline_scripts(html);
    ASSERT_EQ(scripts.size(), 2u);
    auto tables = config::embedded_tables();
    const std::string hashed = app::csp_scan::script_hash(scripts[0]);
    // Just the first of the page's two scripts gets its hash listed, so the policy has to let that
    // one run and block the second.
    tables.script_hashes = {hashed};
    auto context = config::build(test_settings(), tables);
    ASSERT_TRUE(context);

    auto created = framework::App::create(framework::AppConfig{
        .access = context->access,
        .content_security_policy = context->served_content_security_policy,
        .asset_root = "/corvane/config-test",
        .version = context->version,
    });
    ASSERT_TRUE(created);
    auto& app = **created;
    std::vector<Report> reports;
    std::vector<std::string> reached;
    // Runs for calls that passed the access check, so a refused call leaves no trace in reached.
    app.set_command_handler([&](framework::Invocation& call) {
        reached.push_back(call.window_label + " " + call.command);
        // The pages send their report as the arguments of auth_status, a command that both the
        // main and the call window are allowed to use. A command denied to one of them would never
        // arrive and the wait below would fail.
        if (call.command == "auth_status") {
            const auto& args = call.arguments;
            reports.push_back(Report{call.window_label, args.at("hashed").get<bool>(), args.at("unhashed").get<bool>(),
                                     args.at("outcome").get<std::string>()});
        }
        call.reply.resolve(nullptr);
        return framework::Handled::yes;
    });
    for (const char* label : {"main", "call"})
        ASSERT_TRUE(app.create_window(framework::WindowBuilder{.label = label,
                                                               .document = framework::Document::asset("csp.html")}));
    // Loading and scripts need the event loop, so it is pumped until both windows have reported.
    ASSERT_TRUE(support::pump_until([&] { return reports.size() == 2; }));

    // The windows may report in either order; sorted by label, "call" comes before "main".
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.window < b.window; });
    EXPECT_EQ(reports[0].window, "call");
    EXPECT_EQ(reports[0].outcome, "Command app_info not allowed by ACL");
    EXPECT_EQ(reports[1].window, "main");
    EXPECT_EQ(reports[1].outcome, "allowed");
    for (const auto& report : reports) {
        SCOPED_TRACE(report.window);
        EXPECT_TRUE(report.hashed);
        EXPECT_FALSE(report.unhashed);
    }
    // The missing "call app_info" shows that the refusal happened before the handler. The order is
    // left open because the two windows' calls can interleave.
    EXPECT_THAT(reached, testing::UnorderedElementsAre("main app_info", "main auth_status", "call auth_status"));
}

TEST(CspScan, FindsInlineScripts) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view html;
        V scripts;
    };
    // A script with a src attribute yields nothing, but srcset is not src, and a ">" inside a
    // quoted attribute does not end the tag. An empty script is skipped, and an unterminated one
    // runs to the end of the text.
    const Case cases[] = {
        {"<script>alert('Hello, world.');</script>", V{"alert('Hello, world.');"}},
        {R"(<script src="app.js"></script><script SRC=x.js defer></script>)", V{}},
        {"<SCRIPT type=\"module\">a()</SCRIPT >", V{"a()"}},
        {R"(<script data-note="a > b" srcset='x'>b()</script>)", V{"b()"}},
        {"<!-- <script>gone()</script> --><script>\n c() \n</script>", V{"\n c() \n"}},
        {"<scripts>no</scripts><noscript>no</noscript>", V{}},
        // Script text is raw: the first end tag ends it, even inside a string.
        {"<script>x = a < b ? '</script>';</script><script></script><script>d</script>", V{"x = a < b ? '", "d"}},
        {"<script>unterminated()", V{"unterminated()"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(app::csp_scan::inline_scripts(c.html), c.scripts);
    }
    // The hash covers the exact text between the tags and comes back with its quotes, ready to go
    // into script-src.
    EXPECT_EQ(app::csp_scan::script_hash("alert('Hello, world.');"),
              "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

}  // namespace
}  // namespace corvane
