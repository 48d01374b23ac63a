#include "agents/mail/watch/reading/text.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gmime/gmime.h>

#include "agents/mail/watch/reading/base64/base64.h"
#include "agents/mail/watch/reading/chars/chars.h"
#include "text/case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::watch {

namespace {

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool is_attachment(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    if (disposition == nullptr) return false;
    const char* word = g_mime_content_disposition_get_disposition(disposition);
    return word != nullptr && g_ascii_strcasecmp(word, "attachment") == 0;
}

// The first HTML part that is not an attachment, depth first, the part
// itself first. A forwarded message inside is a part of its own, not this
// message's text.
GMimePart* first_html(GMimeObject* object) {
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            if (auto* found = first_html(g_mime_multipart_get_part(multipart, i))) return found;
        return nullptr;
    }
    if (!GMIME_IS_PART(object)) return nullptr;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr || g_mime_content_type_is_type(type, "text", "html") == FALSE || is_attachment(object))
        return nullptr;
    return GMIME_PART(object);
}

std::optional<std::string> transfer_decoded(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return std::string{};
    Owned<GMimeStream> sink{g_mime_stream_mem_new()};
    if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return std::nullopt;
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
    return std::string{reinterpret_cast<const char*>(bytes->data), bytes->len};
}

std::optional<std::string> from_charset(std::string_view bytes, const char* charset) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char* text = g_mime_iconv_strndup(cd, bytes.data(), bytes.size());
    g_mime_iconv_close(cd);
    if (text == nullptr) return std::nullopt;
    std::string out{text};
    g_free(text);
    // iconv lets UTF-8 past U+10FFFF through; that is no text either.
    if (!corvane::text::valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> rfc2822_utc(std::string_view text) {
    const std::string owned{text};
    GDateTime* parsed = g_mime_utils_header_decode_date(owned.c_str());
    if (parsed == nullptr) return std::nullopt;
    const gint64 secs = g_date_time_to_unix(parsed);
    g_date_time_unref(parsed);
    GDateTime* utc = g_date_time_new_from_unix_utc(secs);
    if (utc == nullptr) return std::nullopt;
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", g_date_time_get_year(utc),
                           g_date_time_get_month(utc), g_date_time_get_day_of_month(utc), g_date_time_get_hour(utc),
                           g_date_time_get_minute(utc), g_date_time_get_second(utc));
    g_date_time_unref(utc);
    return out;
}

}  // namespace

std::optional<std::string> html_part(std::string_view raw) {
    std::string bytes;
    if (!base64::decode_unpadded(base64::trimmed_raw(raw), base64::Alphabet::url, bytes)) return std::nullopt;
    init_gmime();
    Owned<GMimeStream> stream{g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size())};
    Owned<GMimeParser> parser{g_mime_parser_new_with_stream(stream.get())};
    Owned<GMimeMessage> message{g_mime_parser_construct_message(parser.get(), nullptr)};
    if (!message) return std::nullopt;
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    GMimePart* part = top == nullptr ? nullptr : first_html(top);
    if (part == nullptr) return std::nullopt;
    auto decoded = transfer_decoded(part);
    if (!decoded) return std::nullopt;
    std::optional<std::string> text;
    if (const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset"))
        text = from_charset(*decoded, charset);
    else if (corvane::text::valid_utf8(*decoded, {.nul = corvane::text::Nul::text}))
        text = std::move(decoded);
    else
        text = from_charset(*decoded, "us-ascii");
    if (!text || text::trim(*text, text::unicode_space).empty()) return std::nullopt;
    return text;
}

std::optional<std::string> received_of(std::string_view date) {
    const auto trimmed = text::trim(date, text::unicode_space);
    auto base = trimmed;
    if (const auto open = trimmed.rfind(" ("); open != std::string_view::npos && trimmed.ends_with(')'))
        base = text::trim(trimmed.substr(0, open), text::unicode_space);
    auto tail = base;
    if (const auto comma = base.find(','); comma != std::string_view::npos)
        tail = text::trim(base.substr(comma + 1), text::unicode_space);
    for (const auto candidate : {trimmed, base, tail})
        if (auto parsed = rfc2822_utc(candidate)) return parsed;
    return std::nullopt;
}

}  // namespace corvane::agents::watch
