/*
 * Runs three pure text decoders over tables of input and expected output: the encoded words of
 * mail headers, HTML character references, and HTML reduced to plain text. Each test walks its
 * table in one loop with the input as the trace, so a failing row names itself and the rows after
 * it still run. Input that the first two decoders cannot read is expected back as written, not
 * dropped or reported as an error. The rows share no state, so their order is free.
 */
#include "agents/mail/watch/reading/words.h"

#include <gtest/gtest.h>

namespace corvane::agents::watch {
namespace {

struct Case {
    std::string_view in, out;
};

// White space between two encoded words goes, a folded line's break included, while other text
// between them keeps its spaces: "a and b". Base64 may lack its padding, but "bGFpdB==" is refused
// because the last digit leaves bits set beyond the final byte. The byte 80 shows that the charset
// decides: U+0080 for us-ascii, the euro sign for windows-1252.
TEST(MailWords, DecodeWords) {
    const Case cases[] = {
        {"=?UTF-8?Q?caf=C3=A9_au?= =?utf-8?B?bGFpdA==?=", "caf\u00e9 aulait"},
        {"=?utf-8?B?bGFpdA?=", "lait"},
        {"=?utf-8?Q?a?= and =?utf-8?Q?b?=", "a and b"},
        {"=?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=", "ab"},
        {"Re: =?utf-8?Q?x?= y", "Re: x y"},
        // A bad escape leaves its word as written; the next word still decodes.
        {"=?utf-8?Q?ab=C?= =?utf-8?Q?ok?=", "=?utf-8?Q?ab=C?= ok"},
        {"=?utf-8?Q?a=?=", "=?utf-8?Q?a=?="},
        {"=?koi8-r?Q?=F0?=", "=?koi8-r?Q?=F0?="},
        {"=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"=?utf-8?QQ?abc?=", "=?utf-8?QQ?abc?="},
        {"=?utf-8?B?bGFp!A==?=", "=?utf-8?B?bGFp!A==?="},
        {"=?utf-8?B?bGFpdB==?=", "=?utf-8?B?bGFpdB==?="},
        {"=?utf-8?Q?open", "=?utf-8?Q?open"},
        {"=?", "=?"},
        {"=?=?utf-8?Q?x?=", "=?x"},
        {"no words", "no words"},
        {"=?utf-8?Q?=FF?=", "\ufffd"},
        {"=?ISO-8859-1?Q?=E9?=", "\u00e9"},
        {"=?us-ascii?Q?=80?=", "\u0080"},
        {"=?windows-1252?Q?=80?=", "\u20ac"},
        {"=?windows-1252?Q?=81?=", "=?windows-1252?Q?=81?="},
        {"=?iso-8859-15?Q?=A4?=", "\u20ac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decode_words(c.in), c.out);
    }
    const std::string long_charset(41, 'u');
    EXPECT_EQ(decode_words("=?" + long_charset + "?Q?a?="), "=?" + long_charset + "?Q?a?=");
}

// Decoding is one pass: "&amp;lt;" ends as "&lt;", not "<". Zero, a surrogate and a number past
// U+10FFFF are no characters, so they stay as written. The two rows of zeros before 65 mark the
// length limit, where one more zero stops the decoding.
TEST(MailWords, DecodeEntities) {
    const Case cases[] = {
        {"&amp;lt;", "&lt;"},
        {"&AMP;", "&AMP;"},
        {"&#0;", "&#0;"},
        {"&#65;&#x41;&#X41;", "AAA"},
        {"&#+65;", "A"},
        {"&#-65;&#+;&#x;&#;", "&#-65;&#+;&#x;&#;"},
        {"&nbsp;", " "},
        {"&#xD800;&#x110000;&#99999999999;", "&#xD800;&#x110000;&#99999999999;"},
        {"a &", "a &"},
        {"&;", "&;"},
        {"&euro;&hellip;&middot;", "\u20ac\u2026\u00b7"},
        {"&abcdefghijk;", "&abcdefghijk;"},
        {"&#0000000065;", "A"},
        {"&#00000000065;", "&#00000000065;"},
        {"&& &lt;", "&& <"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decode_entities(c.in), c.out);
    }
}

// References are decoded without their result being read as markup, so "&lt;b&gt;" gives a visible
// "<b>". An unclosed script or comment swallows the rest, but an unclosed title keeps its text.
TEST(MailWords, HtmlText) {
    const Case cases[] = {
        {"<p>One</p><p>Two</p>", "One\n\nTwo"},
        {"<ul><li>a</li><li>b</li></ul>", "\u2022 a\n\u2022 b"},
        {"<tr><td>x</td><td>y</td></tr>", "x y"},
        {"a<br><br><br>b", "a\n\nb"},
        {"<style>p { color: red }</style>Hi<!-- note --> there", "Hi there"},
        {"before<script>alert(1)", "before"},
        {"<p>one\ntwo</p>", "one two"},
        {"a < b", "a < b"},
        {"x<!doctype html>y<?xml?>z", "xyz"},
        {"a<!-- never closed", "a"},
        {"<title>T</title>body", "body"},
        {"<title>unclosed body", "unclosed body"},
        {"<STYLE>x</styles>after", "after"},
        {"<div title=\"a>b\">in</div>", "in"},
        {"<p class=x>in<p", "in"},
        {"&lt;b&gt; &amp;&nbsp;x", "<b> & x"},
        {"<h1>Head</h1>text<hr>more", "Head\ntext\nmore"},
        {"\u200bzero<br>\u00a0 spaced\u00a0 ", "zero\nspaced"},
        {"<table><tr><th>a</th><th>b</th></tr><tr><td>1</td></tr></table>", "a b\n1"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(html_text(c.in), c.out);
    }
}

}  // namespace
}  // namespace corvane::agents::watch
