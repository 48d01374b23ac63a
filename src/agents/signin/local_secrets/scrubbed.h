#pragma once

// Text from an engine or from an agent's work (a session title, a commit
// subject, an answer, a failure) as the state keeps it: every value the
// scrubber knew when it was made is hidden, and it remembers which values
// those were (their generation) and whose text it is. Only `scrubbed` makes
// one from text, so a state field of this type cannot be filled raw. Text
// of a session is made with the session's id: it hides that session's own
// short values too, now and whenever it is scrubbed again. Reading it
// (`text`, its JSON, a comparison) scrubs it again when values became known
// or were forgotten since, so a value fetched after the text was kept is
// hidden wherever the text is written or shown next; no caller has to
// remember to. Thread-safe to read from several threads: reading never
// changes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::agents::local_secrets {

class Scrubbed;

// `text` with every known value hidden (agents/signin/local_secrets/local_secrets.h):
// text of no session, and text of session `sid`, which also hides that
// session's short values.
[[nodiscard]] Scrubbed scrubbed(std::string_view text);
[[nodiscard]] Scrubbed scrubbed(std::string_view sid, std::string_view text);

class Scrubbed {
public:
    Scrubbed() = default;  // the empty text

    // The text with every value known now hidden.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool empty() const { return text_.empty(); }

    friend bool operator==(const Scrubbed& a, const Scrubbed& b) { return a.text() == b.text(); }
    friend bool operator==(const Scrubbed& scrubbed, std::string_view text) { return scrubbed.text() == text; }

private:
    Scrubbed(std::string text, std::uint64_t generation, std::string sid)
        : text_{std::move(text)}, generation_{generation}, sid_{std::move(sid)} {}
    friend Scrubbed scrubbed(std::string_view text);
    friend Scrubbed scrubbed(std::string_view sid, std::string_view text);

    std::string text_;
    std::uint64_t generation_ = 0;  // of the known values `text_` was scrubbed with
    std::string sid_;               // the session whose text it is; empty: of no session
};

// Found by nlohmann::json's serializer: the plain string.
template <typename BasicJson>
void to_json(BasicJson& out, const Scrubbed& text) {
    out = text.text();
}

}  // namespace corvane::agents::local_secrets
