#include "framework/message.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"

namespace corvane::framework {

namespace {

constexpr std::string_view token_lead = R"({"token":")";
constexpr std::string_view id_lead = R"(,"id":)";
constexpr std::string_view command_lead = R"(,"cmd":")";
// Our tokens are 32 hexadecimal digits; anything much longer is not one.
constexpr std::size_t longest_token = 64;

// The fixed start the page script writes: `{"token":"<token>","id":<digits>,"cmd":"<name>"`.
struct Header {
    std::string_view token;
    std::optional<std::uint64_t> call;
    // Only when written without escapes, as command names always are.
    std::optional<std::string_view> command;
};

std::optional<std::uint64_t> read_digits(std::string_view& rest) {
    std::uint64_t value = 0;
    std::size_t used = 0;
    for (; used < rest.size() && rest[used] >= '0' && rest[used] <= '9'; ++used) {
        const auto digit = static_cast<std::uint64_t>(rest[used] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (used == 0) return std::nullopt;
    rest.remove_prefix(used);
    // A fraction or exponent would make it no call id; the parser judges the rest.
    if (rest.empty() || (rest.front() != ',' && rest.front() != '}')) return std::nullopt;
    return value;
}

std::optional<Header> read_header(std::string_view text) {
    if (!text.starts_with(token_lead)) return std::nullopt;
    std::string_view rest = text.substr(token_lead.size());
    const auto token_end = rest.find('"');
    if (token_end == std::string_view::npos || token_end == 0 || token_end > longest_token) return std::nullopt;
    Header header{.token = rest.substr(0, token_end), .call = std::nullopt, .command = std::nullopt};
    rest.remove_prefix(token_end + 1);
    if (!rest.starts_with(id_lead)) return header;
    rest.remove_prefix(id_lead.size());
    header.call = read_digits(rest);
    if (!header.call || !rest.starts_with(command_lead)) return header;
    rest.remove_prefix(command_lead.size());
    const auto name_end = rest.find_first_of("\"\\");
    if (name_end != std::string_view::npos && rest[name_end] == '"') header.command = rest.substr(0, name_end);
    return header;
}

const DocumentToken* document_of(std::string_view token, std::span<const DocumentToken> valid) {
    const DocumentToken* found = nullptr;
    for (const auto& candidate : valid)
        if (candidate.token.size() == token.size() &&
            CRYPTO_memcmp(candidate.token.data(), token.data(), token.size()) == 0)
            found = &candidate;
    return found;
}

}  // namespace

std::expected<MessageCall, MessageRefusal> read_message(std::string_view text, std::span<const DocumentToken> valid,
                                                        nlohmann::ordered_json& arguments, std::size_t max_bytes) {
    const auto header = read_header(text);
    const DocumentToken* document = header ? document_of(header->token, valid) : nullptr;
    if (document == nullptr)
        return std::unexpected(
            MessageRefusal{.fault = MessageFault::no_token, .token = header ? header->token : std::string_view{}});
    if (!header->call)
        return std::unexpected(MessageRefusal{.fault = MessageFault::no_call_id, .document = document->document});
    const std::uint64_t call = *header->call;
    auto refuse = [&](MessageFault fault, std::string answer) {
        return std::unexpected(
            MessageRefusal{.fault = fault, .document = document->document, .call = call, .answer = std::move(answer)});
    };
    if (text.size() > max_bytes)
        return refuse(MessageFault::too_large,
                      fmt::format("invalid message: {} bytes is more than the limit of {} bytes", text.size(), max_bytes));

    auto parsed = json::parse(text);
    if (!parsed) {
        if (header->command)
            return refuse(MessageFault::malformed,
                          fmt::format("invalid args for command {}: {}", *header->command, parsed.error().message));
        return refuse(MessageFault::malformed, fmt::format("invalid message: {}", parsed.error().message));
    }
    // The header is the start of this object and keys are unique, so the
    // object's token and id are the header's.
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string())
        return refuse(MessageFault::malformed, "invalid message: `cmd` must be a string");
    std::string command = std::move(cmd->get_ref<std::string&>());
    auto args = parsed->find("args");
    if (args == parsed->end()) {
        arguments = nlohmann::ordered_json::object();
    } else if (args->is_object()) {
        arguments = std::move(*args);
    } else {
        return refuse(MessageFault::malformed, fmt::format("invalid args for command {}: expected an object", command));
    }
    return MessageCall{.document = document->document, .call = call, .command = std::move(command)};
}

std::string answer_script(std::uint64_t document, const nlohmann::ordered_json& message) {
    // A call of a global path with one JSON argument is run by JavaScriptCore
    // without compiling a script (its JSONP path); any other shape (a guard,
    // two arguments) is parsed and compiled anew for every answer.
    std::string script = fmt::format("window.__CORVANE_IPC_RECEIVE__([{},", document);
    const std::size_t body = script.size();
    json::write(message, script);
    // Read as script, a `"__proto__"` member sets the object's prototype and
    // is lost; JSON.parse keeps it, so such answers go as text.
    if (script.find("__proto__", body) != std::string::npos) {
        const nlohmann::ordered_json text = script.substr(body);
        script.resize(body);
        json::write(text, script);
    }
    script += "]);";
    return script;
}

}  // namespace corvane::framework
