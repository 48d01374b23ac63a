// What reading mail text costs over a bare pass of the same bytes. The HTML
// text, the links and the encoded words of 100,000 and 400,000 characters
// (one HTML input with 500 anchors left open) against one lower-casing copy
// and scan; the header block and the HTML part of a raw mail with
// attachments of 2.5 and 10 MiB against GMime's bare parse of the decoded
// message; words left open and addresses run into each other. Each prints
// its ratio, which stays flat as the input grows.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gmime/gmime.h>

#include "agents/mail/watch/reading/links.h"
#include "agents/mail/watch/reading/text.h"
#include "agents/mail/watch/reading/words.h"
#include "support/gmail_raw.h"

namespace {

namespace watch = corvane::agents::watch;
using Clock = std::chrono::steady_clock;

std::string repeated(std::string_view piece, std::size_t size) {
    std::string out;
    out.reserve(size + piece.size());
    while (out.size() < size) out += piece;
    out.resize(size);
    return out;
}

std::string html_mail(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i)
        out += fmt::format(
            "<p>Hello &amp; welcome, caf&eacute; n&deg;{}</p><ul><li>one</li><li>two</li></ul>"
            "<table><tr><td>a</td><td>b</td></tr></table><a href=\"https://docs.google.com/document/d/Doc{:07}x/edit\">"
            "Plan {}</a><style>p {{ color: red }}</style><!-- note --><br>\n",
            i, i % 7, i);
    out.resize(size);
    return out;
}

std::string open_anchors(std::size_t size) {
    std::string out;
    for (int i = 0; i < 500; ++i)
        out += fmt::format("<a href=\"https://docs.google.com/document/d/Open{:06}xx/edit\">title {} ", i, i);
    out += repeated("<b>words</b> and more words ", size - std::min(size, out.size()));
    out.resize(size);
    return out;
}

std::string header_words(std::size_t size) {
    return repeated("=?UTF-8?Q?caf=C3=A9_au?= =?utf-8?B?bGFpdA==?= plain text, =?windows-1252?Q?=80?= ", size);
}

// A message with an HTML body and base64 attachments, about `size` bytes.
std::string raw_message(std::size_t size) {
    std::string out =
        "From: Ann <ann@x.org>\r\nTo: bob@y.org\r\nSubject: =?utf-8?Q?Files?=\r\n"
        "Date: Sun, 1 Mar 2026 10:30:00 +0100\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
        "--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See the files.</p>\r\n";
    const std::string line = repeated("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3", 76) + "\r\n";
    for (int part = 0; out.size() < size; ++part) {
        out += fmt::format("--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                           "filename=\"f{}.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                           part);
        for (std::size_t i = 0; i < 10'000 && out.size() < size; ++i) out += line;
        out += "\r\n";
    }
    return out + "--m--\r\n";
}

// Words that never close and addresses that run into each other: each is
// read once, not once for every start before it.
std::string unclosed_words(std::size_t size) { return repeated("=?u?Q?a", size); }

std::string run_on_addresses(std::size_t size) {
    return repeated("https://drive.google.com/open?x=1&https://meet.google.com/", size);
}

// The floor of a text reader: one lower-cased copy and one scan of it.
std::size_t lower_and_scan(std::string_view text) {
    std::string lower{text};
    for (auto& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return static_cast<std::size_t>(std::count(lower.begin(), lower.end(), '<'));
}

// The floor of a raw mail reader: the decoded bytes parsed by GMime alone.
bool bare_parse(std::string_view raw) {
    static const bool ready = (g_mime_init(), true);
    static_cast<void>(ready);
    std::string padded{raw};
    for (auto& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
    padded.append((4 - padded.size() % 4) % 4, '=');
    gsize length = 0;
    guchar* bytes = g_base64_decode(padded.c_str(), &length);
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(bytes), length);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    const bool parsed = message != nullptr;
    if (message != nullptr) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    g_free(bytes);
    return parsed;
}

template <typename Read, typename Floor>
void against_floor(benchmark::State& state, const std::string& input, Read read, Floor floor) {
    Clock::duration reading{};
    Clock::duration bare{};
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(read(input));
        const auto read_done = Clock::now();
        benchmark::DoNotOptimize(floor(input));
        bare += Clock::now() - read_done;
        reading += read_done - start;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    if (bare.count() > 0) state.counters["ratio"] = static_cast<double>(reading.count()) / static_cast<double>(bare.count());
}

std::size_t size_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_HtmlText(benchmark::State& state) {
    against_floor(state, html_mail(size_of(state)), [](const std::string& s) { return watch::html_text(s); }, lower_and_scan);
}

void BM_FindLinks(benchmark::State& state) {
    against_floor(state, html_mail(size_of(state)),
                  [](const std::string& s) { return watch::find_links(s, s); }, lower_and_scan);
}

void BM_FindLinksOpenAnchors(benchmark::State& state) {
    against_floor(state, open_anchors(size_of(state)),
                  [](const std::string& s) { return watch::find_links(s, s); }, lower_and_scan);
}

void BM_DecodeWords(benchmark::State& state) {
    against_floor(state, header_words(size_of(state)), [](const std::string& s) { return watch::decode_words(s); },
                  lower_and_scan);
}

void BM_DecodeUnclosedWords(benchmark::State& state) {
    against_floor(state, unclosed_words(size_of(state)), [](const std::string& s) { return watch::decode_words(s); },
                  lower_and_scan);
}

void BM_FindRunOnLinks(benchmark::State& state) {
    against_floor(state, run_on_addresses(size_of(state)), [](const std::string& s) {
        return std::pair{watch::find_links(std::nullopt, s), watch::meeting_link_in(s)};
    }, lower_and_scan);
}

void BM_HeaderBlock(benchmark::State& state) {
    against_floor(state, corvane::support::gmail_raw(raw_message(size_of(state))),
                  [](const std::string& s) { return watch::header_block(s); }, bare_parse);
}

void BM_HtmlPart(benchmark::State& state) {
    against_floor(state, corvane::support::gmail_raw(raw_message(size_of(state))), [](const std::string& s) { return watch::html_part(s); },
                  bare_parse);
}

BENCHMARK(BM_HtmlText)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindLinks)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindLinksOpenAnchors)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWords)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUnclosedWords)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRunOnLinks)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderBlock)->Arg(2'621'440)->Arg(10'485'760)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlPart)->Arg(2'621'440)->Arg(10'485'760)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
