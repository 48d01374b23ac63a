// A tar listing of a downloaded archive, checked before anything of it is
// unpacked (the Google helper's extension and the private Node.js runtime
// share the check). The oracle: a listing passes exactly when it has at
// least one line left once trailing white space goes, and none of those
// lines begins with "/" or "\" or has a ".." component between "/" or "\".

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/google/listing/listing.h"
#include "oracle.h"

namespace {

bool safe_line(std::string_view line) {
    if (line.front() == '/' || line.front() == '\\') return false;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= line.size(); ++at) {
        if (at == line.size() || line[at] == '/' || line[at] == '\\') {
            if (line.substr(start, at - start) == "..") return false;
            start = at + 1;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view listing{reinterpret_cast<const char*>(data), size};
    bool any = false;
    bool safe = true;
    std::size_t start = 0;
    while (start <= listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        auto line = listing.substr(start, end - start);
        while (!line.empty() && std::string_view{" \t\r\v\f"}.find(line.back()) != std::string_view::npos)
            line.remove_suffix(1);
        if (!line.empty()) {
            any = true;
            safe = safe && safe_line(line);
        }
        start = end + 1;
    }
    const auto refused = corvane::agents::google::check_listing(listing);
    if (refused.has_value() == (any && safe)) corvane::fuzz::fail("a listing judged otherwise than its lines", listing);
    if (refused && *refused != "extension_unavailable") corvane::fuzz::fail("the wrong refusal", listing);
    return 0;
}
