// Codex's config.toml as the program reads it, from the account's folder
// and from every folder between a working folder and the top (repository
// content): the readers built as the program builds them, so the parser's
// defined-away assertions are those the program has, here under UBSan.
// The oracle: the parser is only ever given ASCII, ASCII without literal
// strings or NUL comes through the rewriting unchanged, a text refused
// there is unreadable to every reader, and the readers agree on what they
// read.

#include <cstdint>
#include <string>

#include "agents/engines/accounts.h"
#include "agents/engines/toml_ascii.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace engines = corvane::agents::engines;
using corvane::fuzz::fail;

bool is_ascii(std::string_view text) {
    for (const unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

const corvane::fuzz::Scratch scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto ascii = engines::toml_in_ascii(text);
    if (ascii && !is_ascii(*ascii)) fail("the parser would be given non-ASCII", *ascii);
    // In an ASCII text only literal strings are rewritten (as basic ones),
    // and a NUL, never valid TOML, is refused.
    if (is_ascii(text) && text.find_first_of({"'\0", 2}) == std::string_view::npos && ascii != text)
        fail("an ASCII text was rewritten", text);

    const auto presence = engines::codex_config_corvane_presence(text);
    const auto file = scratch.fresh_file("repo/.codex/config.toml", text);
    const auto read = engines::read_codex_config_corvane(file);
    const bool file_allows = engines::codex_file_allows(file);
    const bool tree_allows = engines::codex_tree_allows(scratch.folder() / "repo" / "sub");

    if (!ascii && (presence != engines::TomlPresence::invalid || read || file_allows))
        fail("a text refused by the rewriting was read", text);
    if ((presence == engines::TomlPresence::invalid) != !read) fail("the account readers disagree", text);
    if (read && *read != (presence == engines::TomlPresence::present)) fail("the account readers disagree", text);
    if (presence == engines::TomlPresence::invalid && file_allows) fail("an invalid file allows", text);
    if (file_allows != tree_allows) fail("the file and the tree disagree", text);
    return 0;
}
