// The session's event pump: the connection's events, one at a time and in
// arrival order, become session state, journal lines and sink calls. The
// turn end's drain marker relies on that order: once the marker is answered,
// everything the engine sent before its answer has been applied.

#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/options/catalogs.h"
#include "agents/google/boundary/boundary.h"
#include "agents/session/object/attribution.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "log/log.h"
#include "text/overloaded.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view pump_log = "corvane::agents::session";
constexpr std::string_view helper_tool_text = "Your Google helper called a tool it may not use, so it was stopped.";
constexpr std::string_view helper_tools_changed = "Your Google helper's tools changed, so it was stopped.";
// Usage reaches the sink at most this often while its 5-percent bucket holds.
constexpr auto usage_interval = std::chrono::milliseconds(2000);

std::string_view text_of(const Json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

// A text chunk's text; none for other content kinds.
std::optional<std::string_view> chunk_text(const Json& update) {
    const auto content = update.find("content");
    if (content == update.end() || text_of(*content, "type") != "text") return std::nullopt;
    const auto text = content->find("text");
    if (text == content->end() || !text->is_string()) return std::nullopt;
    return std::string_view{text->get_ref<const std::string&>()};
}

std::string tool_call_id(const Json& update) {
    const auto found = update.find("toolCallId");
    if (found == update.end()) return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

bool is_owner_kind(const std::optional<TurnOrigin>& origin) {
    return !origin || std::holds_alternative<TurnOrigin::Owner>(origin->kind);
}
bool is_request_kind(const std::optional<TurnOrigin>& origin) { return origin && origin->request() != nullptr; }

std::optional<std::uint64_t> unsigned_at(const Json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number_integer()) return std::nullopt;
    if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::uint64_t usage_bucket(std::uint64_t used, std::uint64_t size) {
    if (size == 0) return 0;
    std::uint64_t scaled = 0;
    if (__builtin_mul_overflow(used, std::uint64_t{100}, &scaled)) scaled = std::numeric_limits<std::uint64_t>::max();
    return scaled / size / 5;
}

// The tool call the Google helper may not make, if this update is one.
std::optional<Json> offending_helper_call(const Session& session, const Json& update) {
    if (!session.helper_boundary || text_of(update, "sessionUpdate") != "tool_call") return std::nullopt;
    std::optional<std::string> tool;
    const Json::json_pointer where{"/_meta/claudeCode/toolName"};
    if (update.contains(where) && update.at(where).is_string()) tool = update.at(where).get<std::string>();
    // Compacting its own context is always the helper's to do.
    if (tool && *tool == "compact") return std::nullopt;
    const auto server = attributed_server(session.engine, update);
    if (google::helper_allows(tool, server, *session.helper_boundary)) return std::nullopt;
    Json call = update;
    call.erase("sessionUpdate");
    return call;
}

// The members of an update that the session keeps as engine JSON: the
// pages, agents/options.json and the capacity ledger show them.
std::span<const char* const> kept_members(std::string_view kind) {
    static constexpr const char* commands[] = {"availableCommands"};
    static constexpr const char* options[] = {"configOptions"};
    static constexpr const char* usage[] = {"cost", "_meta"};
    if (kind == "available_commands_update") return commands;
    if (kind == "config_option_update") return options;
    if (kind == "usage_update") return usage;
    return {};
}

// Hides every known value of session `sid` in those members, once, as the
// update arrives. Only string values change: member names and the update's
// own words stay as sent.
void scrub_kept(std::string_view sid, Json& update) {
    for (const char* member : kept_members(text_of(update, "sessionUpdate")))
        if (const auto found = update.find(member); found != update.end()) local_secrets::scrub_strings(sid, *found);
}

// What one update leaves for the calls made after the lock.
struct Applied {
    std::optional<options::OptionsObservation> observation;
    bool changed = false;
    bool usage = false;
    bool quiet = false;
};

Applied apply_update(Session& session, Inner& in, const Json& update, std::uint64_t receipt, Instant now,
                     std::chrono::system_clock::time_point wall) {
    const auto wall_secs = unix_secs(*session.clock);
    Applied out;
    const auto engine = session.engine;
    const auto kind = text_of(update, "sessionUpdate");
    const bool recording = in.busy && !is_owner_kind(in.turn_origin);
    const auto* brokered = std::get_if<CorvaneToolsState::Brokered>(&in.corvane_tools.state);

    if (kind == "agent_message_chunk") {
        if (const auto text = chunk_text(update); text && recording) {
            in.reply_text += *text;
            if (!is_commentary_chunk(engine, update)) in.answer_text += *text;
        }
    } else if (kind == "tool_call") {
        if (brokered != nullptr) {
            const auto id = tool_call_id(update);
            in.brokered_calls.insert_or_assign(id, brokered_call(engine, in.corvane_tools, update));
            if (in.busy && is_request_kind(in.turn_origin) && is_post_call(engine, update, brokered->server))
                in.post_calls.insert(id);
        }
    } else if (kind == "tool_call_update") {
        if (brokered != nullptr && brokered_call(engine, in.corvane_tools, update))
            in.brokered_calls.insert_or_assign(tool_call_id(update), true);
    } else if (kind == "available_commands_update") {
        const auto commands = update.find("availableCommands");
        in.available_commands = commands == update.end() ? Json::array() : *commands;
        out.changed = true;
    } else if (kind == "config_option_update") {
        const auto found = update.find("configOptions");
        Json options = found == update.end() ? Json::array() : *found;
        out.observation = observation_at(receipt, options, wall);
        // An older echo never replaces options stored from a newer reply.
        static_cast<void>(in.accept_config_options(receipt, std::move(options)));
        out.changed = true;
    } else if (kind == "session_info_update") {
        if (const auto title = update.find("title"); title != update.end() && title->is_string()) {
            in.title = session.scrubbed(title->get_ref<const std::string&>());
            out.changed = true;
        }
    } else if (kind == "usage_update") {
        const auto used = unsigned_at(update, "used");
        const auto size = unsigned_at(update, "size");
        if (used && size) {
            Json usage = Json::object();
            usage["used"] = *used;
            usage["size"] = *size;
            usage["at"] = wall_secs;
            if (const auto cost = update.find("cost"); cost != update.end() && !cost->is_null()) usage["cost"] = *cost;
            if (const auto meta = update.find("_meta"); meta != update.end() && !meta->is_null()) usage["meta"] = *meta;
            in.usage = std::move(usage);
            const auto bucket = usage_bucket(*used, *size);
            out.usage = !in.usage_emitted_at || !in.usage_bucket || bucket != *in.usage_bucket ||
                        now - *in.usage_emitted_at >= usage_interval;
            in.usage_bucket = bucket;
            if (out.usage) in.usage_emitted_at = now;
        }
    }

    const auto step = engine_step(engine, update);
    in.count_engine_update(now);
    in.own_turn_step = step.is_background_origin();

    if (recording) {
        if (kind == "tool_call" || kind == "tool_call_update") {
            in.answer_mark_tool = in.answer_text.size();
            if (in.post_calls.contains(tool_call_id(update))) in.answer_mark_post = in.answer_text.size();
        }
        if (kind == "tool_call") {
            paragraph_break(in.reply_text);
            paragraph_break(in.answer_text);
        }
        if (is_request_kind(in.turn_origin)) {
            absorbed_step(in.absorb, step, now);
            out.quiet = in.absorb.quiet_since.has_value();
        }
    }
    return out;
}

Json update_of(const acp::Update& event) {
    const Json& params = *event.params;
    const auto found = params.is_object() ? params.find("update") : params.end();
    return found == params.end() ? Json(nullptr) : *found;
}

// `shown` is the update as its stream lets it show.
asio::awaitable<void> handle_update(std::shared_ptr<Session> session, acp::Update event, Json shown) {
    session->touch();
    Json update = update_of(event);
    if (update.is_object()) scrub_kept(session->sid, update);
    const auto kind = text_of(update, "sessionUpdate");
    auto offending = update.is_object() ? offending_helper_call(*session, update) : std::nullopt;

    if (kind == "tool_call" || kind == "tool_call_update" ||
        (kind == "agent_message_chunk" && !chunk_text(update).value_or("").empty()))
        session->note_context_supplied(event);

    const auto now = session->clock->monotonic_now();
    const auto wall = session->clock->wall_now();
    Applied applied;
    if (update.is_object()) {
        applied = session->inner.with(
            [&](Inner& in) { return apply_update(*session, in, update, event.receipt, now, wall); });
    } else {
        // An update the pump cannot read still counts as the engine's activity.
        session->inner.with([&](Inner& in) {
            in.count_engine_update(now);
            in.own_turn_step = false;
        });
    }

    if (applied.quiet) session->absorbed.notify_one();
    if (kind == "available_commands_update") session->commands.notify_waiters();

    session->journal("update", std::move(shown));
    const auto journalled = session->clock->monotonic_now();
    if (applied.observation) session->sink->observed_options(session->summary(), *applied.observation);
    if (applied.changed) session->sink->changed(session->summary());
    if (applied.usage) session->sink->usage(session->summary());
    session->note_sink_time(kind.empty() ? std::string_view{"update"} : kind,
                            session->clock->monotonic_now() - journalled);

    if (offending) {
        Json seen = Json::object();
        seen["tool_call"] = std::move(*offending);
        session->journal("helper_tool_seen", std::move(seen));
        std::string message{helper_tool_text};
        co_await session->end_helper(std::move(message));
    }
}

asio::awaitable<void> handle_sdk(std::shared_ptr<Session> session, const Json& message) {
    if (!session->helper_boundary) co_return;
    if (text_of(message, "type") != "system" || text_of(message, "subtype") != "init") co_return;
    Json observed = Json::object();
    for (const char* key : {"tools", "mcp_servers", "skills", "plugins", "slash_commands", "agents", "permissionMode",
                            "claude_code_version", "model"}) {
        const auto found = message.find(key);
        observed[key] = found == message.end() ? Json(nullptr) : *found;
    }
    const auto difference = google::boundary_of(observed, *session->helper_boundary);
    if (!difference) {
        const auto turn = session->inner.with([](Inner& in) -> std::optional<std::uint64_t> {
            if (!in.busy) return std::nullopt;
            in.helper_init_turn = in.turn_no;
            return in.turn_no;
        });
        Json line = Json::object();
        line["turn"] = turn ? Json(*turn) : Json(nullptr);
        line["list"] = std::move(observed);
        session->journal("helper_boundary", std::move(line));
        co_return;
    }
    session->inner.with([](Inner& in) { in.helper_init_turn.reset(); });
    log::warn(pump_log, "agents: {} the Google helper's tools changed; it is stopped", session->sid);
    Json line = Json::object();
    line["difference"] = *difference;
    line["list"] = std::move(observed);
    session->journal("helper_boundary_broken", std::move(line));
    std::string ending{helper_tools_changed};
    co_await session->end_helper(std::move(ending));
}

asio::awaitable<void> handle_closed(std::shared_ptr<Session> session, const acp::Closed& closed) {
    const bool unexpected = session->inner.with([](Inner& in) {
        if (is_final(in.state) || in.closing) return false;
        in.busy = false;
        return true;
    });
    if (!unexpected) co_return;
    auto message = fmt::format("adapter exited: {}", closed.reason);
    co_await session->fail_with_tail(std::move(message));
}

// The held text of each stream goes out before the turn's end is journalled.
void end_streams(Session& session, local_secrets::Streams& streams) {
    for (auto& line : streams.turn_end()) session.journal("update", std::move(line));
}

}  // namespace

asio::awaitable<void> pump(std::shared_ptr<Session> session, acp::EventReceiver events, MuteFlag mute) {
    // The scrub state of the session's streamed answer: fed here alone, in
    // the engine's order, and kept across turn ends, since a stream may go
    // on past one (the engine's own turn, chunks after the answer, a turn
    // ended without a drain).
    local_secrets::Streams streams{session->sid};
    while (auto event = co_await events.receive()) {
        // A given-up connection: whatever is still queued is dropped with the
        // receiver, which answers its permission requests "cancelled".
        if (mute->load()) co_return;
        // The handlers that wait give their work back; the others are done.
        using Handled = std::optional<asio::awaitable<void>>;
        auto handled = std::visit(
            text::overloaded{
                [&](acp::Update& update) -> Handled {
                    auto shown = streams.update(update_of(update));
                    return handle_update(session, std::move(update), std::move(shown));
                },
                [&](acp::Permission& permission) -> Handled {
                    Session::receive_permission(session, std::move(permission));
                    return std::nullopt;
                },
                [&](const acp::ClaudeSdk& sdk) -> Handled { return handle_sdk(session, *sdk.message); },
                [&](const acp::Closed& closed) -> Handled { return handle_closed(session, closed); },
                // A drain is a turn's end: what the streams hold is shown first.
                [&](acp::Drain& drain) -> Handled {
                    end_streams(*session, streams);
                    [[maybe_unused]] auto sent = drain.done.send({});
                    return std::nullopt;
                },
            },
            *event);
        if (handled) co_await std::move(*handled);
    }
    end_streams(*session, streams);
}

}  // namespace corvane::agents::session
