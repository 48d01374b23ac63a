// What git prints for a working folder's log, subjects written by whoever
// committed. The oracle: the read stays within its bounds, every commit id
// is one git could print, and kept texts are well-formed UTF-8 with no
// control character.

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/disk/gitwatch/gitwatch.h"
#include "oracle.h"
#include "text/utf8.h"

namespace {

using corvane::fuzz::fail;
namespace gitwatch = corvane::agents::gitwatch;

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    static_cast<void>(gitwatch::parse_head(text));
    const auto read = gitwatch::parse_log("s1", text);
    if (read.count > gitwatch::log_lines_read) fail("more commits counted than lines read", text);
    if (read.commits.size() > gitwatch::log_commits_kept || read.commits.size() > read.count)
        fail("more commits kept than allowed or counted", text);
    for (const auto& commit : read.commits) {
        const auto& subject = commit.subject.text();
        if (gitwatch::parse_head(commit.sha) != commit.sha) fail("a kept id git could not print", commit.sha);
        if (commit.short_sha != commit.sha.substr(0, gitwatch::short_length)) fail("a short id that is no prefix", commit.short_sha);
        if (has_control(subject) || has_control(commit.at)) fail("a control character kept", subject);
        if (!corvane::text::valid_utf8(subject) || !corvane::text::valid_utf8(commit.at))
            fail("an ill-formed text kept", subject);
        if (subject.size() > 4 * gitwatch::subject_chars || commit.at.size() > 4 * gitwatch::at_chars)
            fail("a text longer than its limit", subject);
    }
    return 0;
}
