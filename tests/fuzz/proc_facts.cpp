// What /proc and git report about other programs' processes: stat lines,
// TCP tables, NUL lists (a program writes its own command line and
// environment), process kinds and worktree lists. The oracle: readers never
// fail, what they give is valid UTF-8 where text is kept, and kinds are
// among the eight words.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "agents/recovery/marked/marked.h"
#include "agents/recovery/marked/proc.h"
#include "oracle.h"
#include "text/utf8.h"

namespace {

using corvane::fuzz::fail;
namespace marked = corvane::agents::marked;
using corvane::text::valid_utf8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    static_cast<void>(marked::parse_stat(text));
    static_cast<void>(marked::parse_uptime(text));
    static_cast<void>(marked::socket_inode(text));
    std::map<std::uint64_t, std::uint16_t> ports;
    marked::parse_tcp_table(text, ports);

    const auto pieces = marked::split_nul(text);
    for (const auto& piece : pieces)
        if (piece.empty() || !valid_utf8(piece)) fail("a NUL list piece that is empty or not UTF-8", piece);
    static_cast<void>(marked::tag_in(pieces));
    static_cast<void>(marked::data_folder(pieces, pieces));
    marked::Seen seen;
    seen.args = pieces;
    if (!pieces.empty()) seen.exe = pieces.front();
    if (const auto kind = marked::server_kind(seen)) {
        static const std::string_view words[] = {"node", "pg_ctl", "postgres", "redis-server",
                                                 "uvicorn", "python", "asgi_local", "browser"};
        const auto word = marked::process_kind_words.to_word(*kind);
        if (std::ranges::find(words, word) == std::end(words)) fail("a kind that is not one of the words", word);
    }
    static_cast<void>(marked::never(seen));
    for (const auto& worktree : marked::parse_worktree_list(text))
        if (!valid_utf8(worktree.string())) fail("a worktree path that is not UTF-8", worktree.string());
    return 0;
}
