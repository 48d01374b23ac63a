#include "agents/signin/local_secrets/local_secrets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/released/stores.h"
#include "agents/signin/local_secrets/secret_text.h"
#include "json/reader.h"

namespace corvane::agents::local_secrets {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view message_word = "agent_message_chunk";
constexpr std::string_view thought_word = "agent_thought_chunk";

bool is_identifier(std::string_view member) { return std::ranges::find(identifier_members, member) != std::end(identifier_members); }

// Whether a top-level member of a whole message keeps its value: an
// identifier's, where it is a scalar. The strings inside an object or an
// array under one are text like any other.
bool kept(std::string_view member, const Json& value) { return is_identifier(member) && !value.is_structured(); }

std::string scrub_with(const Matcher& matcher, std::string_view text) {
    std::string out;
    static_cast<void>(scrub_into(matcher, text, out));
    return out;
}

void walk(const Matcher& matcher, Json& value) {
    if (value.is_string()) {
        if (auto out = replaced(matcher, value.get_ref<const std::string&>())) value = std::move(*out);
    } else if (value.is_array() || value.is_object()) {
        for (auto& element : value) walk(matcher, element);
    }
}

// A whole message: every string but the scalar values of its top-level
// identifier members.
void walk_message(const Matcher& matcher, Json& value) {
    if (!value.is_object()) {
        walk(matcher, value);
        return;
    }
    for (auto& [member, element] : value.items()) {
        if (!kept(member, element)) walk(matcher, element);
    }
}

// Where each string of a JSON text is written, in order, between its
// quotes.
struct Written {
    std::size_t from;
    std::size_t to;
};
std::vector<Written> strings_of(std::string_view text) {
    std::vector<Written> out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '"') continue;
        const std::size_t from = at + 1;
        for (at = from; at < text.size() && text[at] != '"'; ++at)
            if (text[at] == '\\') ++at;
        out.push_back(Written{.from = from, .to = std::min(at, text.size())});
    }
    return out;
}

// The strings of a parsed whole message in the order its text writes them
// (the strict reader keeps member order and refuses a repeated member),
// each with whether it is scrubbed: member names and the scalar values of
// the top-level identifiers are not.
void strings_in_order(const Json& value, bool scrubbed, std::vector<const std::string*>& out) {
    if (value.is_string()) {
        out.push_back(scrubbed ? &value.get_ref<const std::string&>() : nullptr);
    } else if (value.is_array()) {
        for (const auto& element : value) strings_in_order(element, scrubbed, out);
    } else if (value.is_object()) {
        for (const auto& [member, element] : value.items()) {
            out.push_back(nullptr);
            strings_in_order(element, scrubbed, out);
        }
    }
}

// A whole message's text: only the strings that hold a value change, each
// written again whole; every other byte stays as it came.
std::string json_text(const Matcher& matcher, std::string_view text) {
    if (matcher.empty()) return std::string{text};
    // Without an escape, a string's text is the bytes written.
    if (text.find('\\') == std::string_view::npos && matcher.skip(text, 0) == text.size()) return std::string{text};
    const auto parsed = json::parse(text);
    if (!parsed) return scrub_with(matcher, text);
    std::vector<const std::string*> strings;
    if (parsed->is_object()) {
        for (const auto& [member, element] : parsed->items()) {
            strings.push_back(nullptr);
            strings_in_order(element, !kept(member, element), strings);
        }
    } else {
        strings_in_order(*parsed, true, strings);
    }
    const auto written = strings_of(text);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < strings.size() && i < written.size(); ++i) {
        if (strings[i] == nullptr) continue;
        const auto hidden = replaced(matcher, *strings[i]);
        if (!hidden) continue;
        if (out.empty()) out.reserve(text.size());
        out.append(text, copied, written[i].from - 1 - copied);
        out += Json(*hidden).dump(-1, ' ', false, Json::error_handler_t::replace);
        copied = written[i].to + 1;
    }
    if (copied == 0) return std::string{text};
    out.append(text, copied);
    return out;
}

// The chunk's text of a message or thought update, if it is one.
Json* chunk_text(Json& update, std::string_view* word = nullptr) {
    if (!update.is_object()) return nullptr;
    const auto kind = update.find("sessionUpdate");
    if (kind == update.end() || !kind->is_string()) return nullptr;
    const auto& name = kind->get_ref<const std::string&>();
    if (name != message_word && name != thought_word) return nullptr;
    const auto content = update.find("content");
    if (content == update.end() || !content->is_object()) return nullptr;
    const auto text = content->find("text");
    if (text == content->end() || !text->is_string()) return nullptr;
    if (word != nullptr) *word = name == message_word ? message_word : thought_word;
    return &*text;
}

}  // namespace

void hide(std::string_view value) { released::hide(value); }

std::uint64_t known_generation() { return released::generation(); }

OutputHold::OutputHold(std::string sid) : sid_{std::move(sid)} { released::hold(*sid_); }

OutputHold::~OutputHold() {
    if (sid_) released::release(*sid_);
}

// The text, its generation and the values it is scrubbed with come from
// one snapshot: a change made meanwhile leaves the text marked older, so it
// is scrubbed again when read.
Scrubbed scrubbed(std::string_view text) {
    const auto snapshot = released::snapshot();
    return Scrubbed{scrub_with(snapshot->every, text), snapshot->generation, std::string{}};
}

Scrubbed scrubbed(std::string_view sid, std::string_view text) {
    const auto snapshot = released::snapshot();
    return Scrubbed{scrub_with(snapshot->of(sid), text), snapshot->generation, std::string{sid}};
}

std::string Scrubbed::text() const {
    if (text_.empty()) return text_;
    const auto snapshot = released::snapshot();
    if (generation_ == snapshot->generation) return text_;
    return scrub_with(sid_.empty() ? snapshot->every : snapshot->of(sid_), text_);
}

std::string scrub(std::string_view text) { return scrub_with(released::snapshot()->every, text); }

std::string scrub(std::string_view sid, std::string_view text) {
    return scrub_with(released::snapshot()->of(sid), text);
}

void scrub_strings(Json& value) { walk(released::snapshot()->every, value); }

void scrub_strings(std::string_view sid, Json& value) { walk(released::snapshot()->of(sid), value); }

std::string scrub_json_text(std::string_view text) { return json_text(released::snapshot()->every, text); }

std::string scrub_json_text(std::string_view sid, std::string_view text) {
    return json_text(released::snapshot()->of(sid), text);
}

Json scrub_line(std::string_view sid, std::string_view kind, const Json& value, ChunkText chunk) {
    const auto snapshot = released::snapshot();
    const Matcher& matcher = snapshot->of(sid);
    Json out = value;
    if (matcher.empty()) return out;
    const Json* streamed = nullptr;
    switch (chunk) {
        case ChunkText::streamed:
            if (kind == "update") streamed = chunk_text(out);
            break;
        case ChunkText::stored:
            break;
    }
    if (streamed == nullptr) {
        walk_message(matcher, out);
        return out;
    }
    // Its stream let the chunk's text show; scrubbed again, a value that
    // joins with the marker would be hidden twice.
    for (auto& [member, element] : out.items()) {
        if (kept(member, element)) continue;
        if (member != "content") {
            walk(matcher, element);
            continue;
        }
        for (auto& [inner, part] : element.items())
            if (&part != streamed) walk(matcher, part);
    }
    return out;
}

Streams::Streams(std::string sid) : sid_{std::move(sid)} {
    message_.snapshot = released::snapshot();
    thought_.snapshot = message_.snapshot;
}

Streams::~Streams() = default;

const Matcher& Streams::matcher(Stream& stream, std::string& out) {
    auto now = released::snapshot();
    if (now->generation != stream.snapshot->generation) {
        stream.snapshot = std::move(now);
        if (stream.scan.holds()) stream.scan.rematch(stream.snapshot->of(sid_), out);
    }
    return stream.snapshot->of(sid_);
}

Json Streams::update(Json update) {
    Json out = std::move(update);
    std::string_view word;
    Json* text = chunk_text(out, &word);
    if (text == nullptr) return out;
    Stream& stream = word == message_word ? message_ : thought_;
    std::string shown;
    shown.reserve(text->get_ref<const std::string&>().size());
    const Matcher& current = matcher(stream, shown);
    stream.scan.feed(current, text->get_ref<const std::string&>(), shown);
    *text = std::move(shown);
    return out;
}

std::vector<Json> Streams::turn_end() {
    std::vector<Json> lines;
    for (const auto word : {message_word, thought_word}) {
        Stream& stream = word == message_word ? message_ : thought_;
        std::string shown;
        const Matcher& current = matcher(stream, shown);
        stream.scan.turn_end(current, shown);
        if (shown.empty()) continue;
        lines.push_back(Json{{"sessionUpdate", word}, {"content", {{"type", "text"}, {"text", std::move(shown)}}}});
    }
    return lines;
}

}  // namespace corvane::agents::local_secrets
