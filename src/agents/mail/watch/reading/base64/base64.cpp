#include "agents/mail/watch/reading/base64/base64.h"

#include <array>
#include <cstdint>

#include <glib.h>

#include "agents/mail/watch/reading/chars/chars.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::agents::watch::base64 {

namespace {

// Each byte's value in the alphabet, or -1; the URL-safe letters map to the
// standard ones GLib reads.
struct Table {
    std::array<std::int8_t, 256> value{};
    std::array<char, 256> standard{};
};

Table make_table(Alphabet alphabet) {
    Table table;
    table.value.fill(-1);
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < letters.size(); ++i) {
        auto c = static_cast<unsigned char>(letters[i]);
        if (alphabet == Alphabet::url && i == 62) c = '-';
        if (alphabet == Alphabet::url && i == 63) c = '_';
        table.value[c] = static_cast<std::int8_t>(i);
        table.standard[c] = letters[i];
    }
    return table;
}

const Table& table_of(Alphabet alphabet) {
    static const Table standard = make_table(Alphabet::standard);
    static const Table url = make_table(Alphabet::url);
    return alphabet == Alphabet::url ? url : standard;
}

}  // namespace

std::string_view trimmed_raw(std::string_view raw) {
    auto text = text::trim(raw, text::unicode_space);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return text;
}

bool decode_unpadded(std::string_view text, Alphabet alphabet, std::string& out) {
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return false;
    const auto& table = table_of(alphabet);
    std::string standard(text.size(), '=');
    int last = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        last = table.value[c];
        if (last < 0) return false;
        standard[i] = table.standard[c];
    }
    if ((rest == 2 && (last & 0x0F) != 0) || (rest == 3 && (last & 0x03) != 0)) return false;
    if (rest != 0) standard.append(4 - rest, '=');
    const std::size_t start = out.size();
    out.resize(start + standard.size() / 4 * 3 + 3);
    gint state = 0;
    guint save = 0;
    const gsize made = g_base64_decode_step(standard.data(), standard.size(),
                                            reinterpret_cast<guchar*>(out.data() + start), &state, &save);
    out.resize(start + made);
    return true;
}

std::optional<std::string> decode_padded(std::string_view text, Alphabet alphabet) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    std::string out;
    if (!decode_unpadded(text.substr(0, text.size() - padding), alphabet, out)) return std::nullopt;
    return out;
}

}  // namespace corvane::agents::watch::base64
