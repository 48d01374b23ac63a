#pragma once

// The access list: which command key may be called from which window, web
// view and page. Built once before the first window exists and never changed
// afterwards, so checks need no lock.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/origin.h"

namespace corvane::framework {

// Glob on the whole text: `*` matches any run of characters (also none),
// every other character matches itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

enum class PatternError { not_absolute, no_host };

// A remote page address pattern such as "https://corvane.example/*": scheme,
// host and port must equal the page's (as origins), the path is a glob.
class UrlPattern {
public:
    [[nodiscard]] static std::expected<UrlPattern, PatternError> parse(std::string_view text);

    [[nodiscard]] bool matches(std::string_view url) const;
    [[nodiscard]] const web::Origin& origin() const { return origin_; }

private:
    UrlPattern(web::Origin origin, std::string path) : origin_{std::move(origin)}, path_{std::move(path)} {}
    web::Origin origin_;
    std::string path_;
};

// Where the calling page came from, judged from the web view's own address:
// local when our asset scheme served it, remote otherwise.
enum class PageKind { local, remote };

struct LocalContext {};
struct RemoteContext {
    UrlPattern url;
};

struct Grant {
    std::vector<std::string> windows{};   // glob patterns on the window label
    std::vector<std::string> webviews{};  // glob patterns on the web view label
    std::variant<LocalContext, RemoteContext> context;
};

struct Caller {
    std::string_view window;
    std::string_view webview;
    PageKind kind;
    std::string_view url;  // the web view's address at the time of the call
};

class AccessList {
public:
    void allow(std::string key, Grant grant);
    void deny(std::string key, Grant grant);

    // Deny list first, then the first matching grant of the key allows.
    [[nodiscard]] bool allows(std::string_view key, const Caller& caller) const;

private:
    using Grants = std::map<std::string, std::vector<Grant>, std::less<>>;
    static bool any_matches(const Grants& grants, std::string_view key, const Caller& caller);
    Grants allow_;
    Grants deny_;
};

// The refusal text a page's call rejects with.
[[nodiscard]] std::string not_allowed_message(std::string_view key);

}  // namespace corvane::framework
