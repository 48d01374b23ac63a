#pragma once

// References handed to the assistant window, and the one delivery step that
// holds the page's events until the page has loaded.

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "assistant/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::assistant {

inline constexpr std::size_t refs_limit = 8;
inline constexpr std::size_t pending_limit = 16;
inline constexpr std::size_t title_limit = 300;
inline constexpr std::size_t subject_limit = 300;
inline constexpr std::size_t from_limit = 200;
inline constexpr std::size_t mail_field_limit = 200;  // account and message id

struct RefError {
    enum class Kind { not_a_ref, unknown_field, item_id, item_workspace, mail_account, mail_message, not_text };
    Kind kind = Kind::not_a_ref;
    std::string_view field{};  // not_text: the member's name
};

[[nodiscard]] std::string to_message(const RefError& error);

// Checks a reference as another window sent it; optional texts are cleaned.
[[nodiscard]] std::expected<Ref, RefError> parse_ref(const nlohmann::ordered_json& value);
// The payload of "assistant:ref": `kind` first, then the form's members.
[[nodiscard]] nlohmann::ordered_json to_json(const Ref& ref);

// Appends, dropping the oldest beyond 8.
void enqueue(std::deque<Ref>& queue, Ref ref);

// Sends one event to the assistant page; an error text when it could not.
using Emitter = std::function<std::expected<void, std::string>(const std::string& event,
                                                               const nlohmann::ordered_json& payload)>;

// Sends at once when the page has loaded, else holds the event (the oldest
// beyond 16 dropped). A failed direct send is logged.
void deliver(AssistantState& state, const Emitter& emit, std::string event, nlohmann::ordered_json payload);
// A page load finished: sends everything held, in order, under the lock so
// that an event raised meanwhile goes after them (failures are dropped).
// A load started: holds events again and ends a pointer watch.
void page_load(AssistantState& state, const Emitter& emit, bool finished);

// The program's forms: the emitter is the window labelled "assistant".
[[nodiscard]] Emitter page_emitter(framework::App& app);
void deliver(framework::App& app, std::string event, nlohmann::ordered_json payload);

}  // namespace corvane::assistant
