/*
 * Decides what each engine event means for a running step, and turns protocol errors and token
 * counts into the step's own records. Turn::see is the centre: it ignores an event, acts on it, or
 * returns the Outcome that ends the step. Two flags steer it: prompted, which is read here but not
 * set, and confirmed, which is set once init_ok accepts the start report. Answer text that arrives
 * between the two is collected in text and sent on confirmation. Protocol errors take a separate
 * path through failure, quota_until, reset_of and rfc3339.
 */
#include "agents/connection/engine_step/turn.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/google/boundary/boundary.h"
#include "agents/runtime/fields/json_fields.h"
#include "agents/capacity/usage/usage.h"
#include "text/case.h"
#include "text/overloaded.h"
#include "text/trim.h"

namespace corvane::agents::engine_step {

using fields::member;
using fields::text_member;
using fields::whole;

namespace {

// A missing field does not count as empty, so init_ok refuses a start report that leaves out
// skills or slash_commands.
bool empty_array(const Json* value) { return value != nullptr && value->is_array() && value->empty(); }


Json cancelled_answer() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

}  // namespace

// Works as an allow-list: a field that is absent or of the wrong type is refused just like one
// with unwanted content. The boundary checks on tools and server names come before the "failed"
// ones, so a report with both problems gives "boundary".
std::optional<std::string> init_ok(const Json& message, const std::vector<Tool>& tools) {
    const std::string boundary = "boundary";
    if (!empty_array(member(message, "skills")) || !empty_array(member(message, "slash_commands"))) return boundary;
    const Json* listed_tools = member(message, "tools");
    const Json* servers = member(message, "mcp_servers");
    // A step without tools expects no server either, so both lists must be present and empty; the
    // checks after the plugins are then skipped.
    if (tools.empty() && (!empty_array(listed_tools) || !empty_array(servers))) return boundary;
    const Json* plugins = member(message, "plugins");
    if (plugins == nullptr || !plugins->is_array()) return boundary;
    for (const auto& plugin : *plugins) {
        const auto* source = text_member(plugin, "source");
        // Eight is the length of "@builtin", so the suffix alone is the shortest source accepted.
        if (source == nullptr || source->size() < 8 || !source->ends_with("@builtin")) return boundary;
    }
    if (tools.empty()) return std::nullopt;
    if (listed_tools == nullptr || !listed_tools->is_array()) return boundary;
    const std::string own = fmt::format("mcp__{}__", server_name);
    for (const auto& name : names(*listed_tools)) {
        // The length test makes the whole rest of the name match. For a tool "find", the prefix
        // plus "find" passes, while the prefix plus "finder" is two characters too long. A step
        // tool that the engine does not list is no reason to refuse here.
        const bool offered = name.starts_with(own) && std::ranges::any_of(tools, [&](const Tool& tool) {
                                 return name.size() == own.size() + tool.name.size() &&
                                        name.compare(own.size(), std::string::npos, tool.name) == 0;
                             });
        if (!offered) return boundary;
    }
    if (servers == nullptr || !servers->is_array()) return boundary;
    const auto server_names = names(*servers);
    if (server_names.size() > 1) return boundary;
    for (const auto& name : server_names)
        if (name != server_name) return boundary;
    // No server at all means the step's own one did not come up, which is a failed start and not a
    // breach of the boundary.
    if (server_names.empty()) return std::string{"failed"};
    const auto* status = text_member(servers->front(), "status");
    if (status == nullptr || *status != "connected") return std::string{"failed"};
    return std::nullopt;
}

// Input or output missing gives no usage at all, while missing cache counts are taken as 0. The
// cache counts are added to the input: 100 input, 40 cached and 10 written give 150 input tokens.
std::optional<Json> usage_of(const Json& meta) {
    const Json* quota = member(meta, "quota");
    const Json* tokens = quota != nullptr ? member(*quota, "token_count") : nullptr;
    if (tokens == nullptr || !tokens->is_object()) return std::nullopt;
    const auto input = whole(member(*tokens, "inputTokens"));
    const auto output = whole(member(*tokens, "outputTokens"));
    if (!input || !output) return std::nullopt;
    const auto cached = whole(member(*tokens, "cachedInputTokens")).value_or(0);
    const auto written = whole(member(*tokens, "cachedWriteTokens")).value_or(0);
    return Json{{"input_tokens", *input + cached + written}, {"output_tokens", *output}};
}

std::optional<std::string> rfc3339(std::int64_t unix_seconds) {
    const auto seconds = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) return std::nullopt;
    const int year = parts.tm_year + 1900;
    // The format has room for four year digits, so other years give none. tm_year counts from 1900
    // and tm_mon from 0; 86400 gives 1970-01-02T00:00:00+00:00.
    if (year < 0 || year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Tries two forms in turn: a Unix time after the last bar, as in "limit|1750000000", then words
// after "resets". A result not later than now is treated as none.
std::optional<std::int64_t> reset_of(std::string_view text, std::int64_t now) {
    if (const auto bar = text.rfind('|'); bar != std::string_view::npos) {
        auto number = text::trim(text.substr(bar + 1));
        // std::from_chars does not accept a leading plus sign.
        if (number.starts_with('+')) number.remove_prefix(1);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The end check demands that the number fill the rest of the text, so "12 pm" after a bar
        // is not read as 12 and falls through to the words. A complete number settles the matter:
        // when it lies in the past, the words are not tried.
        if (!number.empty() && error == std::errc{} && end == number.data() + number.size()) {
            if (value > now) return value;
            return std::nullopt;
        }
    }
    // Lowering serves the search only. The offset found here is applied to the original text
    // below, so text::lower must keep byte positions unchanged.
    const auto lowered = text::lower(text);
    auto at = lowered.find("resets");
    if (at == std::string::npos) return std::nullopt;
    at += 6;
    // Separators people and engines put before the time.
    constexpr std::array<std::string_view, 7> skipped{" ", "-", ":", "\u00B7", "\u2013", "\u2014", "\u2219"};
    // Each pass strips one separator and starts again, until none fits. The non-ASCII ones are
    // several bytes long, hence the step by skip.size(). For "resets · at 3pm" the loop removes a
    // space, the dot and a space, then "at " goes, and "3pm" is parsed.
    for (bool moved = true; moved && at < lowered.size();) {
        moved = false;
        for (const auto skip : skipped) {
            if (std::string_view{lowered}.substr(at).starts_with(skip)) {
                at += skip.size();
                moved = true;
                break;
            }
        }
    }
    if (std::string_view{lowered}.substr(at).starts_with("at ")) at += 3;
    const auto reset = usage::parse_reset(text.substr(at), now);
    if (reset && *reset > now) return reset;
    return std::nullopt;
}

// The first text with a future reset decides; later texts are not read, even if its year cannot be
// formatted.
std::optional<std::string> quota_until(const acp::ProtocolError& error, std::int64_t now) {
    for (const auto& text : acp::diagnostic_texts(error)) {
        if (auto reset = reset_of(text, now)) return rfc3339(*reset);
    }
    return std::nullopt;
}

// Capacity is tested first, so such an error stays "quota" even when no reset time is found or its
// code or reason would fit a later case.
Outcome failure(const acp::ProtocolError& error, std::int64_t now) {
    if (acp::is_capacity_error(error)) return Outcome{Outcome::Failed{"quota", quota_until(error, now)}};
    if (error.code == acp::auth_required) return Outcome::failed("signed_out");
    if (error.data) {
        const auto* reason = text_member(**error.data, "reason");
        if (reason != nullptr && *reason == "timeout") return Outcome::failed("timeout");
    }
    return Outcome::failed("failed");
}

Json step_meta(std::string_view system) {
    Json meta = google::claude_boundary({});
    meta["systemPrompt"] = system;
    return meta;
}

std::optional<Outcome> Turn::see(acp::AcpEvent event) {
    const auto refused = [] { return Outcome::failed("tool_refused"); };
    using Seen = std::optional<Outcome>;
    return std::visit(
        text::overloaded{
            [&](const acp::Update& update) -> Seen {
                const Json* inner = member(*update.params, "update");
                if (inner == nullptr) return std::nullopt;
                const auto* kind = text_member(*inner, "sessionUpdate");
                if (kind == nullptr) return std::nullopt;
                if (*kind == "agent_message_chunk") {
                    const Json* content = member(*inner, "content");
                    const auto* type = content != nullptr ? text_member(*content, "type") : nullptr;
                    const auto* text_value = content != nullptr ? text_member(*content, "text") : nullptr;
                    // Text that arrives before the prompt is not part of the answer and is
                    // dropped.
                    if (!prompted || type == nullptr || *type != "text" || text_value == nullptr) return std::nullopt;
                    if (confirmed) {
                        sender.send(Msg{Msg::Part{*text_value}});
                    } else {
                        text += *text_value;
                    }
                    return std::nullopt;
                }
                if (*kind == "tool_call" || *kind == "tool_call_update") {
                    // A call before the start report is accepted ends the step, even for a tool
                    // the step offers, because the engine's limits are not yet confirmed.
                    if (!prompted || !confirmed || !call_allowed(*inner, tools)) return refused();
                    return std::nullopt;
                }
                if (*kind == "usage_update") {
                    const Json* meta = member(*inner, "_meta");
                    // The model named here replaces an earlier one, whereas the start report below
                    // fills it in only when none is known.
                    if (const auto* reported = meta != nullptr ? text_member(*meta, "_claude/model") : nullptr)
                        model = *reported;
                }
                return std::nullopt;
            },
            [&](acp::Permission& permission) -> Seen {
                const Json* call = member(*permission.params, "toolCall");
                const bool allowed = prompted && confirmed && call != nullptr && call_allowed(*call, tools);
                std::optional<std::string> option;
                if (const Json* options = member(*permission.params, "options"); allowed && options != nullptr &&
                                                                                   options->is_array()) {
                    for (const auto& offered : *options) {
                        const auto* option_kind = text_member(offered, "kind");
                        const auto* id = text_member(offered, "optionId");
                        // Only a one-time permission is picked, so an offer with nothing but
                        // lasting grants counts as no option and ends the step.
                        if (option_kind != nullptr && *option_kind == "allow_once" && id != nullptr) {
                            option = *id;
                            break;
                        }
                    }
                }
                if (!option) {
                    // The request is answered before the refusal is returned, so the engine is not
                    // left waiting on it.
                    permission.responder.respond(cancelled_answer());
                    return refused();
                }
                permission.responder.respond(Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", *option}}}});
                return std::nullopt;
            },
            [&](const acp::ClaudeSdk& sdk) -> Seen {
                const Json& message = *sdk.message;
                const auto* type = text_member(message, "type");
                const auto* subtype = text_member(message, "subtype");
                if (type == nullptr || *type != "system" || subtype == nullptr || *subtype != "init")
                    return std::nullopt;
                if (auto reason = init_ok(message, tools)) return Outcome::failed(std::move(*reason));
                // Set only after init_ok passes. From here on chunks go straight to the sender, so
                // the held text must be sent before the next event is handled to keep the answer
                // in order.
                confirmed = true;
                if (!model) {
                    if (const auto* reported = text_member(message, "model")) model = *reported;
                }
                const auto* reported_cwd = text_member(message, "cwd");
                cwd = reported_cwd != nullptr ? std::optional<std::string>{*reported_cwd} : std::nullopt;
                // The exchange leaves text empty, so a second start report does not send the same
                // part again.
                if (!text.empty()) sender.send(Msg{Msg::Part{std::exchange(text, std::string{})}});
                return std::nullopt;
            },
            [](const acp::Closed&) -> Seen { return std::nullopt; },
            [](acp::Drain& drain) -> Seen {
                // The send result is ignored, since a waiter that has gone away does not matter to
                // the step.
                static_cast<void>(drain.done.send(std::monostate{}));
                return std::nullopt;
            },
        },
        event);
}

}  // namespace corvane::agents::engine_step
