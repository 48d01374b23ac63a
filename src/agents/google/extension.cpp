/*
 * Fetches the pinned extension archive, installs it under the data folder, and prepares the copies
 * and command line for running it. ensure_extension downloads to a temporary file and passes it to
 * install_archive, which checks size, digest and listing, unpacks into a staging folder and
 * renames that into place. install_copy duplicates an installed folder for one account, and
 * direct_command describes the process to start in such a folder. Only ensure_extension takes the
 * install lock; install_archive and the copy functions block and take none, so they run off the
 * event loop and leave ordering to their caller.
 */
#include "agents/google/extension.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/google/listing/listing.h"
#include "agents/google/names/names.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "durable/durable.h"
#include "log/log.h"
#include "net/http_client.h"
#include "rt/mutex.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/digest.h"
#include "text/utf8.h"
#include "ua/ua.h"

namespace corvane::agents::google {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view extension_log = "corvane::agents::google";

// Gives most failures here the same word, so the step that failed is not in the result. Two cases
// say more: a digest mismatch is logged, and a listing refusal is returned with its own text.
std::unexpected<std::string> refused() { return std::unexpected(std::string{unavailable}); }

// Reads the manifest as well as the archive. None means the file could not be read; an empty file
// gives an empty string.
std::optional<std::string> read_archive(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Unpacks into the staging folder and checks what came out; the caller
// removes the staging folder whatever happens.
bool unpack_checked(const fs::path& archive, const fs::path& staging) {
    // The order matters: tree_is_plain runs before the manifest is opened, so nothing from the
    // archive is read until the shape of the tree has passed.
    const auto unpacked = run_tar(tar(), {"-xzf", archive.string(), "-C", staging.string()}, false);
    if (!unpacked || unpacked->status != 0) return false;
    if (!tree_is_plain(staging) || !copy_present(staging)) return false;
    const auto manifest = read_archive(staging / std::string{manifest_file});
    if (!manifest) return false;
    // Parsing with exceptions off turns malformed JSON into a discarded value, which is refused
    // like a missing version.
    const auto parsed = nlohmann::json::parse(*manifest, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    const auto version = parsed.find("version");
    return version != parsed.end() && version->is_string() && version->get<std::string>() == ext_version;
}

// Installs wait for each other: a second one would remove the folder the
// first one's connection is copying from.
rt::AsyncMutex& install_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

// `local` becomes part of a path, so it must pass valid_local before anything is joined. If `work`
// passes, the folder "watch" with the suffix ".json" gives google/watch/work.json, and "accounts"
// without a suffix gives google/accounts/work.
std::optional<std::filesystem::path> under_google(const fs::path& data_dir, std::string_view local,
                                                  std::string_view folder, std::string_view suffix = {}) {
    if (!valid_local(local)) return std::nullopt;
    return data_dir / "google" / std::string{folder} / fmt::format("{}{}", local, suffix);
}

}  // namespace

// The URL follows release_tag, while unpack_checked compares the manifest with ext_version. A move
// to another release has to change both, and the digest, together; otherwise the install refuses.
const Release& pinned_release() {
    // The digest of the published archive goes here once it is known; no
    // archive has this one, so until then every install refuses.
    static const Release value{
        .url = fmt::format("https://github.com/gemini-cli-extensions/workspace/releases/download/{}/{}", release_tag,
                           archive_name),
        .sha256 = std::string(64, '0'),
    };
    return value;
}

const std::string& default_switch_list() {
    static const std::string value = fmt::format("{}", fmt::join(default_switches, ","));
    return value;
}

std::optional<std::string> overrides_on(std::string_view feature) {
    struct Feature {
        std::string_view name;
        std::array<std::string_view, 7> entries;
    };
    // The array has room for the longest list, Gmail's seven. Shorter lists are filled up with
    // empty views, which equal no entry of default_switches.
    static constexpr std::array<Feature, 4> features{{
        {"docs.write", {"docs.create:off", "docs.writeText:off", "docs.replaceText:off", "docs.formatText:off"}},
        {"drive.write",
         {"drive.createFolder:off", "drive.moveFile:off", "drive.trashFile:off", "drive.renameFile:off"}},
        {"calendar.write",
         {"calendar.createEvent:off", "calendar.updateEvent:off", "calendar.respondToEvent:off",
          "calendar.deleteEvent:off"}},
        {"gmail.write",
         {"gmail.modify:off", "gmail.batchModify:off", "gmail.modifyThread:off", "gmail.createDraft:off",
          "gmail.sendDraft:off", "gmail.createLabel:off", "gmail.send:off"}},
    }};
    for (const auto& candidate : features) {
        if (candidate.name != feature) continue;
        // Filters default_switches instead of building a new list, so the order stays and
        // unrelated tools remain off. "docs.write" drops 4 of the 25 entries and leaves 21;
        // "gmail.write" drops 7 and leaves 18, with gmail.downloadAttachment:off still among them.
        std::vector<std::string_view> kept;
        for (const auto entry : default_switches)
            if (std::ranges::find(candidate.entries, entry) == candidate.entries.end()) kept.push_back(entry);
        return fmt::format("{}", fmt::join(kept, ","));
    }
    return std::nullopt;
}

// The version is part of the path, so another ext_version installs beside this folder instead of
// over it.
fs::path ext_dir(const fs::path& data_dir) { return data_dir / "google" / "ext" / std::string{ext_version}; }

std::optional<fs::path> account_dir(const fs::path& data_dir, std::string_view local) {
    return under_google(data_dir, local, "accounts");
}

std::optional<fs::path> direct_dir(const fs::path& data_dir, std::string_view local) {
    return under_google(data_dir, local, "direct");
}

std::optional<fs::path> watch_file(const fs::path& data_dir, std::string_view local) {
    return under_google(data_dir, local, "watch", ".json");
}

// Any file system error counts as absent. Only two files are looked at, so the rest of the tree
// depends on install_archive moving a fully checked folder into place in one rename.
bool copy_present(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / std::string{manifest_file}, error) &&
           fs::is_regular_file(folder / std::string{entry_script}, error);
}

asio::awaitable<std::expected<fs::path, std::string>> ensure_extension(rt::Runtime& runtime, fs::path data_dir,
                                                                       Release release) {
    const auto dest = ext_dir(data_dir);
    // The common case returns without the lock. The same test after the lock catches an install
    // that finished while this call waited; without it the second caller would download again and
    // remove a folder already in use.
    if (copy_present(dest)) co_return dest;
    auto held = co_await install_lock().lock();
    if (copy_present(dest)) co_return dest;

    auto client = net::HttpClient::create(
        runtime, net::HttpClientOptions{.user_agent = std::string{ua::ua()}, .max_body = archive_limit});
    if (!client) co_return refused();
    net::HttpRequest request{.url = release.url,
                             .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(download_timeout),
                             .redirects = net::Redirects::follow};
    auto answer = co_await client->send(std::move(request));
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body.size() > archive_limit)
        co_return refused();

    std::error_code error;
    fs::create_directories(data_dir / "google", error);
    if (error) co_return refused();
    // A random name keeps this download apart from any file an earlier, interrupted run left
    // behind.
    const auto download = data_dir / "google" / fmt::format(".download-{}.tar.gz", rt::random_hex());
    auto write = [&download, &answer] {
        return durable::write_atomic(download, answer->body, durable::Private::no).has_value();
    };
    if (!co_await rt::blocking(runtime, std::move(write))) co_return refused();
    // Frees the body, up to 16 MiB, before install_archive reads the same bytes back from disk.
    answer->body = {};

    // The lambda borrows locals of this coroutine, which stay alive because the coroutine is
    // suspended until the work ends. Exceptions from the file system or from allocation become the
    // ordinary refusal.
    auto installed = co_await rt::blocking(runtime, [&]() -> std::expected<void, std::string> {
        try {
            return install_archive(download, release.sha256, dest);
        } catch (const std::exception&) {
            return refused();
        }
    });
    // Runs whether or not the install succeeded, so the archive does not stay behind; the result
    // is looked at only afterwards.
    fs::remove(download, error);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return dest;
}

std::expected<void, std::string> install_archive(const fs::path& archive, std::string_view sha256,
                                                 const fs::path& dest) {
    // The digest is taken over the bytes on disk, the file tar is given next, and not over the
    // downloaded body. Size and digest are tested together, so a file that is too large is logged
    // as a mismatch too.
    const auto bytes = read_archive(archive);
    if (!bytes) return refused();
    if (bytes->size() > archive_limit || text::sha256_hex(*bytes) != sha256) {
        log::warn(extension_log, "{}", digest_mismatch);
        return refused();
    }
    const auto listed = run_tar(tar(), {"-tzf", archive.string()}, true);
    if (!listed || listed->status != 0) return refused();
    // Names are checked from tar's listing while nothing has been written yet. lossy_utf8 comes
    // first because tar's output may hold bytes that are not UTF-8.
    if (auto refusal = check_listing(text::lossy_utf8(listed->output))) return std::unexpected(std::move(*refusal));
    if (!dest.has_parent_path()) return refused();
    std::error_code error;
    fs::create_directories(dest.parent_path(), error);
    if (error) return refused();
    // Staging sits beside `dest` so that the rename stays within one parent folder.
    // create_directory returns false for a name that already exists, so a leftover folder is never
    // unpacked into.
    const auto staging = dest.parent_path() / fmt::format(".unpack-{}", rt::random_hex());
    if (!fs::create_directory(staging, error) || error) return refused();
    if (!unpack_checked(archive, staging)) {
        fs::remove_all(staging, error);
        return refused();
    }
    // The old folder goes only after the new tree has passed its checks. If the rename then fails,
    // `dest` is absent, copy_present is false and the next ensure_extension installs again.
    fs::remove_all(dest, error);
    fs::rename(staging, dest, error);
    if (error) {
        fs::remove_all(staging, error);
        return refused();
    }
    return {};
}

std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return std::unexpected(error);
    fs::directory_iterator it{source, error};
    if (error) return std::unexpected(error);
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::unexpected(error);
        // symlink_status does not follow links, so a link is neither a regular file nor a
        // directory here and is skipped. Following it could copy content from outside `source`.
        const auto status = it->symlink_status(error);
        if (error) return std::unexpected(error);
        const auto to = target / it->path().filename();
        if (fs::is_regular_file(status)) {
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, error);
            if (error) return std::unexpected(error);
            fs::permissions(to, status.permissions(), error);
            if (error) return std::unexpected(error);
        } else if (fs::is_directory(status)) {
            if (auto copied = copy_tree(it->path(), to); !copied) return copied;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // entering its body. This check keeps a partly read folder from passing as a full copy.
    if (error) return std::unexpected(error);
    return {};
}

std::expected<void, std::string> install_copy(const fs::path& source, const fs::path& target) {
    // Comes before the removal, so a missing source leaves an existing target as it was.
    if (!copy_present(source)) return std::unexpected(std::string{"the extension is not installed"});
    std::error_code error;
    // copy_tree merges into what it finds. Removing the target first keeps files that `source` no
    // longer has from surviving in the new copy.
    fs::remove_all(target, error);
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), error);
        if (error) return std::unexpected(error.message());
        fs::permissions(target.parent_path(), fs::perms::owner_all, error);
    }
    if (auto copied = copy_tree(source, target); !copied) {
        // A half-made copy could still satisfy copy_present, so it is removed. The message uses
        // the error held in `copied`, since `error` is overwritten here.
        fs::remove_all(target, error);
        return std::unexpected(fmt::format("could not copy the extension: {}", copied.error().message()));
    }
    fs::permissions(target, fs::perms::owner_all, error);
    return {};
}

// Only the first path is tested. When neither exists, the failure shows up in run_tar.
std::string tar() {
    struct stat info {};
    return ::stat("/usr/bin/tar", &info) == 0 ? "/usr/bin/tar" : "/bin/tar";
}

std::optional<fs::path> node_of(const shellenv::ShellEnv& env) { return shellenv::which_in(env.path_string(), "node"); }

// The child sees only what is listed here, because its environment starts out cleared. Error
// output goes to null, so no pipe has to be drained for it.
process::Command direct_command(const fs::path& node, const fs::path& folder,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                std::string_view switches) {
    process::Command command{.program = node.string(),
                             .args = {(folder / std::string{entry_script}).string()},
                             .clear_env = true,
                             .env = {},
                             .cwd = folder,
                             .stdin_mode = process::Stdio::piped,
                             .stdout_mode = process::Stdio::piped,
                             .stderr_mode = process::Stdio::null};
    // These three win over the caller's values: a pair of the same name in `env` is dropped before
    // they are appended, so the child does not get two values for one of them.
    const std::pair<std::string_view, std::string> own[] = {
        {file_storage_variable, "true"},
        {switches_variable, std::string{switches}},
        {browser_variable, std::string{no_browser}},
    };
    for (const auto& pair : env) {
        const bool replaced = std::ranges::any_of(own, [&](const auto& mine) { return mine.first == pair.first; });
        if (!replaced) command.env.push_back(pair);
    }
    for (const auto& [name, value] : own) command.env.emplace_back(std::string{name}, value);
    return command;
}

}  // namespace corvane::agents::google
