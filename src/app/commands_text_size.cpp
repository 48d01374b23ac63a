/*
 * Answers the pages' text size command by passing an optional size on and returning the resulting
 * value, or a Failure with a readable message.
 */
#include "app/bindings.h"

#include "text_size/text_size.h"

namespace corvane::app::commands {

namespace {

Answer text_size(framework::App& app, const CommandCall& call) {
    auto size = call.optional<std::string>("size");
    if (!size) return std::unexpected(size.error());
    // The view borrows the characters held by `size`, which therefore has to stay alive until the
    // call returns.
    const auto answered = text_size::text_size(
        app, *size ? std::optional<std::string_view>{**size} : std::optional<std::string_view>{});
    if (!answered) return std::unexpected(Failure{text_size::to_message(answered.error())});
    return json::Value(*answered);
}

const Binding text_size_table[] = {
    {"text_size", {.sync = &text_size}},
};

}  // namespace

std::span<const Binding> text_size_bindings() { return text_size_table; }

}  // namespace corvane::app::commands
