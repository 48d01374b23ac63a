#include "agents/signin/local_secrets/local_secrets.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/vendor/vendor.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/released/stores.h"
#include "agents/signin/local_secrets/secret_text.h"
#include "json/reader.h"

namespace corvane::agents::local_secrets {

namespace {

using Json = nlohmann::ordered_json;
using released::longest_first;
using released::wipe_all;

constexpr std::string_view prefix = engines::vendor::claude_token_prefix;
constexpr std::size_t tail_bytes = 13;

struct Hidden {
    std::mutex mutex;
    std::vector<std::string> list;  // guarded by mutex; in arrival order
};
// Process-wide, as the released values are.
Hidden& hidden() {
    static Hidden values;
    return values;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest L < |value|, L <= |text|, such that `text` ends with the first
// L bytes of `value` and those bytes of `text` begin on a character
// boundary. Knuth-Morris-Pratt over the last |value| - 1 bytes only, so a
// long text costs no more than a short one.
std::size_t suffix_prefix(std::string_view text, std::string_view value) {
    if (value.size() < 2 || text.empty()) return 0;
    std::vector<std::size_t> failure(value.size(), 0);
    for (std::size_t i = 1, k = 0; i < value.size(); ++i) {
        while (k > 0 && value[i] != value[k]) k = failure[k - 1];
        if (value[i] == value[k]) ++k;
        failure[i] = k;
    }
    const std::size_t scanned = std::min(text.size(), value.size() - 1);
    std::size_t state = 0;
    for (char c : text.substr(text.size() - scanned)) {
        while (state > 0 && c != value[state]) state = failure[state - 1];
        if (c == value[state]) ++state;
    }
    while (state > 0 && continuation(text[text.size() - state])) state = failure[state - 1];
    return state;
}

bool contains_any(const std::vector<std::string>& values, std::string_view text) {
    return std::ranges::any_of(values, [&](const std::string& value) {
        return !value.empty() && text.find(value) != std::string_view::npos;
    });
}

// Every session's released values, in no particular order.
std::vector<std::string> all_released() {
    std::vector<std::string> all;
    auto& store = released::store();
    std::lock_guard lock{store.mutex};
    for (const auto& [sid, list] : store.by_session) all.insert(all.end(), list.begin(), list.end());
    return all;
}

}  // namespace

void hide(std::string_view value) {
    if (value.empty()) return;
    auto& store = hidden();
    std::lock_guard lock{store.mutex};
    if (std::ranges::find(store.list, value) != store.list.end()) return;
    store.list.emplace_back(value);
    ++released::store().generation;
}

std::vector<std::string> hidden_values() {
    auto& store = hidden();
    std::lock_guard lock{store.mutex};
    return store.list;
}

std::uint64_t known_generation() { return released::store().generation.load(); }

std::vector<std::string> known_values() {
    auto all = all_released();
    auto more = hidden_values();
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    longest_first(all);
    return all;
}

OutputHold::OutputHold(std::string sid) : sid_{std::move(sid)} { released::hold(*sid_); }

OutputHold::~OutputHold() {
    if (sid_) released::release(*sid_);
}

// The generation is read before the values: a value added meanwhile leaves
// the text marked older, so it is scrubbed again when read.
Scrubbed scrubbed(std::string_view text) {
    const auto generation = known_generation();
    return Scrubbed{scrub(text), generation};
}

std::string Scrubbed::text() const {
    if (text_.empty() || generation_ == known_generation()) return text_;
    return scrub(text_);
}

std::string scrub_with(const std::vector<std::string>& values, std::string_view text) {
    std::string current;
    bool copied = false;
    for (const auto& value : values) {
        if (value.empty()) continue;
        const std::string_view view = copied ? std::string_view{current} : text;
        auto at = view.find(value);
        if (at == std::string_view::npos) continue;
        std::string out;
        out.reserve(view.size());
        std::size_t from = 0;
        while (at != std::string_view::npos) {
            out.append(view.substr(from, at - from));
            out.append(hidden_text);
            from = at + value.size();
            at = view.find(value, from);
        }
        out.append(view.substr(from));
        current = std::move(out);
        copied = true;
    }
    return copied ? current : std::string{text};
}

void walk(const std::vector<std::string>& values, Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (contains_any(values, text)) value = scrub_with(values, text);
    } else if (value.is_array() || value.is_object()) {
        for (auto& element : value) walk(values, element);
    }
}

std::size_t held_tail(const std::vector<std::string>& released, std::string_view text) {
    std::size_t longest = 0;
    for (const auto& value : released) longest = std::max(longest, suffix_prefix(text, value));
    return longest;
}

std::size_t hidden_tail(const std::vector<std::string>& hidden_list, std::string_view tail, std::string_view text) {
    std::string joined{tail};
    joined.append(text);
    std::size_t longest = 0;
    for (const auto& value : hidden_list) {
        std::size_t length = suffix_prefix(joined, value);
        if (value.size() > prefix.size() && value.starts_with(prefix))
            length = length > prefix.size() ? length - prefix.size() : 0;
        longest = std::max(longest, std::min(length, text.size()));
    }
    return longest;
}

std::string finish_behind(const std::vector<std::string>& hidden_list, std::string_view tail, std::string text) {
    if (tail.empty()) return text;
    for (const auto& value : hidden_list) {
        if (value.size() <= prefix.size() || !value.starts_with(prefix)) continue;
        for (std::size_t at = std::min(prefix.size(), tail.size()); at >= 1; --at) {
            if (!tail.ends_with(std::string_view{value}.substr(0, at))) continue;
            const std::string_view rest = std::string_view{value}.substr(at);
            if (!std::string_view{text}.starts_with(rest)) continue;
            std::string out{hidden_text};
            out.append(std::string_view{text}.substr(rest.size()));
            return out;
        }
    }
    return text;
}

std::string last_chars(std::string_view text) {
    if (text.size() <= tail_bytes) return std::string{text};
    std::size_t start = text.size() - tail_bytes;
    while (start < text.size() && continuation(text[start])) ++start;
    return std::string{text.substr(start)};
}

Json scrub_line(std::string_view sid, std::string_view kind, const Json& value) {
    Json out = value;
    auto all = known_values();
    if (kind == "turn_end") {
        bool withheld = false;
        {
            auto& streams = released::held();
            std::lock_guard lock{streams.mutex};
            for (auto it = streams.streams.begin(); it != streams.streams.end();) {
                if (it->first.first == sid) {
                    withheld = withheld || !it->second.held.empty();
                    wipe(it->second.held);
                    it = streams.streams.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (withheld && out.is_object()) out["held_text"] = hidden_text;
    } else if (kind == "update" && out.is_object()) {
        const auto word = out.find("sessionUpdate");
        const bool chunk = word != out.end() && word->is_string() &&
                           (*word == "agent_message_chunk" || *word == "agent_thought_chunk");
        const auto content = chunk ? out.find("content") : out.end();
        if (content != out.end() && content->is_object()) {
            const auto text = content->find("text");
            if (text != content->end() && text->is_string()) {
                auto released_values = all_released();
                const auto hidden_list = hidden_values();
                auto& streams = released::held();
                std::lock_guard lock{streams.mutex};
                const std::pair<std::string, std::string> key{std::string{sid}, word->get<std::string>()};
                std::optional<released::Stream> previous;
                if (auto node = streams.streams.extract(key); !node.empty()) previous = std::move(node.mapped());
                if (!all.empty() || (previous && !previous->held.empty())) {
                    std::string joined = previous ? previous->held : std::string{};
                    joined.append(text->get_ref<const std::string&>());
                    const std::string tail = previous ? previous->tail : std::string{};
                    if (previous) wipe(previous->held);
                    joined = finish_behind(hidden_list, tail, std::move(joined));
                    std::string cleaned = scrub_with(all, joined);
                    wipe(joined);
                    const std::size_t hold = std::max(held_tail(released_values, cleaned),
                                                      hidden_tail(hidden_list, tail, cleaned));
                    std::string passed = cleaned.substr(0, cleaned.size() - hold);
                    if (!all.empty())
                        streams.streams[key] = released::Stream{.held = cleaned.substr(passed.size()),
                                                                .tail = last_chars(tail + passed)};
                    wipe(cleaned);
                    (*text) = std::move(passed);
                }
                wipe_all(released_values);
            }
        }
    }
    if (!all.empty()) walk(all, out);
    wipe_all(all);
    return out;
}

std::string scrub_json_text(std::string_view text) {
    auto all = known_values();
    if (all.empty()) return std::string{text};
    auto parsed = json::parse(text);
    std::string out;
    if (parsed) {
        walk(all, *parsed);
        out = parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        out = scrub_with(all, text);
    }
    wipe_all(all);
    return out;
}

std::string scrub(std::string_view text) {
    auto all = known_values();
    if (all.empty()) return std::string{text};
    auto out = scrub_with(all, text);
    wipe_all(all);
    return out;
}

void scrub_strings(Json& value) {
    auto all = known_values();
    if (all.empty()) return;
    walk(all, value);
    wipe_all(all);
}

}  // namespace corvane::agents::local_secrets
