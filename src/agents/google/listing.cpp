#include "agents/google/listing.h"

namespace corvane::agents::google {

std::optional<std::string> check_listing(std::string_view listing) {
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.front() == '/' || line.front() == '\\') return std::string{"extension_unavailable"};
        std::size_t at = 0;
        while (at <= line.size()) {
            const auto next = line.find_first_of("/\\", at);
            const auto part = line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
            if (part == "..") return std::string{"extension_unavailable"};
            if (next == std::string_view::npos) break;
            at = next + 1;
        }
    }
    return std::nullopt;
}

}  // namespace corvane::agents::google
