/*
 * Turns a folder's git configuration into a checked "owner/name" and looks up recorded folders.
 * The text from origin_url is raw, so normalize_remote trims it, folds it to lower case and strips
 * the GitHub prefix before parse_repository judges what is left. Refusal travels as an empty
 * optional, or as "bad_args" from the parser. recorded_for stands apart: it walks the record in a
 * fixed order and leaves the test of a folder to its caller.
 */
#include "headless/clone/repository/repository.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "text/case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::headless::clone {

std::optional<std::filesystem::path> recorded_for(const agents::repos::Repos& record,
                                                  std::optional<std::uint64_t> workspace, bool by_present,
                                                  const std::function<bool(const std::filesystem::path&)>& holds) {
    const auto first_in = [&](const std::vector<agents::repos::RepoEntry>& list) -> std::optional<std::filesystem::path> {
        for (const auto& entry : list)
            if (holds(entry.path)) return entry.path;
        return std::nullopt;
    };
    // Workspace 7 gives the key "workspace:7". Without a workspace this stays empty and equals no
    // key, so the loop over the mappings below skips nothing.
    const auto own = workspace ? std::optional{"workspace:" + std::to_string(*workspace)} : std::nullopt;
    if (own)
        if (auto list = record.mappings.find(*own); list != record.mappings.end())
            if (auto found = first_in(list->second)) return found;
    // The caller wants the workspace's own folders or nothing, so the search ends before other
    // keys and the recent list.
    if (by_present) return std::nullopt;
    for (const auto& [key, list] : record.mappings)
        if (key != own)
            if (auto found = first_in(list)) return found;
    return first_in(record.recent);
}

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> origin_url(const std::filesystem::path& folder) {
    std::error_code error;
    const auto git = folder / ".git";
    // The status is of .git itself, not of a link's target, so a symlink gives none, as does the
    // plain .git file of a linked worktree.
    const auto status = std::filesystem::symlink_status(git, error);
    if (error || !std::filesystem::is_directory(status)) return std::nullopt;
    std::ifstream file{git / "config", std::ios::binary};
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    const std::string text = bytes.str();
    if (!text::valid_utf8(text, {.nul = text::Nul::text})) return std::nullopt;
    bool in_origin = false;
    std::string_view rest{text};
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = text::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.starts_with('[')) {
            // The whole trimmed line must match, case included. Any other section header switches
            // the flag off again, so a url under another remote is passed over.
            in_origin = line == R"([remote "origin"])";
            continue;
        }
        if (!in_origin) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || text::trim(line.substr(0, equals)) != "url") continue;
        // The first url wins. The split is at the first '=', so a later '=' stays in the value.
        return std::string{text::trim(line.substr(equals + 1))};
    }
    return std::nullopt;
}

std::optional<std::string> normalize_remote(std::string_view url) {
    std::string text{text::trim(url)};
    if (text.empty() || text.size() > 300) return std::nullopt;
    for (auto& c : text) {
        c = text::lower(c);
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte == 127) return std::nullopt;
    }
    std::string_view rest{text};
    bool matched = false;
    for (std::string_view prefix : {"https://github.com/", "git@github.com:", "ssh://git@github.com/"}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            matched = true;
            break;
        }
    }
    if (!matched) {
        constexpr std::string_view alias_start = "git@github-";
        if (rest.size() < 11 || !rest.starts_with(alias_start)) return std::nullopt;
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        // "git@github-work:acme/tool.git" gives the alias "work" and leaves "acme/tool.git" after
        // the colon.
        const auto alias = rest.substr(alias_start.size(), colon - alias_start.size());
        if (alias.empty() || alias.size() > 63 || !lower_or_digit(alias.front())) return std::nullopt;
        for (char c : alias)
            if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
    while (rest.ends_with('/')) rest.remove_suffix(1);
    // One suffix goes: "tool.git" becomes "tool", while "tool.git.git" keeps a ".git" that
    // parse_repository refuses.
    if (rest.size() >= 4 && rest.ends_with(".git")) rest.remove_suffix(4);
    auto repository = parse_repository(rest);
    if (!repository) return std::nullopt;
    return repository->owner + "/" + repository->name;
}

std::expected<Repository, std::string> parse_repository(std::string_view text) {
    const auto refuse = [] { return std::unexpected(std::string{"bad_args"}); };
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return refuse();
    const auto owner = text.substr(0, slash);
    // The split is at the first slash. In "a/b/c" the name becomes "b/c", which the character
    // check below refuses.
    const auto name = text.substr(slash + 1);
    if (owner.empty() || owner.size() > 39 || owner.front() == '-' || owner.back() == '-') return refuse();
    for (char c : owner)
        if (!lower_or_digit(c) && c != '-') return refuse();
    if (name.empty() || name.size() > 100 || name == "." || name == ".." || name.ends_with(".git")) return refuse();
    for (char c : name)
        if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return refuse();
    return Repository{.owner = std::string{owner}, .name = std::string{name}};
}

}  // namespace corvane::headless::clone
