/*
 * Folds case byte by byte, so lengths never change; the copying lower() works through
 * lower_in_place(), while equal_ignoring_case() folds ASCII only.
 */
#include "text/case.h"

#include <algorithm>

namespace corvane::text {

std::string lower(std::string_view text, Fold fold) {
    std::string out{text};
    lower_in_place(out, fold);
    return out;
}

void lower_in_place(std::string& text, Fold fold) {
    for (char& c : text) c = lower(c, fold);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace corvane::text
