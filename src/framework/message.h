#pragma once

// How a page's call arrives over the bridge, read without GTK so it can be
// tested and fuzzed alone, and the script its answer goes back in. The
// framework's page script writes every call as
// JSON.stringify({token, id, cmd, args}), so the text starts with the
// document token and the call id in a fixed form; those are checked before
// the text is parsed, so a frame without the token, or an oversized call,
// costs no parse.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {

// A document's secret: only the top frame's framework script of the
// document made with it knows the token; `document` is its public number,
// which answers carry so that a late answer never reaches a newer document.
struct DocumentToken {
    std::string token;
    std::uint64_t document = 0;
};

// Far above any call a page makes (prompt texts are the largest), low
// enough that parsing one stays short.
inline constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;

enum class MessageFault {
    no_token,    // no token of a valid document at the start: dropped unanswered
    no_call_id,  // the token but no call id after it: dropped unanswered
    too_large,   // answered with `answer`
    malformed,   // answered with `answer`
};

struct MessageRefusal {
    MessageFault fault;
    // no_token: the token the message led with, if it had the fixed form
    // (a view into the message text).
    std::string_view token{};
    std::uint64_t document = 0;  // for the answered faults
    std::uint64_t call = 0;
    std::string answer{};  // the error text the page's call rejects with
};

struct MessageCall {
    std::uint64_t document = 0;
    std::uint64_t call = 0;
    std::string command;
};

// Reads one message against the tokens of the current document. On success
// `arguments` holds the call's arguments (always an object, read by the
// strict reader).
[[nodiscard]] std::expected<MessageCall, MessageRefusal> read_message(std::string_view text,
                                                                      std::span<const DocumentToken> valid,
                                                                      nlohmann::ordered_json& arguments,
                                                                      std::size_t max_bytes = max_message_bytes);

// The script that hands `message` to the framework script of `document`.
[[nodiscard]] std::string answer_script(std::uint64_t document, const nlohmann::ordered_json& message);

}  // namespace corvane::framework
