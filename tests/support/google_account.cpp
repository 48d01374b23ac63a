/*
 * Builds what tests of the Google helper need on disk: a release archive, a login shell, a
 * scenario folder and a connected account. connect_google_account() packs an archive with
 * google_release(), installs it unless the data folder already has the extension, copies it for
 * the account, then adds token, key and record. GoogleScenario works through two files in one
 * folder: it writes scenario.json and reads log.jsonl. Its filtered readers all go through log(),
 * which parses the file afresh on each call.
 */
#include "support/google_account.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "agents/google/extension.h"
#include "agents/google/keys.h"
#include "agents/google/prepare.h"
#include "agents/google/states.h"
#include "support/acp_peer.h"
#include "text/digest.h"

namespace corvane::support {

namespace fs = std::filesystem;

fs::path google_extension_script() { return source_dir() / "tests" / "peers" / "google-extension.mjs"; }

std::string google_release(const ReleaseOptions& options) {
    TempDir work{"corvane-google-release"};
    const auto top = work / "release";
    fs::create_directories(top / "dist");
    write_file(top / "gemini-extension.json",
               nlohmann::ordered_json{{"name", "google-workspace"}, {"version", options.version}}.dump());
    // With `entry` off the archive still unpacks, but its dist folder has no index.js.
    if (options.entry) {
        // A script of its own folder's kind; the peer is an ES module.
        write_file(top / "dist" / "index.js",
                   fmt::format("import({});\n", nlohmann::json("file://" + google_extension_script().string()).dump()));
    }
    // The target is relative, so the link resolves wherever the archive is unpacked.
    if (options.symlink) fs::create_symlink("index.js", top / "dist" / "link");
    // Beside the packed folder, not inside it, so tar does not meet its own output.
    const auto archive = work / "release.tar.gz";
    // The same bytes at every call: one call's digest pins another's archive.
    const auto command = fmt::format(
        "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -C '{}' . | gzip -n > '{}'",
        top.string(), archive.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar -czf failed");
    return read_file(archive);
}

agents::shellenv::ShellEnv node_shell(const fs::path& home) {
    agents::shellenv::ShellEnv env;
    env.path = {node22().parent_path(), "/usr/bin", "/bin"};
    env.home = home.string();
    env.user = "tester";
    env.shell = "/bin/sh";
    return env;
}

GoogleScenario::GoogleScenario(fs::path home) : folder_{std::move(home) / ".google-extension"} {
    fs::create_directories(folder_);
    // An empty object replaces whatever an earlier scenario left under the same home; log.jsonl is
    // left as it is.
    write_file(folder_ / "scenario.json", "{}");
}

void GoogleScenario::set(const nlohmann::ordered_json& scenario) {
    // Only the "*" entry changes. The whole map is written again, so entries made by set_for()
    // stay in the file.
    scenarios_["*"] = scenario;
    write_file(folder_ / "scenario.json", scenarios_.dump());
}

void GoogleScenario::set_for(const fs::path& folder, const nlohmann::ordered_json& scenario) {
    scenarios_[folder.string()] = scenario;
    write_file(folder_ / "scenario.json", scenarios_.dump());
}

std::vector<nlohmann::ordered_json> GoogleScenario::log() const {
    std::vector<nlohmann::ordered_json> events;
    // Blank lines are skipped; any other line that is not valid JSON makes parse() throw.
    for (const auto& line : read_lines(folder_ / "log.jsonl"))
        if (!line.empty()) events.push_back(nlohmann::ordered_json::parse(line));
    return events;
}

std::vector<nlohmann::ordered_json> GoogleScenario::starts() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& event : log())
        if (event.contains("start")) out.push_back(event["start"]);
    return out;
}

std::vector<nlohmann::ordered_json> GoogleScenario::requests() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& event : log())
        if (event.contains("request")) out.push_back(event["request"]);
    return out;
}

// A call of tool "find" with one argument q = "a" comes out as: find {"q":"a"}. Requests with
// another method, or with none, are left out.
std::vector<std::string> GoogleScenario::tool_calls() const {
    std::vector<std::string> out;
    for (const auto& request : requests())
        if (request.value("method", "") == "tools/call")
            out.push_back(request["params"]["name"].get<std::string>() + " " + request["params"]["arguments"].dump());
    return out;
}

GoogleAccount connect_google_account(const fs::path& data_dir, std::string local, std::string_view origin,
                                     std::uint64_t owner, std::string key, std::string token, KeyIn key_in) {
    namespace google = agents::google;
    const auto ext = google::ext_dir(data_dir);
    // A second account in the same data folder reuses the installed extension and packs no new
    // archive.
    if (!google::copy_present(ext)) {
        TempDir work{"corvane-google-archive"};
        const auto bytes = google_release();
        write_file(work / "release.tar.gz", bytes);
        // The digest comes from the very bytes just written, so a refusal here is not a digest of
        // some other build.
        if (!google::install_archive(work / "release.tar.gz", text::sha256_hex(bytes), ext))
            throw std::runtime_error("the test release did not install");
    }
    const auto account = google::account_dir(data_dir, local);
    if (!account) throw std::runtime_error("not a local name: " + local);
    if (auto copied = google::install_copy(ext, *account); !copied) throw std::runtime_error(copied.error());
    write_file(*account / std::string{google::token_file_name}, token);
    if (key_in == KeyIn::keychain) {
        google::Keychain keychain;
        if (auto put = keychain.put(local, key); !put) throw std::runtime_error(put.error());
    } else {
        const auto direct = *google::direct_dir(data_dir, local);
        if (auto seeded = google::seed_direct(ext, *account, direct); !seeded) throw std::runtime_error(seeded.error());
        write_file(direct / std::string{google::key_file_name}, key);
    }
    // The record comes last: a throw in any step above leaves before this call marks the account
    // ready.
    google::set_state(data_dir, local, origin, owner, google::SignIn::ready, "person@example.com");
    return GoogleAccount{.local = std::move(local), .key = std::move(key), .token = std::move(token)};
}

}  // namespace corvane::support
