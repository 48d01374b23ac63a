/*
 * Serves the two secret tools over JSON-RPC and keeps the fetched values in private files under a
 * root folder, one folder per session and one file per secret. `handle` turns a request line into
 * a reply and passes tool calls to `SecretsState`, whose `fetch` checks the names, asks the
 * `Release` for the value, registers it for hiding and only then writes it. `forget` deletes one
 * file; `end` and `end_all` drop the hidden values and then the folders. Files are reached through
 * folders already opened, so a path swapped for a symbolic link meanwhile does not lead the work
 * elsewhere.
 */
#include "agents/signin/local_secrets/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/connection/process/process.h"
#include "agents/signin/local_secrets/secret_text.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "rt/off_worker.h"
#include "rt/random_id.h"
#include "text/trim.h"

namespace corvane::agents::local_secrets {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::local_secrets";
// The reply to an `initialize` whose `protocolVersion` is missing or no string; otherwise the
// client's own version is echoed.
constexpr std::string_view default_protocol = "2025-06-18";
constexpr std::string_view instructions =
    "Workspace secrets you may use. Look a secret up with Corvane's list_secrets first. fetch_secret(name) saves "
    "its value to a private file on this computer and replies with the file's path only. Use the file by path; "
    "never print, post or commit its contents. Call forget_secret(name) when you are done.";

// Reads `errno`, so call it straight after the failed call, before another one can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code error_of(int number) { return {number, std::generic_category()}; }

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return upper(c) || (c >= 'a' && c <= 'z'); }

// Opens a folder without following a symbolic link in its last step.
process::UniqueFd open_folder_at(int at, const char* name) {
    return process::UniqueFd{::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

// Looks at the open descriptor, not the path, so the folder checked is the one used afterwards.
// Any bit for group or others fails it: 0750 & 077 is 050, 0700 & 077 is 0.
bool private_folder(int fd) {
    struct stat info{};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Removes `name` inside the folder `at` with everything under it, never
// following a symbolic link; answers whether it went.
bool remove_at(int at, const char* name) {
    struct stat info{};
    if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(at, name, 0) == 0;
    auto folder = open_folder_at(at, name);
    if (folder) {
        // `closedir` also closes the descriptor its stream was made from, so the listing gets a
        // duplicate and `folder` stays open for the removals below.
        const int listed = ::dup(folder.get());
        if (DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr) {
            // The names are collected first, so that no entry is removed while the folder is still
            // being read.
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(entries)) {
                const std::string_view child{entry->d_name};
                if (child != "." && child != "..") names.emplace_back(child);
            }
            ::closedir(entries);
            for (const auto& child : names) remove_at(folder.get(), child.c_str());
        } else if (listed >= 0) {
            ::close(listed);
        }
    }
    // Fails while anything is left inside, so a child that could not be removed shows up here;
    // that is why the results of the inner calls are not looked at.
    return ::unlinkat(at, name, AT_REMOVEDIR) == 0;
}

// The root opened as write_private opens it; none for a root that is
// missing, a symbolic link (removed as such when `unlink_link`), not a
// folder, or not ours.
process::UniqueFd open_root(const std::filesystem::path& root, bool unlink_link) {
    struct stat info{};
    if (::lstat(root.c_str(), &info) != 0) return {};
    if (S_ISLNK(info.st_mode)) {
        if (unlink_link) static_cast<void>(::unlink(root.c_str()));
        return {};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return {};
    // `O_NOFOLLOW` again, although `lstat` saw a folder: the root could have been replaced by a
    // link between the two calls.
    return process::UniqueFd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

// Creates each level in turn: `/a/b` tries `/`, `/a` and `/a/b`. `EEXIST` says only that something
// has that name, not that it is a folder of ours, so `write_private` inspects the root afterwards.
std::error_code make_folders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    }
    return {};
}

Json tool_schema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"name", {{"type", "string"}, {"description", "The secret's name, as list_secrets shows it."}}}}},
                {"required", Json::array({"name"})},
                {"additionalProperties", false}};
}

Json tool_list() {
    return Json{
        {"tools",
         Json::array(
             {Json{{"name", "fetch_secret"},
                   {"description",
                    "Save a workspace secret you are granted to a private file on this computer. Replies with the "
                    "file's path and size, never the value. Use the file by path; never print, post or commit it."},
                   {"inputSchema", tool_schema()}},
              Json{{"name", "forget_secret"},
                   {"description", "Delete the file fetch_secret saved for this secret. Call it when you are done."},
                   {"inputSchema", tool_schema()}}})}};
}

// A missing member, one of another type and an object that is none all read as empty text. An
// empty secret name then fails `valid_secret_name`, and an empty method ends as "method not
// found".
std::string text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

}  // namespace

// The name becomes a file name, so the allowed characters leave out the slash and the dot.
// `API_KEY_2` passes; `2KEY` and `_KEY` fail, as the first character must be a capital letter.
bool valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !upper(name.front())) return false;
    if (name.starts_with("CORVANE_") || name.starts_with("VORN_")) return false;
    return std::ranges::all_of(name, [](char c) { return upper(c) || digit(c) || c == '_'; });
}

// The id becomes a folder name directly under the root. Refusing a leading dot rules out `.` and
// `..`, which would lead to the root itself or above it.
bool valid_session_folder(std::string_view sid) {
    if (sid.empty() || sid.size() > 128 || sid.front() == '.') return false;
    return std::ranges::all_of(sid, [](char c) { return letter(c) || digit(c) || c == '.' || c == '_' || c == '-'; });
}

// Expects `sid` and `name` to have passed the two checks above, as `fetch` sees to; here they are
// only tested for a zero byte. On success a file already saved under that name is replaced.
std::expected<std::filesystem::path, std::error_code> write_private(const std::filesystem::path& root,
                                                                   std::string_view sid, std::string_view name,
                                                                   std::string_view value) {
    const auto target = root / sid / name;
    // The system calls take C strings and would stop at a zero byte, working on a shorter name
    // than the one returned.
    if (target.native().find('\0') != std::string::npos) return std::unexpected(error_of(EINVAL));
    if (auto made = make_folders(root)) return std::unexpected(made);
    struct stat info{};
    if (::lstat(root.c_str(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::unexpected(error_of(EACCES));
    auto root_fd = process::UniqueFd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!root_fd) return std::unexpected(last_error());
    const std::string session{sid};
    // A second secret of the session finds the folder there already, hence `EEXIST` is fine.
    // `mkdirat` does not change the mode or owner of an existing folder, so `private_folder` tests
    // it below.
    if (::mkdirat(root_fd.get(), session.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    auto folder = open_folder_at(root_fd.get(), session.c_str());
    if (!folder) return std::unexpected(last_error());
    if (!private_folder(folder.get())) return std::unexpected(error_of(EACCES));

    const std::string final_name{name};
    // Written beside its final place, since a rename replaces a file in one step only within one
    // file system. The leading dot keeps it apart from secrets, whose names begin with a capital,
    // and `O_EXCL` refuses a name already taken.
    const std::string temporary = "." + final_name + "." + rt::random_hex();
    process::UniqueFd file{
        ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!file) return std::unexpected(last_error());
    // The error is passed in, and so read from `errno`, before `unlinkat` can change it.
    const auto fail = [&](std::error_code error) -> std::expected<std::filesystem::path, std::error_code> {
        static_cast<void>(::unlinkat(folder.get(), temporary.c_str(), 0));
        return std::unexpected(error);
    };
    std::size_t written = 0;
    // `write` may take fewer bytes than asked, so each round goes on from `written`; an
    // interrupted call is simply tried again.
    while (written < value.size()) {
        const auto wrote = ::write(file.get(), value.data() + written, value.size() - written);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        written += static_cast<std::size_t>(wrote);
    }
    // The bytes are flushed before the rename, so that the final name does not come to stand for a
    // file whose contents had not reached the disk.
    rt::note_blocking("fsync");
    if (::fsync(file.get()) != 0) return fail(last_error());
    file = process::UniqueFd{};
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), final_name.c_str()) != 0) return fail(last_error());
    return target;
}

void SecretsState::remember(std::string_view sid, std::string_view value) { released::add(sid, value); }

// `sid` and `name` are taken by value because the coroutine still needs them after it was
// suspended; `release` is borrowed and must outlive the wait. The result carries the path and the
// size, not the value.
asio::awaitable<std::expected<Fetched, std::string>> SecretsState::fetch(Release& release, std::string sid,
                                                                         std::string name) {
    if (!valid_secret_name(name) || !valid_session_folder(sid)) co_return std::unexpected(std::string{invalid_name});
    auto answer = co_await release.release(sid, name);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    SecretText value{std::move(*answer)};
    if (value.empty() || value.size() > value_limit) co_return std::unexpected(std::string{write_failed});
    // Hidden before it is written, so a failed write still leaves it hidden.
    remember(sid, value.view());
    // The lambda borrows from the coroutine's frame, so the write has to be over before the
    // coroutine goes on. It runs off the worker because writing and `fsync` block.
    auto write = [this, &sid, &name, &value] { return write_private(root_, sid, name, value.view()); };
    auto written = co_await rt::off_worker(std::move(write));
    if (!written) {
        log::warn(log_target, "agents: {} could not store a fetched secret", sid);
        co_return std::unexpected(std::string{write_failed});
    }
    co_return Fetched{.path = std::move(*written), .bytes = value.size()};
}

// Answers true when a file was deleted and false when there was none, so a repeated call is no
// error. The value stays hidden in the session's output: only the file goes here, while `end`
// drops the value.
std::expected<bool, std::string_view> SecretsState::forget(std::string_view sid, std::string_view name) {
    if (!valid_secret_name(name) || !valid_session_folder(sid)) return std::unexpected(invalid_name);
    auto root_fd = open_root(root_, false);
    if (!root_fd) return false;
    auto folder = open_folder_at(root_fd.get(), std::string{sid}.c_str());
    if (!folder) {
        // `errno` is still that of the failed open. No folder means the session has saved nothing;
        // any other cause, such as a link in its place, is reported.
        if (errno == ENOENT) return false;
        return std::unexpected(write_failed);
    }
    if (::unlinkat(folder.get(), std::string{name}.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(write_failed);
}

// The values are dropped for any `sid`; the check after it guards only the path, so that a name
// such as `..` does not reach `remove_at`.
void SecretsState::end(std::string_view sid) {
    released::end(sid);
    if (!valid_session_folder(sid)) return;
    if (auto root_fd = open_root(root_, true)) remove_at(root_fd.get(), std::string{sid}.c_str());
}

std::uint64_t SecretsState::end_all() {
    released::end_all();
    return sweep();
}

// Goes by what is on the disk, not by the sessions known in memory, so folders left by an earlier
// run go too. Counts the entries directly under the root that went: of three folders with one that
// could not be removed, it answers 2.
std::uint64_t SecretsState::sweep() {
    auto root_fd = open_root(root_, true);
    if (!root_fd) return 0;
    const int listed = ::dup(root_fd.get());
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        if (listed >= 0) ::close(listed);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view child{entry->d_name};
        if (child != "." && child != "..") names.emplace_back(child);
    }
    ::closedir(entries);
    std::uint64_t removed = 0;
    for (const auto& child : names)
        if (remove_at(root_fd.get(), child.c_str())) ++removed;
    return removed;
}

// An indent of -1 keeps the reply on one line. With the `replace` handler, bytes that are not
// valid UTF-8 become U+FFFD; the default handler would throw.
std::string rpc_result(const Json& id, const Json& result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string rpc_error(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
}

// The payload is serialized into a string of its own, JSON inside JSON: `{"forgotten":true}`
// arrives as the text `{\"forgotten\":true}`.
Json tool_text(const Json& payload, bool is_error) {
    return Json{{"content", Json::array({Json{{"type", "text"},
                                              {"text", payload.dump(-1, ' ', false, Json::error_handler_t::replace)}}})},
                {"isError", is_error}};
}

// No value means that nothing is to be sent back. A line that does not parse is answered with a
// null id, as its own cannot be read.
asio::awaitable<std::optional<std::string>> handle(std::string line, std::string sid, SecretsState& state,
                                                   Release& release) {
    auto parsed = json::parse(text::trim(line));
    if (!parsed) co_return rpc_error(nullptr, -32700, "parse error");
    const Json& request = *parsed;
    // A request without an id is a notification in JSON-RPC and gets no reply, not even for an
    // unknown method.
    if (!request.is_object() || !request.contains("id")) co_return std::nullopt;
    const Json id = request.at("id");
    const std::string method = text_member(request, "method");
    if (method.starts_with("notifications/")) co_return std::nullopt;
    const auto params_found = request.find("params");
    // Anything but an object counts as no parameters, so the lookups below can rely on having an
    // object.
    const Json params = params_found != request.end() && params_found->is_object() ? *params_found : Json::object();

    if (method == "ping") co_return rpc_result(id, Json::object());
    if (method == "initialize") {
        const auto version = params.find("protocolVersion");
        Json result{{"protocolVersion", version != params.end() && version->is_string() ? *version
                                                                                         : Json(default_protocol)},
                    {"capabilities", {{"tools", Json::object()}}},
                    {"serverInfo", {{"name", server_name}, {"version", CORVANE_VERSION}}},
                    {"instructions", instructions}};
        co_return rpc_result(id, result);
    }
    if (method == "tools/list") co_return rpc_result(id, tool_list());
    if (method != "tools/call") co_return rpc_error(id, -32601, "method not found");

    const std::string tool = text_member(params, "name");
    const auto arguments = params.find("arguments");
    const std::string name = arguments != params.end() ? text_member(*arguments, "name") : std::string{};
    // A failed tool call is still a JSON-RPC result, marked by `isError`, with the reason as text
    // the agent can read. JSON-RPC errors are kept for requests that name no known method or tool.
    if (tool == "fetch_secret") {
        auto fetched = co_await state.fetch(release, sid, name);
        if (!fetched) co_return rpc_result(id, tool_text(Json{{"error", fetched.error()}}, true));
        co_return rpc_result(id, tool_text(Json{{"path", fetched->path.string()}, {"bytes", fetched->bytes}}, false));
    }
    if (tool == "forget_secret") {
        auto forgotten = state.forget(sid, name);
        if (!forgotten) co_return rpc_result(id, tool_text(Json{{"error", forgotten.error()}}, true));
        co_return rpc_result(id, tool_text(Json{{"forgotten", *forgotten}}, false));
    }
    co_return rpc_error(id, -32602, "unknown tool");
}

}  // namespace corvane::agents::local_secrets
