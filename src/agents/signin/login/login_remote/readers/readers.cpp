#include "agents/signin/login/login_remote/readers/readers.h"

#include <algorithm>

#include "agents/engines/descriptors/vendor/vendor.h"
#include "web/text.h"

namespace corvane::agents::login_remote {

namespace {

constexpr char escape = '\x1b';
constexpr char bell = '\x07';

// The length of the UTF-8 character that starts at `at`.
std::size_t char_length(std::string_view text, std::size_t at) {
    std::size_t length = 1;
    while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) ++length;
    return length;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != escape) {
            out.push_back(text[at]);
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) break;
        const char kind = text[at + 1];
        if (kind == '[') {
            std::size_t end = at + 2;
            while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) ++end;
            at = end + 1;
        } else if (kind == ']') {
            std::size_t end = at + 2;
            for (;;) {
                if (end >= text.size()) break;
                if (text[end] == bell) {
                    ++end;
                    break;
                }
                if (text[end] == escape) {
                    if (end + 1 >= text.size()) {
                        end = text.size();
                        break;
                    }
                    const bool terminator = text[end + 1] == '\\' || text[end + 1] == bell;
                    end += 1 + char_length(text, end + 1);
                    if (terminator) break;
                    continue;
                }
                ++end;
            }
            at = end;
        } else if (kind == '(' || kind == ')') {
            at += 2;
            if (at < text.size()) at += char_length(text, at);
        } else {
            at += 1 + char_length(text, at + 1);
        }
    }
    return out;
}

bool link_ok(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.size() <= scheme.size() || !text.starts_with(scheme)) return false;
    if (web::has_control_character(text)) return false;
    auto host = text.substr(scheme.size());
    host = host.substr(0, host.find_first_of("/?#"));
    return std::ranges::any_of(engines::vendor::claude_sign_in_domains, [&](std::string_view domain) {
        return host == domain ||
               (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
    });
}

std::optional<std::string> capture_link(std::string_view text) {
    constexpr std::string_view hyperlink = "\x1b]8;;";
    for (auto at = text.find(hyperlink); at != std::string_view::npos; at = text.find(hyperlink, at + 1)) {
        const auto from = at + hyperlink.size();
        auto end = text.find_first_of("\x1b\x07", from);
        if (end == std::string_view::npos) end = text.size();
        const auto candidate = text.substr(from, end - from);
        if (!candidate.empty() && link_ok(candidate)) return std::string{candidate};
    }
    const auto plain = strip_ansi(text);
    constexpr std::string_view scheme = "https://";
    for (auto at = plain.find(scheme); at != std::string::npos; at = plain.find(scheme, at + 8)) {
        auto rest = std::string_view{plain}.substr(at);
        if (const auto prompt = rest.find("Paste code"); prompt != std::string_view::npos) rest = rest.substr(0, prompt);
        std::string joined;
        for (char c : rest)
            if (c != '\r' && c != '\n') joined.push_back(c);
        std::size_t run = 0;
        while (run < joined.size() && joined[run] >= '!' && joined[run] <= '~') ++run;
        joined.resize(run);
        if (link_ok(joined)) return joined;
    }
    return std::nullopt;
}

bool code_refused(std::string_view text) {
    const auto plain = strip_ansi(text);
    return plain.find("Invalid code") != std::string::npos || plain.find("OAuth error") != std::string::npos;
}

}  // namespace corvane::agents::login_remote
