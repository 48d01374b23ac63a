// The turn records the durable input queue stores: origins, recovery
// identities and owed replies.

#include "agents/session/records/session.h"

namespace corvane::agents::session {

namespace {

std::expected<json::ObjectReader, json::Error> turn_object(const Json& value, std::string_view expecting) {
    return json::ObjectReader::of(value, expecting);
}

}  // namespace

Json to_json(const RecoveryIdentity& recovery) {
    Json out = Json::object();
    out["action"] = recovery.action;
    out["token"] = recovery.token;
    out["stamp"] = recovery.stamp;
    return out;
}

Json to_json(const TurnOrigin& origin) {
    Json out = Json::object();
    if (std::holds_alternative<TurnOrigin::Owner>(origin.kind)) {
        out["kind"] = "owner";
    } else if (const auto* input = origin.owner_input()) {
        out["kind"] = "owner_input";
        out["input"] = input->input;
    } else if (const auto* request = origin.request()) {
        out["kind"] = "request";
        out["request"] = request->request;
        if (request->attempt) out["attempt"] = *request->attempt;
        if (request->action) out["action"] = *request->action;
        if (request->recovery) out["recovery"] = to_json(*request->recovery);
        if (request->critical) out["critical"] = true;
    }
    return out;
}

Json to_json(const ReplyFact& reply) {
    Json out = Json::object();
    out["request"] = reply.request;
    if (reply.turn) out["turn"] = *reply.turn;
    if (reply.attempt) out["attempt"] = *reply.attempt;
    if (reply.context_supplied) out["context_supplied"] = *reply.context_supplied;
    out["text"] = reply.text;
    if (reply.completion_text) out["completion_text"] = *reply.completion_text;
    out["stop_reason"] = reply.stop_reason;
    if (reply.reason) out["reason"] = *reply.reason;
    return out;
}

std::expected<RecoveryIdentity, json::Error> read_recovery(const Json& value) {
    auto reader = turn_object(value, "struct RecoveryIdentity");
    if (!reader) return std::unexpected(reader.error());
    auto action = reader->required<std::uint64_t>("action");
    if (!action) return std::unexpected(action.error());
    auto token = reader->required<std::string>("token");
    if (!token) return std::unexpected(token.error());
    auto stamp = reader->required<std::string>("stamp");
    if (!stamp) return std::unexpected(stamp.error());
    return RecoveryIdentity{*action, std::move(*token), std::move(*stamp)};
}

std::expected<TurnOrigin, json::Error> read_origin(const Json& value) {
    auto reader = turn_object(value, "internally tagged enum TurnOrigin");
    if (!reader) return std::unexpected(reader.error());
    auto kind = reader->required<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    if (*kind == "owner") return TurnOrigin{TurnOrigin::Owner{}};
    if (*kind == "owner_input") {
        auto input = reader->required<std::string>("input");
        if (!input) return std::unexpected(input.error());
        return TurnOrigin{TurnOrigin::OwnerInput{std::move(*input)}};
    }
    if (*kind != "request") return std::unexpected(json::unknown_variant(*kind, {"owner", "owner_input", "request"}));
    TurnOrigin::Request request;
    auto number = reader->required<std::uint64_t>("request");
    if (!number) return std::unexpected(number.error());
    request.request = *number;
    auto attempt = reader->optional<std::string>("attempt");
    if (!attempt) return std::unexpected(attempt.error());
    request.attempt = std::move(*attempt);
    auto action = reader->optional<std::uint64_t>("action");
    if (!action) return std::unexpected(action.error());
    request.action = *action;
    auto recovery = reader->optional<Json>("recovery");
    if (!recovery) return std::unexpected(recovery.error());
    if (*recovery) {
        auto identity = read_recovery(**recovery);
        if (!identity) return std::unexpected(identity.error());
        request.recovery = std::move(*identity);
    }
    auto critical = reader->optional<bool>("critical");
    if (!critical) return std::unexpected(critical.error());
    request.critical = critical->value_or(false);
    return TurnOrigin{std::move(request)};
}

std::expected<ReplyFact, json::Error> read_reply(const Json& value) {
    auto reader = turn_object(value, "struct ReplyFact");
    if (!reader) return std::unexpected(reader.error());
    ReplyFact reply;
    auto request = reader->required<std::uint64_t>("request");
    if (!request) return std::unexpected(request.error());
    reply.request = *request;
    auto turn = reader->optional<std::uint64_t>("turn");
    if (!turn) return std::unexpected(turn.error());
    reply.turn = *turn;
    auto attempt = reader->optional<std::string>("attempt");
    if (!attempt) return std::unexpected(attempt.error());
    reply.attempt = std::move(*attempt);
    auto supplied = reader->optional<bool>("context_supplied");
    if (!supplied) return std::unexpected(supplied.error());
    reply.context_supplied = *supplied;
    auto text = reader->required<std::string>("text");
    if (!text) return std::unexpected(text.error());
    reply.text = std::move(*text);
    auto completion = reader->optional<std::string>("completion_text");
    if (!completion) return std::unexpected(completion.error());
    reply.completion_text = std::move(*completion);
    auto stop = reader->required<std::string>("stop_reason");
    if (!stop) return std::unexpected(stop.error());
    reply.stop_reason = std::move(*stop);
    auto reason = reader->optional<std::string>("reason");
    if (!reason) return std::unexpected(reason.error());
    reply.reason = std::move(*reason);
    return reply;
}

}  // namespace corvane::agents::session
