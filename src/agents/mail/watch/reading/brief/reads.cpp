#include "agents/mail/watch/reading/brief/reads.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "agents/orders/records/text.h"
#include "agents/runtime/fields/json_fields.h"
#include "rt/clock.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::brief {

namespace {

Json copied(const Json& object, std::string_view key) {
    const auto* found = fields::member(object, key);
    return found != nullptr ? *found : Json{};
}

std::string_view reads_text(const Json& object, std::string_view key) {
    const auto* found = fields::text_member(object, key);
    return found != nullptr ? std::string_view{*found} : std::string_view{};
}

bool reads_flag(const Json& object, std::string_view key) {
    const auto* found = fields::member(object, key);
    return found != nullptr && found->is_boolean() && found->get<bool>();
}

std::string listed(const Json& people) {
    std::vector<std::string> names;
    for (const auto& person : people) names.push_back(who(person));
    return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

void Reads::keep(std::string account, std::string message, const Json& read, Instant now) {
    auto compact = text_only(read);
    if (!compact) return;
    std::erase_if(entries_, [now](const auto& entry) { return now - entry.second.kept_at >= read_keep_time; });
    entries_.insert_or_assign({std::move(account), std::move(message)},
                              Entry{.kept_at = now, .read = std::move(*compact)});
    while (entries_.size() > most_kept_reads) {
        const auto oldest = std::ranges::min_element(
            entries_, [](const auto& a, const auto& b) { return a.second.kept_at < b.second.kept_at; });
        entries_.erase(oldest);
    }
}

std::optional<Json> Reads::get(std::string_view account, std::string_view message, Instant now) const {
    const auto found = entries_.find(std::pair{std::string{account}, std::string{message}});
    // An entry from a clock that went back counts as new.
    if (found == entries_.end() || (now > found->second.kept_at && now - found->second.kept_at >= read_keep_time))
        return std::nullopt;
    return found->second.read;
}

void Reads::forget(std::string_view account) {
    std::erase_if(entries_, [account](const auto& entry) { return entry.first.first == account; });
}

ReadStore& READS() {
    static ReadStore store;
    return store;
}

void keep(std::string account, std::string message, const Json& read, const rt::Clock& clock) {
    auto& store = READS();
    const auto now = clock.monotonic_now();
    std::lock_guard lock{store.mutex};
    if (!store.reads) store.reads.emplace();
    store.reads->keep(std::move(account), std::move(message), read, now);
}

std::optional<Json> kept(std::string_view account, std::string_view message, const rt::Clock& clock) {
    auto& store = READS();
    const auto now = clock.monotonic_now();
    std::lock_guard lock{store.mutex};
    if (!store.reads) return std::nullopt;
    return store.reads->get(account, message, now);
}

void forget(std::string_view account) {
    auto& store = READS();
    std::lock_guard lock{store.mutex};
    if (store.reads) store.reads->forget(account);
}

std::optional<Json> text_only(const Json& read) {
    const auto* message = fields::member(read, "message");
    if (message == nullptr || !message->is_object()) return std::nullopt;
    auto body = clean(reads_text(*message, "body"), most_body_chars);
    Json kept_message = Json::object();
    for (const auto* key : {"id", "from", "to", "cc", "subject", "received"}) kept_message[key] = copied(*message, key);
    kept_message["body"] = std::move(body.text);
    kept_message["truncated"] = body.cut || reads_flag(*message, "truncated");
    Json docs = Json::array();
    if (const auto* listed_docs = fields::member(read, "docs"); listed_docs != nullptr && listed_docs->is_array()) {
        for (const auto& doc : *listed_docs) {
            auto text = clean(reads_text(doc, "text"), most_doc_chars);
            Json kept_doc = Json::object();
            for (const auto* key : {"kind", "id", "title"}) kept_doc[key] = copied(doc, key);
            kept_doc["text"] = std::move(text.text);
            kept_doc["truncated"] = text.cut || reads_flag(doc, "truncated");
            kept_doc["error"] = copied(doc, "error");
            docs.push_back(std::move(kept_doc));
        }
    }
    Json compact = Json::object();
    compact["message"] = std::move(kept_message);
    compact["docs"] = std::move(docs);
    return compact;
}

Cleaned clean(std::string_view text, std::size_t most) {
    std::string kept;
    kept.reserve(text.size());
    int feeds = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            c = '\n';
        }
        if (c == '\n') {
            if (++feeds <= 2) kept.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t') continue;
        if (byte == 0x7F) continue;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        if (byte < 0x80 || byte >= 0xC0) feeds = 0;
        kept.push_back(c);
    }
    const auto trimmed = text::trim(kept, text::separator_space);
    if (orders::char_count(trimmed) <= most) return {.text = std::string{trimmed}, .cut = false};
    std::size_t end = 0;
    std::size_t count = 0;
    orders::for_each_char(trimmed, [&](std::string_view bytes, char32_t) {
        if (count == most) return false;
        ++count;
        end = static_cast<std::size_t>(bytes.data() - trimmed.data()) + bytes.size();
        return true;
    });
    return {.text = std::string{text::trim(trimmed.substr(0, end), text::separator_space)}, .cut = true};
}

std::string who(const Json& person) {
    const auto name = reads_text(person, "name");
    const auto email = reads_text(person, "email");
    if (!name.empty() && !email.empty()) return fmt::format("{} <{}>", name, email);
    if (!name.empty()) return std::string{name};
    if (!email.empty()) return std::string{email};
    return "(unknown)";
}

std::string email_text(const Json& kept, DocIds ids) {
    const Json message = copied(kept, "message");
    std::vector<std::string> lines;
    lines.push_back(fmt::format("From: {}", who(copied(message, "from"))));
    for (const auto& [key, label] : {std::pair{"to", "To"}, std::pair{"cc", "Cc"}}) {
        const auto* people = fields::member(message, key);
        if (people != nullptr && people->is_array() && !people->empty())
            lines.push_back(fmt::format("{}: {}", label, listed(*people)));
    }
    const auto subject = reads_text(message, "subject");
    lines.push_back(fmt::format("Subject: {}", subject.empty() ? std::string_view{"(no subject)"} : subject));
    if (const auto received = reads_text(message, "received"); !received.empty())
        lines.push_back(fmt::format("Received: {}", received));
    lines.emplace_back();
    const auto body = clean(reads_text(message, "body"), most_body_chars);
    lines.push_back(body.text.empty() ? std::string{"(no text)"} : body.text);
    if (body.cut || reads_flag(message, "truncated")) lines.emplace_back("[\u2026the email goes on]");
    const auto* docs = fields::member(kept, "docs");
    if (docs != nullptr && docs->is_array()) {
        std::size_t number = 0;
        for (const auto& doc : *docs) {
            lines.emplace_back();
            const auto title = reads_text(doc, "title");
            lines.push_back(fmt::format("--- Linked {} {} ({}title: {}) ---", reads_text(doc, "kind"), ++number,
                                        ids == DocIds::with ? fmt::format("id {}, ", reads_text(doc, "id")) : "",
                                        title.empty() ? std::string_view{"untitled"} : title));
            const auto* error = fields::member(doc, "error");
            if (error != nullptr && !error->is_null()) {
                lines.emplace_back("(It could not be read.)");
                continue;
            }
            const auto text = clean(reads_text(doc, "text"), most_doc_chars);
            lines.push_back(text.text.empty() ? std::string{"(empty)"} : text.text);
            if (text.cut || reads_flag(doc, "truncated")) lines.emplace_back("[\u2026the document goes on]");
        }
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace corvane::agents::brief
