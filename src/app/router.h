#pragma once

// The one handler for the named commands the pages send. The framework has
// already checked the access list; the router selects the command by its
// exact name and answers through the call's reply: synchronous commands on
// the calling (GUI) thread before route() returns, task commands from a task
// on the registered rt::Runtime, which reads the arguments itself.
//
// Argument texts the page sees (the framework's wording):
//   missing key:      invalid args `sid` for command `agent_session_cancel`: missing field `sid`
//   wrong type/shape: invalid args `sid` for command `agent_session_cancel`: invalid type: integer `5`, expected a string
//   missing state:    state `rt::Runtime` is not registered for command `agent_session_list`
// Only the first argument that cannot be read is reported; the handler is
// not called then.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/invocation.h"

namespace corvane::app::router {

enum class Mode { synchronous, task };

// How an argument is read from the call's JSON object. `object` and
// `object_list` are read by the owning type's reader (named in
// Argument::object_type).
enum class Type { string, boolean, uint, uint32, path, any, string_list, uint_list, object, object_list };

enum class Presence { required, optional };  // optional: an absent key and JSON null both read as none

// Whether the handler receives the calling window (the framework's caller,
// never a page field).
enum class Caller { none, window };

struct Argument {
    std::string_view key;
    Type type = Type::string;
    Presence presence = Presence::required;
    std::string_view object_type = {};  // for object and object_list, e.g. "agents::commands::StartRequest"
};

inline constexpr std::size_t max_arguments = 7;

struct Command {
    std::string_view name;
    Mode mode = Mode::task;
    Caller caller = Caller::none;
    std::array<Argument, max_arguments> slots{};  // read in this order; unused slots have an empty key

    [[nodiscard]] constexpr std::span<const Argument> arguments() const {
        std::size_t count = 0;
        while (count < slots.size() && !slots[count].key.empty()) ++count;
        return {slots.data(), count};
    }
};

inline constexpr std::size_t shortest_name = 8;
inline constexpr std::size_t longest_name = 26;

// The fixed table, sorted by name.
[[nodiscard]] std::span<const Command> command_table();

// Exact, case-sensitive, whole-name match; nullptr for any other name.
[[nodiscard]] const Command* find_command(std::string_view name);

// The commands still answered by the not-built handler, in table order.
[[nodiscard]] std::vector<std::string_view> not_built_commands();

// The one sentence the not-built handler rejects with.
[[nodiscard]] std::string not_built_message(std::string_view command);

[[nodiscard]] std::string invalid_argument_message(std::string_view command, std::string_view key,
                                                   std::string_view reason);
[[nodiscard]] std::string missing_state_message(std::string_view command, std::string_view state);

// The command handler (framework::CommandHandler). Never blocks and never
// fails: every outcome of a handled call goes through `call.reply`, which is
// moved into the task for task commands. A task command needs rt::Runtime
// registered in `app`; without it the call is rejected with the
// missing-state text.
[[nodiscard]] framework::Handled route(framework::App& app, framework::Invocation& call);

// Registers route() as the application's command handler. `app` must
// outlive every call (it does: it owns the runtime that runs the tasks).
void install(framework::App& app);

}  // namespace corvane::app::router
