#pragma once

// Text that is a secret (a long-lived token, a fetched workspace secret):
// its bytes are overwritten with zeros when it is dropped, replaced, moved
// from or wiped, so no released copy lingers in freed memory. It never
// formats or prints itself.
//
// `WipingAllocator` zeros each block it frees: a container of secret bytes
// that grows (a list of values, a buffer held back) leaves no copy in the
// storage it outgrew. What stays in a live block (a string's inline bytes,
// a vector's spare capacity) is its owner's to wipe.

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::agents {

template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        ::explicit_bzero(static_cast<void*>(block), count * sizeof(T));
        std::allocator<T>{}.deallocate(block, count);
    }

    template <typename U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// Bytes of secrets the scrubber copies: each block wiped when freed.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Zeros the bytes of `text` and empties it; the inline bytes of a short
// string included.
inline void wipe(WipedString& text) noexcept {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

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
