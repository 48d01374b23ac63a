/*
 * Downloads an engine's skills pack, writes its files into a repository and reports which skills
 * are there. fetch_pack turns a platform reply into entries. install_pack takes them one at a
 * time: safe_target tests the path as text and against the disk, then the folders are opened by
 * descriptor and the file is written through the last one. check stands apart from both and only
 * reads. The sign-in and the HTTP client come from the app's state, and the fetch alone uses them.
 */
#include "agents/provisioning/skills/skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/send.h"
#include <boost/asio/awaitable.hpp>
#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/random_id.h"
#include "web/text.h"

namespace corvane::agents::skills {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view sign_in_first = "sign in to install the Corvane skills";

// Splits at each slash and keeps empty parts: `a/skills` gives two parts, `a/` gives `a` and an
// empty one. safe_target drops empty parts from the path it compares, so a skills folder with a
// leading, trailing or doubled slash would match no path.
std::vector<std::string> split_dir(std::string_view skills_dir) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        const auto next = skills_dir.find('/', at);
        parts.emplace_back(skills_dir.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return parts;
}

std::string system_error(int number) { return std::error_code{number, std::generic_category()}.message(); }

// Sole owner of one descriptor; a negative value means there is nothing to close. Declaring the
// moves rules out copies, so no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_{fd} {}
    Fd(Fd&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Fd& operator=(Fd&& other) noexcept {
        // The swap leaves the old descriptor in `other`, whose destructor closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// The entry's folder, created as needed and opened component by component
// from the root without following a link.
std::expected<Fd, std::string> open_folder(const fs::path& root, const std::vector<std::string>& names) {
    // Links in the root itself are followed here, so the caller passes a canonical path. The steps
    // below start from this descriptor and no longer depend on the path text.
    Fd folder{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.get() < 0) return std::unexpected(fmt::format("{} does not exist", root.string()));
    fs::path shown = root;
    for (const auto& name : names) {
        shown /= name;
        // EEXIST is no failure, but it does not say what exists: a folder, a file or a link. The
        // openat below settles that.
        if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(fmt::format("create {}: {}", shown.string(), system_error(errno)));
        Fd next{::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next.get() < 0) {
            // O_NOFOLLOW together with O_DIRECTORY can answer a link with either code, and ENOTDIR
            // also stands for a plain file. The fstatat looks at the entry itself so that the link
            // message is given for links alone.
            if (errno == ELOOP || errno == ENOTDIR) {
                struct stat status {};
                if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
                    return std::unexpected(fmt::format("{} is a symlink; refusing to write through it", name));
            }
            return std::unexpected(fmt::format("create {}: {}", shown.string(), system_error(errno)));
        }
        // After this `next` holds the parent's descriptor and closes it at the end of the pass, so
        // the walk keeps one folder open between passes.
        folder = std::move(next);
    }
    return folder;
}

// The content goes to a temporary file in the same folder and is then renamed, so a reader of
// SKILL.md sees the old text or the new, not a half-written one. `folder` is borrowed and stays
// open; `shown` serves the error text alone.
std::expected<void, std::string> write_file_at(int folder, const fs::path& shown, std::string_view content) {
    const auto temporary = fmt::format(".SKILL.md.{}", rt::random_hex());
    const auto fail = [&](int number) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(fmt::format("write {}: {}", shown.string(), system_error(number)));
    };
    // O_EXCL makes the open fail if the name already exists, so no existing file is opened or
    // truncated.
    Fd file{::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (file.get() < 0) return fail(errno);
    // write may take fewer bytes than asked, so the loop goes on from the count so far. An
    // interrupted call is repeated, and empty content skips the loop and leaves an empty file.
    for (std::size_t written = 0; written < content.size();) {
        const auto n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        written += static_cast<std::size_t>(n);
    }
    // Renaming over SKILL.md replaces whatever is there, a link included,
    // instead of writing through it.
    if (::renameat(folder, temporary.c_str(), folder, "SKILL.md") != 0) return fail(errno);
    return {};
}

// The error covers a request that got no reply. A reply with any HTTP status is a result here,
// which is what lets fetch_pack see the 401. The texts are taken by value because the coroutine
// outlives the call expression.
asio::awaitable<std::expected<net::HttpResponse, std::string>> get_pack(machine::MachineState& machine,
                                                                        std::string url, std::string token) {
    inbox::PlatformRequest request{.method = net::Method::get, .url = std::move(url), .token = std::move(token)};
    auto answer = co_await inbox::send(machine, std::move(request));
    if (!answer) co_return std::unexpected(fmt::format("could not reach Corvane: {}", net::to_message(answer.error())));
    co_return std::move(*answer);
}

// Encodes byte by byte for a query value: `a b` becomes `a+b`, `/` becomes `%2F` and a two-byte
// UTF-8 letter becomes two escapes. The unsigned char matters, since isalnum is undefined for
// negative values.
std::string form_encoded(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<PackEntry>, std::string>> fetch_pack(framework::App& app,
                                                                              engines::EngineId engine) {
    auto& auth_state = app.state<auth::AuthState>();
    auto token = auth_state.current_token();
    if (!token) co_return std::unexpected(std::string{sign_in_first});
    auto& machine = app.state<machine::MachineState>();
    if (machine.client() == nullptr) co_return std::unexpected(std::string{"could not reach Corvane: no HTTP client"});
    const auto url = fmt::format("{}/api/corvane/dev/skills?client={}", auth_state.api_base(),
                                 form_encoded(engines::spec(engine).product));
    auto answer = co_await get_pack(machine, url, *token);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->status == 401) {
        auto refreshed = co_await auth::refresh(auth_state);
        if (!refreshed) co_return std::unexpected(fmt::format("sign-in expired: {}", auth::to_message(refreshed.error())));
        // The token in hand is the refused one, so it has to be read again from the state. If the
        // second try also answers 401, it falls through to the ordinary refusal at the end.
        token = auth_state.current_token();
        if (!token) co_return std::unexpected(std::string{sign_in_first});
        answer = co_await get_pack(machine, url, *token);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
    }
    // Parsing without exceptions marks bad JSON as discarded. It is replaced by null, so the
    // is_object tests below fail and an unreadable body still ends in an error text.
    const auto body = Json::parse(answer->body, nullptr, false);
    const auto value = body.is_discarded() ? Json(nullptr) : body;
    // A reply can refuse with a 2xx code: `{"status": false, "error": "no"}` under HTTP 200 goes
    // to the error branch and is shown as `no`. A missing or non-boolean `status` does not count
    // as a refusal.
    const bool refused_in_body = value.is_object() && value.contains("status") && value["status"].is_boolean() &&
                                 !value["status"].get<bool>();
    if (answer->status >= 200 && answer->status <= 299 && !refused_in_body) {
        if (!value.is_object() || !value.contains("data") || !value["data"].is_object() ||
            !value["data"].contains("skills"))
            co_return std::unexpected(std::string{"the skills response had no pack"});
        auto entries = read_pack(value["data"]["skills"]);
        if (!entries) co_return std::unexpected(fmt::format("the skills response was unreadable: {}", entries.error()));
        co_return std::move(*entries);
    }
    const auto error = value.is_object() && value.contains("error") && value["error"].is_string()
                           ? value["error"].get<std::string>()
                           : std::string{"the skills request was refused"};
    co_return std::unexpected(fmt::format("{} (HTTP {})", error, net::status_text(answer->status)));
}

std::expected<std::size_t, std::string> install_pack(const fs::path& root, std::string_view skills_dir,
                                                     const std::vector<PackEntry>& entries) {
    // Added up before the first write, so an oversized pack leaves the repository untouched. A
    // total of exactly `pack_limit` bytes still passes.
    std::size_t total = 0;
    for (const auto& entry : entries) total += entry.content.size();
    if (total > pack_limit) return std::unexpected(std::string{"the skill pack is unexpectedly large; refusing to write it"});
    std::error_code error;
    // The comparison with `resolved` further down needs a root without links. Otherwise a
    // repository reached through a link would look as if its folders lay elsewhere.
    const auto canonical = fs::canonical(root, error);
    if (error) return std::unexpected(fmt::format("{} does not exist", root.string()));
    std::size_t written = 0;
    for (const auto& entry : entries) {
        if (!entry.path) return std::unexpected(std::string{"this engine has no project skills path; use the preamble instead"});
        auto target_path = safe_target(canonical, skills_dir, *entry.path);
        if (!target_path) return std::unexpected(std::move(target_path.error()));
        if (!target_path->has_parent_path()) return std::unexpected(std::string{"skill path has no parent"});
        // For `a/skills/foo/SKILL.md` this is `a/skills/foo`, and open_folder receives `a`,
        // `skills` and `foo`.
        const auto relative = target_path->lexically_relative(canonical).parent_path();
        std::vector<std::string> names;
        for (const auto& part : relative) names.push_back(part.string());
        auto folder = open_folder(canonical, names);
        if (!folder) return std::unexpected(std::move(folder.error()));
        const auto parent = target_path->parent_path();
        // This has to follow open_folder, since canonical needs the folder to exist. The path must
        // still resolve to the expected place; the write itself goes through the open descriptor,
        // not this path.
        const auto resolved = fs::canonical(parent, error);
        if (error) return std::unexpected(fmt::format("resolve {}: {}", parent.string(), error.message()));
        if (resolved != canonical / relative)
            return std::unexpected(fmt::format("{} does not sit inside the repository", parent.string()));
        if (auto wrote = write_file_at(folder->get(), *target_path, entry.content); !wrote)
            return std::unexpected(std::move(wrote.error()));
        // Counts entries written, so two entries with the same path count as two while the later
        // one's content remains.
        ++written;
    }
    return written;
}

// Accepts exactly the skills folder, one skill name and SKILL.md. With `a/skills` that means four
// parts, as in `a/skills/foo/SKILL.md`. The text tests come first, so the disk is not touched for
// a malformed path.
std::expected<fs::path, std::string> safe_target(const fs::path& root, std::string_view skills_dir,
                                                 std::string_view relative) {
    const auto shown = web::quoted_literal(relative);
    const fs::path path{std::string{relative}};
    if (path.is_absolute()) return std::unexpected(fmt::format("skill path {} is absolute", shown));
    std::vector<std::string> names;
    for (const auto& part : path) {
        const auto text = part.string();
        if (text == "." || text.empty()) continue;
        // `..` is refused wherever it stands, even where the path would come back inside, because
        // the parts are compared by position below.
        if (text == ".." || text == "/") return std::unexpected(fmt::format("skill path {} escapes the repository", shown));
        names.push_back(text);
    }
    const auto dir_parts = split_dir(skills_dir);
    if (names.size() != dir_parts.size() + 2)
        return std::unexpected(fmt::format("skill path {} is not <{}>/<name>/SKILL.md", shown, skills_dir));
    for (std::size_t i = 0; i < dir_parts.size(); ++i)
        if (names[i] != dir_parts[i])
            return std::unexpected(fmt::format("skill path {} is not under {}", shown, skills_dir));
    if (!valid_name(names[dir_parts.size()]))
        return std::unexpected(fmt::format("skill path {} has no valid skill name", shown));
    if (names.back() != "SKILL.md") return std::unexpected(fmt::format("skill path {} is not a SKILL.md", shown));
    auto out = root;
    // Each prefix is tested from the root down to the file itself. A part that does not exist yet
    // is no link and passes; open_folder creates the folders later.
    for (const auto& name : names) {
        out /= name;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(out, error)) && !error)
            return std::unexpected(fmt::format("{} is a symlink; refusing to write through it", name));
    }
    return out;
}

std::expected<SkillsReport, std::string> check(const fs::path& root, std::string_view skills_dir,
                                               const std::vector<std::string>& names) {
    SkillsReport report{.root = std::string{skills_dir}};
    // A separate pass, so one bad name fails the request before any file is read. It also keeps
    // slashes and `..` out of the paths built below.
    for (const auto& name : names)
        if (!valid_name(name)) return std::unexpected(fmt::format("{} is not a skill name", web::quoted_literal(name)));
    for (const auto& name : names) {
        const auto path = root / std::string{skills_dir} / name / "SKILL.md";
        std::ifstream in{path, std::ios::binary};
        std::string text;
        if (in) text.assign(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
        std::error_code error;
        // Opening a folder as a stream can succeed, hence the explicit is_directory test. A file
        // that cannot be read or is not valid UTF-8 is listed as missing too, so `missing` means
        // no usable SKILL.md.
        if (!in || in.bad() || fs::is_directory(path, error) || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) {
            report.missing.push_back(name);
            continue;
        }
        // A readable file without a valid version line still counts as installed, with no version.
        report.installed.push_back({name, parse_version(text)});
    }
    return report;
}

}  // namespace corvane::agents::skills
