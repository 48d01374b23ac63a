#include "ua/ua.h"

#include <array>
#include <cstddef>

namespace corvane::ua {

namespace {

// The target the program is built for, as the agent names it.
constexpr std::string_view os_name = "linux";
#if defined(__x86_64__)
constexpr std::string_view arch_name = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view arch_name = "aarch64";
#else
#error "unknown target architecture"
#endif

constexpr std::string_view version = CORVANE_VERSION;
constexpr std::string_view web_view_prefix = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

// Both texts are joined at compile time: there is nothing to build at run
// time, so no first caller has to build them.
template <const std::string_view&... parts>
struct Joined {
    static constexpr std::size_t size = (parts.size() + ...);
    static constexpr std::array<char, size> storage = [] {
        std::array<char, size> out{};
        std::size_t at = 0;
        for (std::string_view part : {parts...})
            for (char c : part) out[at++] = c;
        return out;
    }();
    static constexpr std::string_view text{storage.data(), storage.size()};
};

constexpr std::string_view product = "ReDezidid/";
constexpr std::string_view open = " (";
constexpr std::string_view space = " ";
constexpr std::string_view close = ")";

using Agent = Joined<product, version, open, os_name, space, arch_name, close>;
using WebViewAgent = Joined<web_view_prefix, space, product, version, open, os_name, space, arch_name, close>;

}  // namespace

std::string_view ua() { return Agent::text; }

std::string_view web_view_ua() { return WebViewAgent::text; }

}  // namespace corvane::ua
