#include "agents/mail/watch/reading/people.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "agents/mail/watch/reading/chars/chars.h"
#include "agents/mail/watch/reading/hosts/hosts.h"
#include "agents/mail/watch/reading/words.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::agents::watch {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t most_address_bytes = 254;
constexpr std::size_t most_name_chars = 100;
constexpr std::size_t most_people = 50;
constexpr std::size_t most_row_people = 20;
constexpr std::size_t most_reply_subject_chars = 200;

Json person(std::string name, std::string email) {
    Json out = Json::object();
    out["name"] = std::move(name);
    out["email"] = std::move(email);
    return out;
}

// Lower-cased words split at white space, "," and ";".
std::vector<std::string> header_words(std::string_view value) {
    std::vector<std::string> words;
    std::string word;
    chars::each(text::lower(text::trim(value, text::unicode_space)), [&](char32_t c, std::string_view bytes) {
        if (text::is_white_space(c) || c == ',' || c == ';') {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word.append(bytes);
        }
        return true;
    });
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool bulk_precedence(std::string_view value) {
    const auto words = header_words(value);
    return !words.empty() && (words[0] == "bulk" || words[0] == "junk" || words[0] == "list");
}

bool is_list_header(std::string_view name) {
    return name == "list-id" || name == "list-post" || name == "list-unsubscribe";
}

// The refusal word of the first header that marks mail no one should answer.
std::optional<std::string_view> refusal_of(const HeaderList& list) {
    for (const auto& [name, value] : list) {
        if (is_list_header(name)) return "mailing_list";
        if (name == "precedence") {
            if (bulk_precedence(value)) return "bulk";
        } else if (name == "auto-submitted") {
            const auto words = header_words(value);
            if (words.empty() || words[0] != "no") return "auto_submitted";
        } else if (name == "x-autoreply" || name == "x-autorespond" || name == "x-autoresponder") {
            return "auto_submitted";
        } else if (name == "x-auto-response-suppress") {
            const auto words = header_words(value);
            if (std::ranges::any_of(words, [](const auto& w) { return w == "autoreply" || w == "all" || w == "oof"; }))
                return "auto_submitted";
        }
    }
    return std::nullopt;
}

bool robot_pattern(std::string_view local, std::initializer_list<std::string_view> pattern) {
    std::size_t at = 0;
    bool first = true;
    for (const auto piece : pattern) {
        if (local.substr(at).starts_with(piece)) {
            at += piece.size();
        } else if (!first && at < local.size() && (local[at] == '-' || local[at] == '.' || local[at] == '_') &&
                   local.substr(at + 1).starts_with(piece)) {
            at += 1 + piece.size();
        } else {
            return false;
        }
        first = false;
    }
    return at == local.size() || local[at] == '+' || local[at] == '-' || local[at] == '.' || local[at] == '_';
}

std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> plausible(std::string_view text) {
    const auto bare = strip_quotes(text::trim(text, text::unicode_space));
    if (bare.empty()) return std::nullopt;
    auto address = text::lower(bare);
    const auto at = address.rfind('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    if (address.find('.', at + 1) == std::string::npos || address[at + 1] == '.' ||
        address.size() > most_address_bytes)
        return std::nullopt;
    bool bad = false;
    chars::each(address, [&bad](char32_t c, std::string_view) {
        bad = text::is_white_space(c) || chars::is_control(c) || c == ',' || c == ';' || c == '<' || c == '>';
        return !bad;
    });
    if (bad) return std::nullopt;
    return address;
}

std::vector<std::string> address_parts(std::string_view value) {
    std::vector<std::string> parts;
    std::string part;
    bool quoting = false;
    bool bracketing = false;
    bool group = false;
    for (const char c : value) {
        if (c == '"') {
            quoting = !quoting;
            part += c;
        } else if ((c == '<' || c == '>') && !quoting) {
            bracketing = c == '<';
            part += c;
        } else if (c == ',' && !quoting && !bracketing) {
            parts.push_back(std::exchange(part, {}));
        } else if (c == ':' && !quoting && !bracketing && !group) {
            group = true;
            part.clear();
        } else if (c == ';' && group && !quoting && !bracketing) {
            parts.push_back(std::exchange(part, {}));
            group = false;
        } else {
            part += c;
        }
    }
    parts.push_back(std::move(part));
    return parts;
}

namespace {

std::optional<std::string> address_in(std::string_view part) {
    if (const auto open = part.rfind('<'); open != std::string_view::npos) {
        if (const auto close = part.find('>', open); close != std::string_view::npos)
            return plausible(part.substr(open + 1, close - open - 1));
    }
    // Else the first word holding an at sign, and only that one.
    std::optional<std::string> found;
    std::string word;
    bool tried = false;
    const auto end_word = [&] {
        if (word.find('@') != std::string::npos) {
            found = plausible(word);
            tried = true;
        }
        word.clear();
    };
    chars::each(part, [&](char32_t c, std::string_view bytes) {
        if (text::is_white_space(c))
            end_word();
        else
            word.append(bytes);
        return !tried;
    });
    if (!tried) end_word();
    return found;
}

}  // namespace

std::vector<std::string> addresses(std::string_view value) {
    std::vector<std::string> out;
    for (const auto& part : address_parts(value))
        if (auto address = address_in(part)) out.push_back(std::move(*address));
    return out;
}

Json sender_of(std::string_view from) {
    auto found = addresses(from);
    std::string name;
    if (const auto open = from.find('<'); open != std::string_view::npos) {
        auto before = text::trim(from.substr(0, open), text::unicode_space);
        while (!before.empty() && before.front() == '"') before.remove_prefix(1);
        while (!before.empty() && before.back() == '"') before.remove_suffix(1);
        std::string unescaped;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i] == '\\' && i + 1 < before.size() && before[i + 1] == '"') {
                unescaped += '"';
                ++i;
            } else {
                unescaped += before[i];
            }
        }
        const auto trimmed = text::trim(unescaped, text::unicode_space);
        name = std::string{trimmed.substr(0, chars::prefix_bytes(trimmed, most_name_chars))};
    }
    return person(std::move(name), found.empty() ? std::string{} : std::move(found.front()));
}

Json people_of(std::string_view value) {
    std::string cleaned;
    cleaned.reserve(value.size());
    chars::each(value, [&cleaned](char32_t c, std::string_view bytes) {
        if (chars::is_control(c))
            cleaned += ' ';
        else
            cleaned.append(bytes);
        return true;
    });
    Json out = Json::array();
    for (const auto& part : address_parts(cleaned)) {
        if (out.size() == most_people) break;
        auto one = sender_of(decode_words(part));
        if (!one["email"].get_ref<const std::string&>().empty()) out.push_back(std::move(one));
    }
    return out;
}

Json recipients_of(const Json& list) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (const auto& element : list) {
        if (!element.is_object()) continue;
        const auto email = element.find("email");
        if (email == element.end() || !email->is_string() || email->get_ref<const std::string&>().empty()) continue;
        const auto name = element.find("name");
        out.push_back(person(name != element.end() && name->is_string() ? name->get<std::string>() : std::string{},
                             email->get<std::string>()));
    }
    return out;
}

void add_recipients(Json& row, const Json& source) {
    if (!source.is_object()) return;
    for (const char* key : {"to", "cc"}) {
        const auto value = source.find(key);
        if (value == source.end()) continue;
        Json list;
        if (value->is_string())
            list = people_of(value->get_ref<const std::string&>());
        else if (value->is_array())
            list = recipients_of(*value);
        else
            continue;
        if (list.size() > most_row_people) list.erase(list.begin() + most_row_people, list.end());
        row[key] = std::move(list);
    }
    if (const auto list = source.find("list"); list != source.end() && list->is_boolean() && list->get<bool>())
        row["list"] = true;
}

bool mailing_list(const HeaderList& list) {
    return std::ranges::any_of(list, [](const auto& pair) {
        return is_list_header(pair.first) || (pair.first == "precedence" && bulk_precedence(pair.second));
    });
}

bool robot(std::string_view address) {
    const auto at = address.rfind('@');
    const auto local = text::lower(at == std::string_view::npos ? address : address.substr(0, at));
    return robot_pattern(local, {"no", "reply"}) || robot_pattern(local, {"do", "not", "reply"}) ||
           robot_pattern(local, {"mailer", "daemon"}) || robot_pattern(local, {"postmaster"}) ||
           robot_pattern(local, {"bounces"}) || robot_pattern(local, {"bounce"});
}

std::expected<std::string, std::string_view> reply_target(const HeaderList& list,
                                                          std::span<const std::string> labels) {
    if (const auto refusal = refusal_of(list)) return std::unexpected(*refusal);
    constexpr std::array<std::string_view, 4> categories{"CATEGORY_SOCIAL", "CATEGORY_FORUMS", "CATEGORY_PROMOTIONS",
                                                         "CATEGORY_UPDATES"};
    for (const auto& label : labels) {
        std::string upper{label};
        for (auto& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (std::ranges::find(categories, upper) != categories.end()) return std::unexpected("category");
    }
    const auto from = header(list, "from");
    const auto senders = from ? addresses(*from) : std::vector<std::string>{};
    if (senders.empty()) return std::unexpected("no_sender");
    if (robot(senders.front())) return std::unexpected("no_reply");
    auto target = senders.front();
    if (const auto reply_to = header(list, "reply-to")) {
        auto named = addresses(*reply_to);
        if (named.size() >= 2) return std::unexpected("reply_to_many");
        if (named.size() == 1) target = std::move(named.front());
    }
    if (robot(target)) return std::unexpected("no_reply");
    return target;
}

std::string reply_subject(std::string_view subject) {
    const auto line = plain_line(subject);
    const auto kept = std::string_view{line}.substr(0, chars::prefix_bytes(line, most_reply_subject_chars));
    if (kept.empty()) return "Re:";
    if (text::starts_with_ignoring_case(kept, "re:")) return std::string{kept};
    return "Re: " + std::string{kept};
}

std::string_view app_of(std::string_view link) {
    constexpr std::string_view scheme = "https://";
    if (!link.starts_with(scheme)) return "other";
    auto host = link.substr(scheme.size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(':'));
    return hosts::meeting_service(text::lower(host)).value_or("other");
}

}  // namespace corvane::agents::watch
