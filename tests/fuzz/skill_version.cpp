// A SKILL.md as a repository holds it. The oracle: a version comes back only
// when a line starts with the version prefix, and the same number written
// back in a fresh line reads the same.

#include <string>

#include "agents/provisioning/skills/skills.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace skills = corvane::agents::skills;
    using corvane::fuzz::fail;
    const auto text = corvane::fuzz::text_of(data, size);
    const auto version = skills::parse_version(text);
    if (!version) return 0;
    const bool has_line = text.starts_with("corvane-skill-version:") ||
                          text.find("\ncorvane-skill-version:") != std::string_view::npos;
    if (!has_line) fail("a version without a version line", text);
    const auto again = "corvane-skill-version: " + std::to_string(*version) + "\n";
    if (skills::parse_version(again) != version) fail("a version that does not read back", text);
    return 0;
}
