#pragma once

// Mail as the Gmail raw form carries it: the whole message in URL-safe
// Base64 without padding.

#include <string>
#include <string_view>

#include <glib.h>

namespace corvane::agents::watch::test {

[[nodiscard]] inline std::string gmail_raw(std::string_view message) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(message.data()), message.size());
    std::string out{encoded};
    g_free(encoded);
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

}  // namespace corvane::agents::watch::test
