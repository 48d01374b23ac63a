/*
 * Reads the process's own arguments from /proc and reduces them to a set of switches. flags() does
 * so once and keeps the result in a static cell, so no start-up call has to pass the arguments in,
 * while parse_flags() works on its input alone.
 */
#include "flags/flags.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace corvane::headless {

namespace {

std::vector<std::string> own_arguments() {
    std::ifstream in{"/proc/self/cmdline", std::ios::binary};
    const std::string raw{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        // A NUL ends each argument, and empty ones are kept: "x\0\0y\0" gives "x", "" and "y".
        // Without a final NUL the rest is the last argument.
        const std::size_t end = raw.find('\0', start);
        const std::size_t stop = end == std::string::npos ? raw.size() : end;
        args.emplace_back(raw, start, stop - start);
        start = stop + 1;
    }
    // The list is empty when the file could not be read, and erasing from it would be undefined;
    // all switches then stay off.
    if (!args.empty()) args.erase(args.begin());  // the program name
    return args;
}

// The once-initialised cell behind flags(). Both members are constant-
// initialised, so the cell is usable from any point of the program's life.
struct FlagsCell {
    std::once_flag once;
    Flags value;
};
constinit FlagsCell process_flags{};

}  // namespace

Flags parse_flags(std::span<const std::string> args) {
    const auto has = [&](std::string_view word) { return std::ranges::find(args, word) != args.end(); };
    Flags result;
    if (!has("--headless")) return result;
    result.headless = true;
    result.install_service = has("--install-service");
    result.uninstall_service = has("--uninstall-service");
    result.sign_in = has("--sign-in");
    result.install_indicator = has("--install-indicator");
    return result;
}

const Flags& flags() {
    std::call_once(process_flags.once, [] { process_flags.value = parse_flags(own_arguments()); });
    return process_flags.value;
}

}  // namespace corvane::headless
