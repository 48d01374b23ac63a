#include "agents/signin/local_secrets/local_secrets.h"

#include <algorithm>
#include <utility>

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

// Every string but the identifiers among the top-level members, and but
// `skipped` (a member of the value, or none).
void walk_top(const Matcher& matcher, Json& value, const Json* skipped = nullptr) {
    if (!value.is_object()) {
        walk(matcher, value);
        return;
    }
    for (auto& [member, element] : value.items()) {
        if (is_identifier(member) || &element == skipped) continue;
        walk(matcher, element);
    }
}

std::string json_text(const Matcher& matcher, std::string_view text) {
    if (matcher.empty()) return std::string{text};
    auto parsed = json::parse(text);
    if (!parsed) return scrub_with(matcher, text);
    walk_top(matcher, *parsed);
    return parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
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

void scrub_strings(Json& value) { walk_top(released::snapshot()->every, value); }

void scrub_strings(std::string_view sid, Json& value) { walk_top(released::snapshot()->of(sid), value); }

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
        walk_top(matcher, out);
        return out;
    }
    // Its stream let the chunk's text show; scrubbed again, a value that
    // joins with the marker would be hidden twice.
    for (auto& [member, element] : out.items()) {
        if (is_identifier(member)) continue;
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
