#pragma once

// Text from an engine or from an agent's work (a session title, a commit
// subject, an answer) as the session's state keeps it: every value the
// scrubber knew when it was made is hidden. Only `scrubbed` makes one from
// text, so a state field of this type cannot be filled raw. Its JSON is the
// plain string.

#include <string>
#include <string_view>
#include <utility>

namespace corvane::agents::local_secrets {

class Scrubbed;

// `text` with every known value hidden (agents/signin/local_secrets/local_secrets.h).
[[nodiscard]] Scrubbed scrubbed(std::string_view text);

class Scrubbed {
public:
    Scrubbed() = default;  // the empty text

    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] bool empty() const { return text_.empty(); }

    friend bool operator==(const Scrubbed&, const Scrubbed&) = default;
    friend bool operator==(const Scrubbed& scrubbed, std::string_view text) { return scrubbed.text_ == text; }

private:
    explicit Scrubbed(std::string text) : text_{std::move(text)} {}
    friend Scrubbed scrubbed(std::string_view text);

    std::string text_;
};

// Found by nlohmann::json's serializer: the plain string.
template <typename BasicJson>
void to_json(BasicJson& out, const Scrubbed& text) {
    out = text.text();
}

}  // namespace corvane::agents::local_secrets
