#include "assistant/refs.h"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/chars.h"
#include "framework/app.h"
#include "log/log.h"
#include "notify/notify.h"
#include "text/overloaded.h"
#include "text/trim.h"
#include "web/text.h"
#include "web/unicode.h"

namespace corvane::assistant {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view refs_log = "corvane::assistant";
constexpr std::string_view item_members[] = {"kind", "id", "workspace", "title"};
constexpr std::string_view mail_members[] = {"kind", "account", "message", "subject", "from"};

const Json* find_member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A JSON integer of at least 1; 7.0, -7 and "7" are none.
std::optional<std::uint64_t> positive_integer(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number >= 1) return number;
        return std::nullopt;
    }
    if (value->is_number_integer() && value->get<std::int64_t>() >= 1)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// Absent or null is the empty text; another non-string is refused.
std::expected<std::string, RefError> optional_text(const Json& object, std::string_view key, std::size_t limit) {
    const Json* value = find_member(object, key);
    if (value == nullptr || value->is_null()) return std::string{};
    if (!value->is_string()) return std::unexpected(RefError{RefError::Kind::not_text, key});
    return notify::clean(value->get_ref<const std::string&>(), limit);
}

std::string trimmed_string(const Json* value) {
    if (value == nullptr || !value->is_string()) return {};
    return std::string{text::trim(value->get_ref<const std::string&>(), text::separator_space)};
}

template <typename Accept>
bool every_char(std::string_view text, Accept accept) {
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, length] = web::decode_utf8(text, at);
        if (!accept(code)) return false;
        at += length;
    }
    return true;
}

bool good_account(std::string_view account) {
    const std::size_t count = char_count(account);
    return count >= 1 && count <= mail_field_limit &&
           every_char(account, [](char32_t c) { return c >= 32 && (c < 127 || c > 159); });
}

bool good_message_id(std::string_view message) {
    const std::size_t count = char_count(message);
    return count >= 1 && count <= mail_field_limit && every_char(message, [](char32_t c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

bool only_members(const Json& object, std::span<const std::string_view> names) {
    for (const auto& [key, value] : object.items())
        if (std::ranges::find(names, std::string_view{key}) == names.end()) return false;
    return true;
}

std::expected<Ref, RefError> parse_item(const Json& object) {
    const auto id = positive_integer(find_member(object, "id"));
    if (!id) return std::unexpected(RefError{RefError::Kind::item_id});
    const auto workspace = positive_integer(find_member(object, "workspace"));
    if (!workspace) return std::unexpected(RefError{RefError::Kind::item_workspace});
    auto title = optional_text(object, "title", title_limit);
    if (!title) return std::unexpected(title.error());
    return ItemRef{.id = *id, .workspace = *workspace, .title = std::move(*title)};
}

std::expected<Ref, RefError> parse_mail(const Json& object) {
    std::string account = trimmed_string(find_member(object, "account"));
    if (!good_account(account)) return std::unexpected(RefError{RefError::Kind::mail_account});
    std::string message = trimmed_string(find_member(object, "message"));
    if (!good_message_id(message)) return std::unexpected(RefError{RefError::Kind::mail_message});
    auto subject = optional_text(object, "subject", subject_limit);
    if (!subject) return std::unexpected(subject.error());
    auto from = optional_text(object, "from", from_limit);
    if (!from) return std::unexpected(from.error());
    return MailRef{.account = std::move(account),
                   .message = std::move(message),
                   .subject = std::move(*subject),
                   .from = std::move(*from)};
}

}  // namespace

std::string to_message(const RefError& error) {
    switch (error.kind) {
        case RefError::Kind::not_a_ref: return "ReDezidid takes a task or an email";
        case RefError::Kind::unknown_field: return "that has a field ReDezidid does not take";
        case RefError::Kind::item_id: return "a task needs its id";
        case RefError::Kind::item_workspace: return "a task needs its workspace";
        case RefError::Kind::mail_account: return "an email needs its account";
        case RefError::Kind::mail_message: return "an email needs its message id";
        case RefError::Kind::not_text: return fmt::format("{} must be text", error.field);
    }
    return "ReDezidid takes a task or an email";
}

std::expected<Ref, RefError> parse_ref(const Json& value) {
    const Json* kind = value.is_object() ? find_member(value, "kind") : nullptr;
    const bool item = kind != nullptr && *kind == "item";
    const bool mail = kind != nullptr && *kind == "mail";
    if (!item && !mail) return std::unexpected(RefError{RefError::Kind::not_a_ref});
    if (!only_members(value, item ? std::span<const std::string_view>{item_members}
                                  : std::span<const std::string_view>{mail_members}))
        return std::unexpected(RefError{RefError::Kind::unknown_field});
    return item ? parse_item(value) : parse_mail(value);
}

Json to_json(const Ref& ref) {
    Json out = Json::object();
    std::visit(text::overloaded{
                   [&](const ItemRef& item) {
                       out["kind"] = "item";
                       out["id"] = item.id;
                       out["workspace"] = item.workspace;
                       out["title"] = item.title;
                   },
                   [&](const MailRef& mail) {
                       out["kind"] = "mail";
                       out["account"] = mail.account;
                       out["message"] = mail.message;
                       out["subject"] = mail.subject;
                       out["from"] = mail.from;
                   },
               },
               ref);
    return out;
}

void enqueue(std::deque<Ref>& queue, Ref ref) {
    queue.push_back(std::move(ref));
    while (queue.size() > refs_limit) queue.pop_front();
}

void deliver(AssistantState& state, const Emitter& emit, std::string event, Json payload) {
    {
        std::lock_guard lock{state.pending_mutex};
        if (!state.ready.load()) {
            state.pending.push_back(Delivery{std::move(event), std::make_shared<const Json>(std::move(payload))});
            while (state.pending.size() > pending_limit) state.pending.pop_front();
            return;
        }
    }
    if (auto sent = emit(event, payload); !sent)
        log::warn(refs_log, "assistant: an event could not reach its page: {}", sent.error());
}

void page_load(AssistantState& state, const Emitter& emit, bool finished) {
    std::lock_guard lock{state.pending_mutex};
    if (!finished) {
        state.ready.store(false);
        ++state.pointer_gen;
        return;
    }
    state.ready.store(true);
    // Sent while holding the lock: an event raised meanwhile waits and goes after these.
    for (const auto& held : state.pending) static_cast<void>(emit(held.event, *held.payload));
    state.pending.clear();
}

Emitter page_emitter(framework::App& app) {
    return [&app](const std::string& event, const Json& payload) -> std::expected<void, std::string> {
        app.emit_to(std::string{window_label}, event, payload);
        return {};
    };
}

void deliver(framework::App& app, std::string event, Json payload) {
    deliver(app.state<AssistantState>(), page_emitter(app), std::move(event), std::move(payload));
}

}  // namespace corvane::assistant
