#include "linux_desktop/handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include "log/log.h"
#include "rt/blocking_call.h"
#include "sys/fd.h"
#include "text/utf8.h"
#include "web/text.h"

extern char** environ;

namespace corvane::linux_desktop {

namespace {

constexpr std::string_view log_target = "corvane::linux_desktop";

std::string error_text(int error_number) { return std::system_category().message(error_number); }

using sys::Fd;

// Opens a folder below `parent` only when it is a real folder, not a link.
Fd open_folder_at(int parent, const char* name) {
    return Fd{::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

bool holds_program(int copy) {
    Fd usr = open_folder_at(copy, "usr");
    if (!usr) return false;
    Fd bin = open_folder_at(usr.get(), "bin");
    if (!bin) return false;
    struct stat program{};
    return ::fstatat(bin.get(), "my-corvane", &program, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(program.st_mode);
}

// Path equality by components, so "/tmp/x/" and "/tmp/./x" name "/tmp/x".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto parts = [](const std::filesystem::path& path) {
        std::vector<std::string> out;
        for (const auto& part : path)
            if (!part.empty() && part != ".") out.push_back(part.string());
        return out;
    };
    return parts(a) == parts(b);
}

// Empties the folder open at `fd` (taken over) without following a link:
// links are removed as links. Answers the last error, 0 when all went.
int empty_folder(Fd fd) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return errno;
    static_cast<void>(fd.release());
    int failure = 0;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) failure = errno;
            break;
        }
        const std::string_view name{entry->d_name};
        if (name == "." || name == "..") continue;
        Fd child = open_folder_at(::dirfd(dir), entry->d_name);
        if (child) {
            if (const int inner = empty_folder(std::move(child)); inner != 0) {
                failure = inner;
                continue;
            }
            if (::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0) failure = errno;
        } else if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) failure = errno;
        } else {
            failure = errno;
        }
    }
    ::closedir(dir);
    return failure;
}

std::expected<void, std::string> remove_copy(const std::filesystem::path& copy) {
    Fd parent{::open(copy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!parent) return std::unexpected(error_text(errno));
    const std::string name = copy.filename().string();
    Fd folder = open_folder_at(parent.get(), name.c_str());
    if (!folder) return std::unexpected(error_text(errno));
    if (const int failure = empty_folder(std::move(folder)); failure != 0) return std::unexpected(error_text(failure));
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(error_text(errno));
    return {};
}

// Runs a desktop tool with the program's standard streams and waits for it;
// whether it could start or succeeded changes nothing.
void run_tool(std::vector<std::string> argv) {
    rt::note_blocking("desktop tool run");
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<std::filesystem::path> applications_dir() {
    if (const auto data = web::env_text("XDG_DATA_HOME"); data && !data->empty())
        return std::filesystem::path{*data} / "applications";
    if (const auto home = web::env_text("HOME")) return std::filesystem::path{*home} / ".local/share" / "applications";
    return std::nullopt;
}

std::expected<std::string, EntryError> quoted_exec_path(std::string_view path) {
    if (web::has_control_character(path)) return std::unexpected(EntryError::control_character);
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::expected<std::string, EntryError> handler_entry(std::string_view path) {
    auto quoted = quoted_exec_path(path);
    if (!quoted) return std::unexpected(quoted.error());
    const std::string exec = fmt::format("env APPIMAGE_EXTRACT_AND_RUN=1 {} %u", *quoted);
    const std::string mime_types = fmt::format("{};", scheme_mime_type);
    // Readers undo the string escapes before the Exec quoting, so every
    // backslash of the quoted argument is written twice; GKeyFile writes
    // that level as its own readers expect it.
    GKeyFile* file = g_key_file_new();
    constexpr const char* group = "Desktop Entry";
    g_key_file_set_string(file, group, "Type", "Application");
    g_key_file_set_string(file, group, "Name", "My Corvane");
    g_key_file_set_string(file, group, "Exec", exec.c_str());
    g_key_file_set_string(file, group, "Icon", "my-corvane");
    g_key_file_set_string(file, group, "Terminal", "false");
    g_key_file_set_string(file, group, "NoDisplay", "true");
    g_key_file_set_string(file, group, "MimeType", mime_types.c_str());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    std::string entry{data, length};
    g_free(data);
    g_key_file_free(file);
    return entry;
}

std::expected<void, std::string> register_appimage_handler(const std::filesystem::path& appimage) {
    const auto folder = applications_dir();
    if (!folder) return std::unexpected(std::string{"no applications dir"});
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return std::unexpected("applications dir: " + error.message());

    auto entry = handler_entry(appimage.string());
    if (!entry) return std::unexpected(std::string{"handler entry: the AppImage path holds a control character"});
    {
        std::ofstream out{*folder / handler_entry_name, std::ios::binary | std::ios::trunc};
        out << *entry;
        out.close();
        if (!out) return std::unexpected("handler entry: " + error_text(errno != 0 ? errno : EIO));
    }
    run_tool({"xdg-mime", "default", std::string{handler_entry_name}, std::string{scheme_mime_type}});
    run_tool({"update-desktop-database", folder->string()});
    return {};
}

std::vector<std::filesystem::path> stale_extractions(const std::filesystem::path& temp_dir,
                                                     const std::filesystem::path& running) {
    std::vector<std::filesystem::path> stale;
    DIR* dir = ::opendir(temp_dir.c_str());
    if (dir == nullptr) return stale;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name{entry->d_name};
        if (!text::valid_utf8(name) || !name.starts_with(extraction_prefix)) continue;
        const std::filesystem::path path = temp_dir / name;
        if (same_path(path, running)) continue;
        // Another user's folder, or a link planted in the shared folder, is
        // never ours to remove.
        struct stat info{};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(info.st_mode) || info.st_uid != me) continue;
        Fd copy = open_folder_at(::dirfd(dir), entry->d_name);
        if (copy && holds_program(copy.get())) stale.push_back(path);
    }
    ::closedir(dir);
    return stale;
}

void prune_stale_extractions() {
    const char* appdir = std::getenv("APPDIR");
    if (appdir == nullptr) return;
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path temp_dir = tmpdir != nullptr ? tmpdir : "/tmp";
    for (const auto& copy : stale_extractions(temp_dir, appdir)) {
        if (auto removed = remove_copy(copy); removed)
            log::info(log_target, "appimage: removed an earlier unpacked copy");
        else
            log::warn(log_target, "appimage: could not remove an earlier unpacked copy: {}", removed.error());
    }
}

}  // namespace corvane::linux_desktop
