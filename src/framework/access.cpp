/*
 * Decides whether a caller may run a command. The command's key selects its grants; a grant
 * applies when a window or webview label fits one of its globs and its context fits the page,
 * local or remote. For a remote page the URL must have the pattern's exact origin and a path that
 * fits its glob. No matching grant means no.
 */
#include "framework/access.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace corvane::framework {

namespace {

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& pattern : patterns)
        if (glob_match(pattern, label)) return true;
    return false;
}

bool context_matches(const Grant& grant, const Caller& caller) {
    if (std::holds_alternative<LocalContext>(grant.context)) return caller.kind == PageKind::local;
    return caller.kind == PageKind::remote && std::get<RemoteContext>(grant.context).url.matches(caller.url);
}

bool grant_matches(const Grant& grant, const Caller& caller) {
    // One matching label is enough. An empty list matches nothing, so a grant that names neither
    // windows nor webviews never applies.
    const bool label = label_matches(grant.windows, caller.window) || label_matches(grant.webviews, caller.webview);
    return label && context_matches(grant, caller);
}

}  // namespace

// A star stands for any run of characters, including none and including "/"; everything else
// matches literally, and the whole text must be covered.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point: the last star seen.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Let the last star take one more character and try again. For "a*bc" on "abbc" the
            // star first takes nothing, "c" fails against the second "b", then the star takes the
            // first "b" and the rest fits.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::expected<UrlPattern, PatternError> UrlPattern::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(PatternError::not_absolute);
    web::Origin origin = web::origin_of(text);
    if (origin.is_opaque()) return std::unexpected(PatternError::no_host);
    const std::string_view path = parsed->encoded_path();
    // The path is copied because the parsed view points into `text`. An empty path becomes "/",
    // here and in matches(), so a pattern without a path covers the root page and nothing below
    // it.
    return UrlPattern{std::move(origin), std::string{path.empty() ? std::string_view{"/"} : path}};
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    if (!(web::origin_of(url) == origin_)) return false;
    // Only the path is compared, with percent escapes left as written; query and fragment play no
    // part.
    std::string_view path = parsed->encoded_path();
    return glob_match(path_, path.empty() ? std::string_view{"/"} : path);
}

void AccessList::allow(std::string key, Grant grant) { allow_[std::move(key)].push_back(std::move(grant)); }

void AccessList::deny(std::string key, Grant grant) { deny_[std::move(key)].push_back(std::move(grant)); }

bool AccessList::any_matches(const Grants& grants, std::string_view key, const Caller& caller) {
    auto found = grants.find(key);
    if (found == grants.end()) return false;
    for (const auto& grant : found->second)
        if (grant_matches(grant, caller)) return true;
    return false;
}

bool AccessList::allows(std::string_view key, const Caller& caller) const {
    // Denials are checked first, so one matching denial outweighs any number of allowing grants,
    // in whatever order they were added.
    if (any_matches(deny_, key, caller)) return false;
    return any_matches(allow_, key, caller);
}

std::string not_allowed_message(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

}  // namespace corvane::framework
