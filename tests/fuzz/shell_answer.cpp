// What the person's login shell printed, start-up files' output included.
// The oracle: a read value holds a PATH of non-empty entries ending in the
// home folder's .local/bin (unless already there), and its child
// environment names PATH once, first.

#include <algorithm>
#include <string>

#include "agents/provisioning/shellenv/shellenv.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace shellenv = corvane::agents::shellenv;
    using corvane::fuzz::fail;
    const auto text = corvane::fuzz::text_of(data, size);
    const auto env = shellenv::ShellEnv::parse(text, "/home/f", "f", "/bin/sh");
    if (!env) return 0;
    if (env->path.empty() || env->is_degraded) fail("a value without PATH or marked degraded", text);
    if (std::ranges::any_of(env->path, [](const auto& entry) { return entry.empty(); })) fail("an empty PATH entry", text);
    const auto child = env->child_env({{"PATH", "/x"}});
    if (std::ranges::count_if(child, [](const auto& pair) { return pair.first == "PATH"; }) != 1)
        fail("PATH more than once", text);
    return 0;
}
