/*
 * Finds the handler for a command name and gives handlers checked access to the JSON arguments of
 * a call. CommandCall opens its stored JSON as an object on each read and turns a reader's error
 * into a failure that names the command and the argument. built_handler searches the areas'
 * binding lists, and not_built answers a command that has no handler, after putting its arguments
 * through the same checks. The window_control command is answered here as well.
 */
#include "app/commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/router.h"
#include "framework/window.h"
#include "window_frame/window_frame.h"

namespace corvane::app::commands {

namespace {

// The window is looked up before the argument is read, so a missing window is reported even when
// the action is unreadable too. Success answers null.
Answer window_control(framework::App& app, const CommandCall& call) {
    // The call came from this window on this thread, so it is open; were it
    // gone, the answer would reach no page anyway.
    framework::Window* window = app.window(call.window_label());
    if (window == nullptr) return std::unexpected(Failure{"window control failed: the window is gone"});
    auto action = call.required<std::string>("action");
    if (!action) return std::unexpected(action.error());
    if (auto done = window_frame::window_control(*window, *action); !done)
        return std::unexpected(Failure{std::string{window_frame::to_message(done.error())}});
    return json::Value{};
}

// Only .sync is set, matching the command's synchronous mode in the table; .task stays null.
const Binding shell_bindings[] = {
    {"window_control", {.sync = &window_control}},
};

// "agents::commands::StartRequest" -> "struct StartRequest", as a reader of
// that type names what it expected.
std::string struct_name(std::string_view type_name) {
    // For browser_view::PageRect the last separator is at 12, so the text from 14 on, PageRect, is
    // kept. A name without a separator is used whole.
    const auto last = type_name.rfind("::");
    return "struct " + std::string{last == std::string_view::npos ? type_name : type_name.substr(last + 2)};
}

std::expected<void, json::Error> check_object(const json::Value& value, std::string_view type_name) {
    auto object = json::ObjectReader::of(value, struct_name(type_name));
    if (!object) return std::unexpected(object.error());
    return {};
}

// Reads `value` (present and not null) as `argument` says.
std::expected<json::Value, json::Error> read_present(const json::Value& value, const router::Argument& argument) {
    using router::Type;
    // The typed read serves only as a check: its result is dropped and the original JSON value is
    // returned. The parameter is generic because the reads yield different types, and check_object
    // yields none.
    const auto keep = [&value](const auto& read) -> std::expected<json::Value, json::Error> {
        if (!read) return std::unexpected(read.error());
        return value;
    };
    switch (argument.type) {
        case Type::string:
        case Type::path: return keep(json::read<std::string>(value));
        case Type::boolean: return keep(json::read<bool>(value));
        case Type::uint: return keep(json::read<std::uint64_t>(value));
        case Type::uint32: return keep(json::read<std::uint32_t>(value));
        case Type::any: return value;
        case Type::string_list: return keep(json::read<std::vector<std::string>>(value));
        case Type::uint_list: return keep(json::read<std::vector<std::uint64_t>>(value));
        case Type::object: return keep(check_object(value, argument.object_type));
        case Type::object_list: {
            // Items are checked in order and the first one that is no object ends the read; an
            // empty array passes.
            if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
            for (const auto& item : value)
                if (auto checked = check_object(item, argument.object_type); !checked)
                    return std::unexpected(checked.error());
            return value;
        }
    }
    // Each case above returns, so only a Type without a case gets here, and its value passes
    // unchecked.
    return value;
}

}  // namespace

// The key is used only for the error text: when the arguments as a whole are no object, the
// failure names whichever argument was being read.
std::expected<json::ObjectReader, Failure> CommandCall::reader(std::string_view key) const {
    auto object = json::ObjectReader::of(arguments_);
    if (!object) return std::unexpected(failure(key, object.error()));
    return *object;
}

Failure CommandCall::failure(std::string_view key, const json::Error& error) const {
    return Failure{router::invalid_argument_message(command_, key, error.message)};
}

std::expected<std::filesystem::path, Failure> CommandCall::required_path(std::string_view key) const {
    auto text = required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    // The text is only converted; the file system is not asked whether the path exists. An empty
    // string gives an empty path.
    return std::filesystem::path{std::move(*text)};
}

std::expected<std::optional<std::filesystem::path>, Failure> CommandCall::optional_path(std::string_view key) const {
    auto text = optional<std::string>(key);
    if (!text) return std::unexpected(text.error());
    // Two layers are in play: the outer one says whether the read worked, the inner one whether a
    // value was given. An absent path is therefore a success holding none.
    if (!*text) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{std::filesystem::path{std::move(**text)}};
}

std::expected<json::Value, Failure> CommandCall::read(const router::Argument& argument) const {
    auto object = reader(argument.key);
    if (!object) return std::unexpected(object.error());
    // A required argument given as null is read (and refused by every type
    // but any); an optional one given as null is none, as when absent.
    if (argument.presence == router::Presence::optional) {
        // The key's presence is tested first, so at() is reached only for a key that is there.
        if (!object->has(argument.key) || object->value().at(argument.key).is_null()) return json::Value{};
    }
    auto member = object->required<json::Value>(argument.key);
    if (!member) return std::unexpected(failure(argument.key, member.error()));
    auto value = read_present(*member, argument);
    if (!value) return std::unexpected(failure(argument.key, value.error()));
    return std::move(*value);
}

// The first match wins, with the lists searched in the order written. A new area must be added
// here, or its commands count as not built. An unknown name gives a Handler with both pointers
// null.
Handler built_handler(std::string_view command) {
    const std::span<const Binding> lists[] = {shell_bindings,       auth_bindings(),      notify_bindings(),
                                              update_bindings(),    text_size_bindings(), popout_bindings(),
                                              agents_bindings(),    session_bindings(),   start_bindings(),
                                              machine_bindings(),   resources_bindings(), mcp_connections_bindings(),
                                              lanes_bindings(),
                                              assistant_bindings(),
                                              browser_bindings()};
    for (const auto& list : lists)
        for (const auto& binding : list)
            if (binding.command == command) return binding.handler;
    return {};
}

// There is no successful return: the values read are dropped, and a call with good arguments still
// ends in a Failure.
Answer not_built(const router::Command& command, const CommandCall& call) {
    for (const auto& argument : command.arguments())
        if (auto value = call.read(argument); !value) return std::unexpected(value.error());
    return std::unexpected(Failure{router::not_built_message(command.name)});
}

}  // namespace corvane::app::commands
