// The parsers of /proc's files and the rules about process kinds.

#include "agents/recovery/marked/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <set>
#include <memory>
#include <system_error>

#include "text/utf8.h"

namespace corvane::agents::marked {

namespace {

namespace fs = std::filesystem;

// Compared with the whole file name. A browser found here counts as a server only when an argument
// asks for headless mode, so a window the person has open is not matched.
constexpr std::array<std::string_view, 7> browser_names{
    "chrome", "Chromium", "chromium", "Google Chrome", "headless_shell", "chrome-headless-shell",
    "Google Chrome for Testing"};
constexpr std::array<std::string_view, 4> shell_names{"sh", "bash", "dash", "zsh"};
// Whole names again, so "vi" does not also cover a tool named "vite".
constexpr std::array<std::string_view, 15> never_names{
    "tmux", "nvim", "nano", "code", "subl", "vi", "vim", "zed", "emacs", "login", "screen", "zellij", "cursor",
    "launchd", "Electron"};

// The entire text must be one number that fits T: "", "12a", " 12" and an overflowing value all
// give none, never a partial result.
template <typename T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || text.empty()) return std::nullopt;
    return value;
}

std::string last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string{slash == std::string_view::npos ? path : path.substr(slash + 1)};
}

// The argument, or its last "/" component, is `word`.
bool has_word(const std::vector<std::string>& args, std::string_view word) {
    // Matches "/srv/venv/bin/uvicorn" for "uvicorn" but not "uvicorn.log", since only whole
    // arguments or whole last components count.
    return std::ranges::any_of(args, [&](const std::string& arg) { return arg == word || last_component(arg) == word; });
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

// Components that tell paths apart: empty ones (a trailing or doubled
// separator) do not.
std::vector<std::string> parts_of(const fs::path& path) {
    // The root "/" stays a component of its own, so an absolute path never equals a relative one
    // with the same names.
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const auto text = part.string();
        if (text.empty()) continue;
        parts.push_back(text);
    }
    return parts;
}

// Reached when the name alone did not settle the kind. A rewritten title such as "redis-server
// *:6379" arrives as one first argument, so it is matched by its beginning.
std::optional<ProcessKind> first_argument_title(const Seen& process) {
    if (process.args.empty()) return std::nullopt;
    const auto& first = process.args.front();
    if (first.size() >= 12 && first.starts_with("redis-server")) return ProcessKind::redis_server;
    if (first.size() >= 9 && first.starts_with("postgres:")) return ProcessKind::postgres;
    return std::nullopt;
}

}  // namespace

std::string process_name(const Seen& process) {
    // The executable link wins over the first argument, which a process can rewrite; the argument
    // serves only when the link could not be read.
    if (!process.exe.empty()) return last_component(process.exe);
    if (!process.args.empty()) return last_component(process.args.front());
    return {};
}

std::optional<std::pair<pid_t, std::uint64_t>> parse_stat(std::string_view text) {
    // The command name sits in parentheses and may itself hold blanks and ")", as in "42 (a) b) S
    // 7 ...". Only the last ")" reliably ends it, so counting fields starts after it.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
    auto rest = text.substr(close + 2);
    std::vector<std::string_view> pieces;
    while (true) {
        const auto blank = rest.find(' ');
        pieces.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    // The first piece is the file's third field, the state. The parent pid, field 4, is therefore
    // piece 1 and the start time, field 22, is piece 19, which takes at least 20 pieces.
    if (pieces.size() < 20) return std::nullopt;
    const auto ppid = decimal<pid_t>(pieces[1]);
    auto ticks_text = pieces[19];
    // When the start time is the last field its newline is still attached, and `decimal` would
    // refuse it.
    if (!ticks_text.empty() && ticks_text.back() == '\n') ticks_text.remove_suffix(1);
    const auto ticks = decimal<std::uint64_t>(ticks_text);
    if (!ppid || !ticks) return std::nullopt;
    return std::pair{*ppid, *ticks};
}

std::uint64_t parse_uptime(std::string_view text) {
    // Only whole seconds are kept: "350735.47 234388.90" gives 350735. Unreadable text gives 0,
    // which makes every age 0 in the process table.
    const auto dot = text.find('.');
    return decimal<std::uint64_t>(text.substr(0, dot)).value_or(0);
}

// Adds to the map without clearing it, so the IPv4 and IPv6 tables can be gathered into one by
// successive calls.
void parse_tcp_table(std::string_view text, std::map<std::uint64_t, std::uint16_t>& ports) {
    bool header = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (std::exchange(header, false)) continue;
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            const auto start = at;
            while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
            if (at > start) fields.push_back(line.substr(start, at - start));
        }
        // The fourth column is the socket state in hex, and 0A is LISTEN; established connections
        // are passed over so that a client's port is not taken for a server's.
        if (fields.size() < 4 || fields[3] != "0A") continue;
        const auto colon = fields[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        const auto port_text = fields[1].substr(colon + 1);
        std::uint16_t port = 0;
        const auto* port_end = port_text.data() + port_text.size();
        // The port is hexadecimal: "0100007F:1538" gives 0x1538, which is 5432. A value above FFFF
        // does not fit and the line is skipped.
        const auto [stop, error] = std::from_chars(port_text.data(), port_end, port, 16);
        if (error != std::errc{} || stop != port_end || port_text.empty()) continue;
        if (fields.size() < 10) continue;
        // The tenth column is the inode, the key that `socket_inode` extracts from a descriptor
        // link.
        const auto inode = decimal<std::uint64_t>(fields[9]);
        if (!inode) continue;
        ports.insert_or_assign(*inode, port);
    }
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    // "socket:[48213]" gives 48213; links to files, pipes and other descriptors give none.
    if (!link.starts_with(prefix) || !link.ends_with("]")) return std::nullopt;
    return decimal<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

// Doubles as the filter for the /proc listing, where names such as "self" and "net" are not
// numbers.
std::optional<pid_t> parse_pid(std::string_view name) { return decimal<pid_t>(name); }

std::vector<std::string> split_nul(std::string_view bytes) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        const auto piece = bytes.substr(0, end);
        if (!piece.empty()) out.push_back(text::lossy_utf8(piece));
        // A last piece without a closing NUL is still kept.
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return out;
}


std::optional<std::string> data_folder(const std::vector<std::string>& args, const std::vector<std::string>& environ) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg.size() < 2) continue;
        // The command line is searched before the environment, so an explicit folder beats PGDATA.
        // An option standing last has no value and is passed over.
        if ((arg == "-D" || arg == "--dir" || arg == "--pgdata") && i + 1 < args.size()) return args[i + 1];
        if (arg.starts_with("--pgdata=") && arg.size() > 8) return arg.substr(9);
        // The joined form counts only with an absolute path: "-D/srv/pg" gives "/srv/pg", while a
        // define such as "-DNAME" is not mistaken for a folder.
        if (arg.size() > 2 && arg.starts_with("-D/")) return arg.substr(2);
    }
    for (const auto& entry : environ)
        if (entry.starts_with("PGDATA=")) return entry.substr(7);
    return std::nullopt;
}

// The executable's name decides first, then the arguments for browsers, shells and Python, and
// last the process title. None means the process is not a known server.
std::optional<ProcessKind> server_kind(const Seen& process) {
    const auto name = process_name(process);
    if (name == "node") return ProcessKind::node;
    if (name == "pg_ctl") return ProcessKind::pg_ctl;
    if (name == "uvicorn") return ProcessKind::uvicorn;
    if (name == "redis-server") return ProcessKind::redis_server;
    if (name == "postgres" || name == "postmaster") return ProcessKind::postgres;
    if (among(browser_names, name)) {
        const bool headless = std::ranges::any_of(
            process.args, [](const std::string& arg) { return arg == "--headless" || arg.starts_with("--headless="); });
        // A browser without the flag drops out of this chain and ends as none unless its title
        // matches.
        if (headless) return ProcessKind::browser;
    } else if (among(shell_names, name)) {
        if (has_word(process.args, "asgi_local")) return ProcessKind::asgi_local;
    } else if (name.size() >= 6 && (name.starts_with("python") || name.starts_with("Python"))) {
        if (process.args.empty()) return std::nullopt;
        // An interpreter is a server only by what it runs; "manage.py" needs "runserver" beside
        // it, so a migration is not counted.
        if (has_word(process.args, "uvicorn") || has_word(process.args, "asgi_local") ||
            (has_word(process.args, "manage.py") && has_word(process.args, "runserver")))
            return ProcessKind::python;
        return std::nullopt;
    }
    // Servers that rewrite their process title.
    return first_argument_title(process);
}

bool never(const Seen& process) {
    const auto name = process_name(process);
    if (among(never_names, name) || (name.size() >= 11 && name.starts_with("Code Helper"))) return true;
    // Programs inside an application bundle belong to the person when installed in one of the
    // folders below. A headless browser is exempt, since automation often runs the installed
    // browser's own binary.
    if (process.exe.find(".app/") != std::string::npos && server_kind(process) != ProcessKind::browser) {
        if (process.exe.starts_with("/Applications/") || process.exe.starts_with("/System/")) return true;
        if (const char* home = std::getenv("HOME"); home != nullptr &&
                                                    process.exe.starts_with(std::string{home} + "/Applications/"))
            return true;
    }
    // Homebrew's data folders hold the computer's shared databases; either the working folder or
    // the data folder lying there is enough to spare the process.
    for (const auto* shared : {"/opt/homebrew/var", "/usr/local/var"}) {
        if (process.cwd && is_inside(*process.cwd, shared)) return true;
        if (process.data_dir && is_inside(*process.data_dir, shared)) return true;
    }
    return false;
}

std::optional<std::vector<std::uint16_t>> db_ports(const Seen& process, const std::vector<Seen>& snapshot) {
    // None means the ports were never looked up, while an empty list means no listening port was
    // found; callers must keep the two apart.
    if (!process.ports) return std::nullopt;
    if (!process.ports->empty()) return process.ports;
    if (server_kind(process) != ProcessKind::postgres) return std::vector<std::uint16_t>{};
    // PostgreSQL's workers hold no listening sockets: their postmaster's count.
    for (const auto& parent : snapshot)
        if (parent.pid == process.ppid && server_kind(parent) == ProcessKind::postgres) return parent.ports;
    return std::vector<std::uint16_t>{};
}

std::vector<fs::path> temp_folders() {
    std::vector<fs::path> folders;
    const char* tmpdir = std::getenv("TMPDIR");
    for (const auto& folder : {fs::path{"/tmp"}, fs::path{"/private/tmp"},
                               fs::path{tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp"}})
        folders.push_back(canonical_or_given(folder));
    // Sorting brings equal folders together, which `unique` needs: with TMPDIR unset, "/tmp" is in
    // the list twice.
    std::ranges::sort(folders);
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

bool is_database_kind(ProcessKind kind) {
    return kind == ProcessKind::pg_ctl || kind == ProcessKind::postgres || kind == ProcessKind::redis_server;
}

// The default ports of Redis and PostgreSQL.
bool is_protected_port(std::uint16_t port) { return port == 6379 || port == 5432; }

// The folder itself counts as inside. Comparing components keeps "/tmp/ab" out of "/tmp/a", which
// a text prefix would not. Links are not resolved here, so both paths should already be in the
// same form.
bool is_inside(const fs::path& path, const fs::path& folder) {
    const auto inner = parts_of(path);
    const auto outer = parts_of(folder);
    if (outer.size() > inner.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

fs::path canonical_or_given(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::canonical(path, error);
    // Resolving fails for a path that does not exist, such as "/private/tmp" on Linux; it is then
    // kept as given.
    return error ? path : resolved;
}

}  // namespace corvane::agents::marked
