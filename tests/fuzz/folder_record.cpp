// The record of folders "agents/repos.json" as start-up loads it, and the
// remote helpers over text a repository's ".git/config" holds.
// The oracle: what loads saves and loads back the same; a normalised remote
// is a repository name that normalises to itself.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "agents/disk/repos/repos.h"
#include "headless/clone/repository/repository.h"
#include "oracle.h"
#include "scratch.h"

namespace {

namespace repos = corvane::agents::repos;
namespace clone = corvane::headless::clone;
using corvane::fuzz::fail;

const corvane::fuzz::Scratch scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    const auto record = repos::Repos::load(scratch.fresh_file("agents/repos.json", text));
    const auto saved = scratch.folder() / "saved" / "repos.json";
    if (record.save(saved)) {
        const auto again = repos::Repos::load(saved);
        if (again.to_json() != record.to_json()) fail("the saved record loads otherwise", text);
    }

    static_cast<void>(scratch.fresh_file("repo/.git/config", text));
    if (auto origin = clone::origin_url(scratch.folder() / "repo"))
        static_cast<void>(clone::normalize_remote(*origin));
    if (auto normal = clone::normalize_remote(text)) {
        auto parsed = clone::parse_repository(*normal);
        if (!parsed) fail("a normalised remote does not parse", text);
        if (clone::normalize_remote("https://github.com/" + *normal) != normal)
            fail("a normalised remote normalises otherwise", text);
    }
    return 0;
}
