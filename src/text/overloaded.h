#pragma once

// One call operator per alternative of a variant, for std::visit:
//
//     std::visit(text::overloaded{
//         [&](const Installed& installed) { ... },
//         [&](const Missing&) { ... },
//     }, state);
//
// An alternative without its overload does not build, so a new one is
// answered wherever a variant's handler is chosen. A generic `auto`
// overload would answer it quietly: write one only where every alternative
// truly takes the same path.

namespace corvane::text {

template <typename... Handlers>
struct overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace corvane::text
