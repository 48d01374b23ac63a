#pragma once

// Text that is a secret (a long-lived token, a fetched workspace secret):
// its bytes are overwritten with zeros when it is dropped, replaced, moved
// from or wiped, so no released copy lingers in freed memory. It never
// formats or prints itself.

#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace corvane::agents {

// Zeros the bytes of `text` and empties it.
inline void wipe(std::string& text) noexcept {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

class SecretText {
public:
    SecretText() = default;
    // Takes the text over and wipes the caller's copy.
    explicit SecretText(std::string&& text) : text_{text} { agents::wipe(text); }
    explicit SecretText(std::string_view text) : text_{text} {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // A copy, then the source wiped: a moved-from short string would keep
    // its bytes in place.
    SecretText(SecretText&& other) : text_{other.text_} { other.wipe(); }
    SecretText& operator=(SecretText&& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    [[nodiscard]] std::string_view view() const { return text_; }
    [[nodiscard]] bool empty() const { return text_.empty(); }
    [[nodiscard]] std::size_t size() const { return text_.size(); }
    // A second owner of the same text; both are wiped on their own.
    [[nodiscard]] SecretText copy() const { return SecretText{std::string_view{text_}}; }
    void wipe() noexcept { agents::wipe(text_); }

private:
    std::string text_;
};

}  // namespace corvane::agents
