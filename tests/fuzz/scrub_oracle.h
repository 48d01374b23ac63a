#pragma once

// The scrubber's oracle, one driver for the property test (seeded choices)
// and the fuzz harness (the fuzzer's bytes as choices). A case makes known
// values (prefixes of one another, sharing first bytes, short ones, tokens
// with a vendor's prefix, values with quotes and backslashes), then runs a
// schedule over three sessions, each with its streams as its pump owns
// them: chunks of random text with values and starts of values in it, turn
// ends, hand-off builds of stored lines, relayed and reply lines, values
// added and grants ended. It checks, knowing only the inputs:
//   - no value known for the whole case shows in any output;
//   - each stream's output is its input with each value replaced by the
//     marker (leftmost first, the longest at one place), the one other
//     difference being what a turn's end shows of a held start: the marker
//     when it may begin a value (4 bytes past a public prefix), itself when
//     not, and a value it begins stays hidden;
//   - a hand-off's line keeps every byte but the values;
//   - identifiers (JSON-RPC members, request, attempt, stop reason) are
//     never rewritten; a value under 8 bytes is hidden in its own session
//     alone.
// The expectation comes from a naive model written here, never from the
// code under test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"

namespace corvane::scrub_oracle {

namespace secrets = agents::local_secrets;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view marker = "[secret hidden]";
inline constexpr std::string_view sessions[] = {"a", "b", "c"};
inline constexpr std::string_view stream_words[] = {"agent_message_chunk", "agent_thought_chunk"};
// The public starts of tokens, as the scrubber is to know them.
inline constexpr std::string_view public_prefixes[] = {"sk-ant-oat01-", "sk-ant-api03-", "github_pat_", "ghp_", "gho_",
                                                       "ghs_",          "ghu_",          "ya29.",       "xoxb-", "xoxp-"};
inline constexpr std::size_t short_bytes = 8;

// Where a case takes its decisions from.
class Choices {
public:
    virtual ~Choices() = default;
    // A number below `bound` (bound > 0).
    virtual std::size_t below(std::size_t bound) = 0;
};

class SeededChoices final : public Choices {
public:
    explicit SeededChoices(std::uint64_t seed) : random_{seed} {}
    std::size_t below(std::size_t bound) override { return static_cast<std::size_t>(random_() % bound); }

private:
    std::mt19937_64 random_;
};

// The fuzzer's bytes, then zeros.
class ByteChoices final : public Choices {
public:
    explicit ByteChoices(std::string_view bytes) : bytes_{bytes} {}
    std::size_t below(std::size_t bound) override {
        std::size_t value = 0;
        for (int i = 0; i < 2 && at_ < bytes_.size(); ++i) value = value << 8 | static_cast<unsigned char>(bytes_[at_++]);
        return value % bound;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// ---- the naive model

// The value as it stands inside a JSON string (quote and backslash
// escaped), with the quotes at both ends taken off: the JSON string's own,
// and any the value begins or ends with.
inline std::string json_form(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    const auto first = out.find_first_not_of('"');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('"') - first + 1);
}

struct Values {
    std::map<std::string, std::vector<std::string>, std::less<>> by_session;  // raw, as released

    // What text of `sid` hides: every released form of 8 bytes or more, and
    // the session's own shorter ones.
    [[nodiscard]] std::vector<std::string> of(std::string_view sid) const {
        std::set<std::string> out;
        for (const auto& [owner, list] : by_session)
            for (const auto& raw : list)
                for (const auto& form : {json_form(raw), raw})
                    if (!form.empty() && (form.size() >= short_bytes || owner == sid)) out.insert(form);
        return {out.begin(), out.end()};
    }
};

// The longest value at `at`; 0 for none.
inline std::size_t value_at(const std::vector<std::string>& values, std::string_view text, std::size_t at) {
    std::size_t longest = 0;
    for (const auto& value : values)
        if (text.substr(at).starts_with(value)) longest = std::max(longest, value.size());
    return longest;
}

inline std::string replaced(const std::vector<std::string>& values, std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (const auto length = value_at(values, text, at); length > 0) {
            out += marker;
            at += length;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// A stream as the model sees it: the input not shown yet, of which the
// first `shown` bytes were shown at a turn's end (as the marker when
// `shown_hidden`).
struct ModelStream {
    std::string held;
    std::size_t shown = 0;
    bool shown_hidden = false;
    std::string out;

    void pass(std::size_t count) {
        if (count > shown) out += held.substr(shown, count - shown);
        held.erase(0, count);
        shown = shown > count ? shown - count : 0;
    }
    // The first place whose rest could still grow into a value.
    static std::optional<std::size_t> in_progress(const std::vector<std::string>& values, std::string_view text) {
        for (std::size_t at = 0; at < text.size(); ++at)
            for (const auto& value : values)
                if (value.size() > text.size() - at && value.starts_with(text.substr(at))) return at;
        return std::nullopt;
    }
    static std::optional<std::size_t> first_value(const std::vector<std::string>& values, std::string_view text) {
        for (std::size_t at = 0; at < text.size(); ++at)
            if (value_at(values, text, at) > 0) return at;
        return std::nullopt;
    }
    // Replaces every value nothing in progress can still take over; answers
    // where what is in progress begins.
    std::size_t settle(const std::vector<std::string>& values) {
        for (;;) {
            const auto found = first_value(values, held);
            const auto progress = in_progress(values, held);
            if (!found || (progress && *progress <= *found)) return progress.value_or(held.size());
            const auto length = value_at(values, held, *found);
            pass(*found);
            if (shown == 0 || !shown_hidden) out += marker;
            held.erase(0, length);
            shown = shown > length ? shown - length : 0;
        }
    }
    void feed(const std::vector<std::string>& values, std::string_view text) {
        held += text;
        pass(settle(values));
    }
    void turn_end(const std::vector<std::string>& values) {
        pass(settle(values));
        if (held.empty()) return;
        if (first_value(values, held) || may_begin(held)) {
            if (shown == 0 || !shown_hidden) out += marker;
            shown_hidden = true;
        } else if (held.size() > shown) {
            out += held.substr(shown);
            shown_hidden = false;
        }
        shown = held.size();
    }
    static bool may_begin(std::string_view text) {
        std::size_t past = text.size();
        for (const auto prefix : public_prefixes) {
            if (prefix.starts_with(text)) return false;
            if (text.starts_with(prefix)) past = std::min(past, text.size() - prefix.size());
        }
        return past >= 4;
    }
};

// ---- the case

inline Json chunk(std::string_view word, std::string_view text) {
    return Json{{"sessionUpdate", word}, {"content", {{"type", "text"}, {"text", text}}}};
}

inline std::string text_of(const Json& line) { return line.at("content").at("text").get<std::string>(); }

class Case {
public:
    explicit Case(Choices& choices) : choices_{choices} {}

    // What went wrong, with the schedule that led there; none when every
    // check held.
    std::optional<std::string> run() {
        secrets::released::end_all();
        make_pool();
        for (std::size_t i = 0, n = 1 + choices_.below(3); i < n; ++i) add_value();
        // Values known from the start to the end: none of them may show.
        std::map<std::string, std::unique_ptr<secrets::Streams>, std::less<>> pumps;
        for (const auto sid : sessions) pumps.emplace(std::string{sid}, std::make_unique<secrets::Streams>(std::string{sid}));
        const auto steps = 10 + choices_.below(40);
        for (std::size_t step = 0; step < steps && !failure_; ++step) {
            const auto sid = std::string{sessions[choices_.below(std::size(sessions))]};
            switch (choices_.below(10)) {
                case 0:
                    turn_end(sid, *pumps.at(sid));
                    break;
                case 1:
                    handoff(sid);
                    break;
                case 2:
                    identifiers(sid);
                    break;
                case 3:
                    if (choices_.below(2) == 0)
                        add_value();
                    else
                        end_grant(sid);
                    break;
                default:
                    feed(sid, *pumps.at(sid));
                    break;
            }
        }
        // The pumps end: what they hold is shown as at a turn's end.
        for (const auto sid : sessions)
            if (!failure_) turn_end(std::string{sid}, *pumps.find(sid)->second);
        for (const auto sid : sessions)
            for (std::size_t s = 0; s < 2 && !failure_; ++s) {
                const auto& key = std::pair{std::string{sid}, s};
                if (outputs_[key] != models_[key].out)
                    fail("stream " + std::string{sid} + "/" + std::string{stream_words[s]} + ": output\n  " +
                         outputs_[key] + "\nexpected\n  " + models_[key].out + "\ninput\n  " + inputs_[key]);
                else
                    no_value_in(sid, outputs_[key], "a stream's output");
            }
        pumps.clear();
        secrets::released::end_all();
        if (!failure_) return std::nullopt;
        return *failure_ + "\nschedule:\n" + log_;
    }

private:
    std::size_t pick(std::size_t bound) { return choices_.below(bound); }

    std::string random_bytes(std::string_view alphabet, std::size_t length) {
        std::string out;
        while (out.size() < length) {
            if (pick(12) == 0) {
                out += "\xC3\xA9";  // é: two bytes, a character
                continue;
            }
            out += alphabet[pick(alphabet.size())];
        }
        return out;
    }

    void make_pool() {
        constexpr std::string_view alphabet = "abcks-_\"\\01";
        for (std::size_t i = 0, n = 2 + pick(5); i < n; ++i) {
            std::string value;
            switch (pick(6)) {
                case 0:  // short
                    value = random_bytes(alphabet, 1 + pick(6));
                    break;
                case 1:  // a token with a vendor's prefix
                    value = std::string{public_prefixes[pick(2) == 0 ? 0 : 3]} + random_bytes(alphabet, 2 + pick(8));
                    break;
                case 2:  // a prefix of another, or sharing its first bytes
                    if (!pool_.empty()) {
                        const auto& other = pool_[pick(pool_.size())];
                        value = other.substr(0, boundary(other, 1 + pick(other.size())));
                        if (pick(2) == 0) value += random_bytes(alphabet, 1 + pick(6));
                        break;
                    }
                    [[fallthrough]];
                default:
                    value = random_bytes(alphabet, 8 + pick(10));
                    break;
            }
            if (!value.empty()) pool_.push_back(value);
        }
    }

    void add_value() {
        if (pool_.empty()) return;
        const auto value = pool_[pick(pool_.size())];
        const auto owner = std::string{sessions[pick(std::size(sessions))]};
        secrets::released::add(owner, value);
        auto& list = model_.by_session[owner];
        if (std::ranges::find(list, value) == list.end()) list.push_back(value);
        log_ += "  add " + owner + " '" + value + "'\n";
        if (!started_) always_[owner].push_back(value);
    }

    void end_grant(const std::string& sid) {
        secrets::released::end(sid);
        model_.by_session.erase(sid);
        always_.erase(sid);
        log_ += "  end " + sid + "\n";
    }

    std::string random_text() {
        constexpr std::string_view alphabet = "abcks-_\"\\01 x";
        std::string text;
        for (std::size_t i = 0, n = pick(4); i < n; ++i) {
            text += random_bytes(alphabet, pick(6));
            if (!pool_.empty() && pick(2) == 0) {
                const auto& value = pool_[pick(pool_.size())];
                text += pick(3) == 0 ? value.substr(0, boundary(value, pick(value.size() + 1))) : value;
            }
        }
        return text;
    }

    // A cut that keeps characters whole.
    static std::size_t boundary(std::string_view text, std::size_t at) {
        while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        return at;
    }

    void feed(const std::string& sid, secrets::Streams& pump) {
        started_ = true;
        const std::size_t s = pick(2);
        const auto text = random_text();
        const auto line = pump.update(chunk(stream_words[s], text));
        const auto key = std::pair{sid, s};
        outputs_[key] += text_of(line);
        inputs_[key] += text;
        models_[key].feed(model_.of(sid), text);
        log_ += "  chunk " + sid + "/" + std::to_string(s) + " '" + text + "'\n";
        // A line the pump hands on is the chunk it was given, its text aside.
        if (line.at("sessionUpdate") != stream_words[s]) fail("a chunk changed its kind");
    }

    void turn_end(const std::string& sid, secrets::Streams& pump) {
        started_ = true;
        for (const auto& line : pump.turn_end()) {
            const std::size_t s = line.at("sessionUpdate") == stream_words[0] ? 0 : 1;
            outputs_[std::pair{sid, s}] += text_of(line);
        }
        for (std::size_t s = 0; s < 2; ++s) models_[std::pair{sid, s}].turn_end(model_.of(sid));
        log_ += "  turn end " + sid + "\n";
    }

    // A stored line of the session's transcript, scrubbed for a hand-off:
    // every byte kept but the values, whatever the streams hold.
    void handoff(const std::string& sid) {
        const std::size_t s = pick(2);
        const auto& stored = outputs_[std::pair{sid, s}];
        const auto cut = boundary(stored, pick(stored.size() + 1));
        const auto text = stored.substr(boundary(stored, cut / 2), cut - boundary(stored, cut / 2)) + random_text();
        const auto line = secrets::scrub_line(sid, "update", chunk(stream_words[s], text), secrets::ChunkText::stored);
        const auto expected = replaced(model_.of(sid), text);
        if (text_of(line) != expected) fail("a hand-off line '" + text + "' came out '" + text_of(line) + "', not '" + expected + "'");
        log_ += "  hand-off " + sid + " '" + text + "'\n";
    }

    // A relayed JSON-RPC line and a reply's record whose identifiers hold
    // values: the identifiers stay, the texts are scrubbed.
    void identifiers(const std::string& sid) {
        const auto id = pool_.empty() ? std::string{"2.0"} : pool_[pick(pool_.size())];
        const auto text = random_text();
        const Json relayed{{"jsonrpc", "2.0"}, {"id", id}, {"method", id}, {"params", {{"text", text}}}};
        const auto sent = Json::parse(secrets::scrub_json_text(sid, relayed.dump()));
        const auto expected = replaced(model_.of(sid), text);
        if (sent.at("jsonrpc") != "2.0" || sent.at("id") != id || sent.at("method") != id)
            fail("a relayed line's identifiers changed: " + sent.dump());
        else if (sent.at("params").at("text") != expected)
            fail("a relayed text '" + text + "' came out " + sent.at("params").at("text").dump());
        const Json reply{{"request", 7}, {"turn", 3}, {"attempt", id}, {"stop_reason", id}, {"text", text}};
        const auto line = secrets::scrub_line(sid, "reply", reply, secrets::ChunkText::stored);
        if (line.at("attempt") != id || line.at("stop_reason") != id || line.at("request") != 7)
            fail("a reply's identifiers changed: " + line.dump());
        else if (line.at("text") != expected)
            fail("a reply's text '" + text + "' came out " + line.at("text").dump());
        log_ += "  identifiers " + sid + " '" + id + "' '" + text + "'\n";
    }

    // No value known since the start shows between the markers of `out`.
    void no_value_in(std::string_view sid, std::string_view out, std::string_view what) {
        Values always;
        for (const auto& [owner, list] : always_)
            for (const auto& value : list)
                if (std::ranges::find(model_.by_session[owner], value) != model_.by_session[owner].end())
                    always.by_session[owner].push_back(value);
        for (const auto& value : always.of(sid)) {
            for (std::size_t from = 0; from <= out.size();) {
                const auto next = std::min(out.find(marker, from), out.size());
                if (out.substr(from, next - from).find(value) != std::string_view::npos) {
                    fail(std::string{what} + " shows '" + value + "': " + std::string{out});
                    return;
                }
                from = next + marker.size();
            }
        }
    }

    void fail(std::string what) {
        if (!failure_) failure_ = std::move(what);
    }

    Choices& choices_;
    std::vector<std::string> pool_;
    Values model_;
    std::map<std::string, std::vector<std::string>, std::less<>> always_;
    bool started_ = false;
    std::map<std::pair<std::string, std::size_t>, std::string> outputs_, inputs_;
    std::map<std::pair<std::string, std::size_t>, ModelStream> models_;
    std::string log_;
    std::optional<std::string> failure_;
};

}  // namespace corvane::scrub_oracle
