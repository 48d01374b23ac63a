// The turn records the durable input queue stores: origins, recovery
// identities and owed replies.

#include "agents/session/records/session.h"

#include "json/fields.h"

namespace corvane::agents::session {

namespace {

using json::Presence;

// One table serves both directions: recovery_json writes by it and read_recovery reads by it, so a
// changed name or member reaches both at once.
constexpr json::Fields recovery_fields{
    json::field<&RecoveryIdentity::action>("action"),
    json::field<&RecoveryIdentity::token>("token"),
    json::field<&RecoveryIdentity::stamp>("stamp"),
};

// Has a single overload, so request_fields can name it as a template argument, where to_json with
// its three overloads here would be ambiguous.
Json recovery_json(const RecoveryIdentity& recovery) { return recovery_fields.write(recovery); }

constexpr json::Fields owner_input_fields{
    json::field<&TurnOrigin::OwnerInput::input>("input"),
};
// `recovery` is a nested object and so goes through the read_recovery and recovery_json pair. When
// the four members after `request` are empty, to_json gives only `kind` and `request`.
constexpr json::Fields request_fields{
    json::field<&TurnOrigin::Request::request>("request"),
    json::field<&TurnOrigin::Request::attempt>("attempt", Presence::omit_when_empty),
    json::field<&TurnOrigin::Request::action>("action", Presence::omit_when_empty),
    json::value_field<&TurnOrigin::Request::recovery, read_recovery, recovery_json>("recovery",
                                                                                    Presence::omit_when_empty),
    json::field<&TurnOrigin::Request::critical>("critical", Presence::omit_when_empty),
};

// `request`, `text` and `stop_reason` are written even when empty; the other five are left out
// then.
constexpr json::Fields reply_fields{
    json::field<&ReplyFact::request>("request"),
    json::field<&ReplyFact::turn>("turn", Presence::omit_when_empty),
    json::field<&ReplyFact::attempt>("attempt", Presence::omit_when_empty),
    json::field<&ReplyFact::context_supplied>("context_supplied", Presence::omit_when_empty),
    json::field<&ReplyFact::text>("text"),
    json::field<&ReplyFact::completion_text>("completion_text", Presence::omit_when_empty),
    json::field<&ReplyFact::stop_reason>("stop_reason"),
    json::field<&ReplyFact::reason>("reason", Presence::omit_when_empty),
};

// The variant's `kind` word comes first; the other members are its
// alternative's table.
template <typename Alternative, typename Table>
std::expected<TurnOrigin, json::Error> read_alternative(const json::ObjectReader& reader, const Table& table) {
    // Moved into an origin only after the whole table has been read, so a failed read gives its
    // error and never a half-filled origin.
    Alternative alternative;
    if (auto members = table.read(reader, alternative); !members) return std::unexpected(members.error());
    return TurnOrigin{std::move(alternative)};
}

}  // namespace

Json to_json(const RecoveryIdentity& recovery) { return recovery_json(recovery); }

Json to_json(const TurnOrigin& origin) {
    Json out = Json::object();
    if (std::holds_alternative<TurnOrigin::Owner>(origin.kind)) {
        out["kind"] = "owner";
    } else if (const auto* input = origin.owner_input()) {
        out["kind"] = "owner_input";
        // This form of write adds to the object that already holds `kind`, which keeps the kind
        // word in front.
        owner_input_fields.write(*input, out);
    } else if (const auto* request = origin.request()) {
        out["kind"] = "request";
        request_fields.write(*request, out);
    }
    return out;
}

Json to_json(const ReplyFact& reply) { return reply_fields.write(reply); }

std::expected<RecoveryIdentity, json::Error> read_recovery(const Json& value) {
    return recovery_fields.read<RecoveryIdentity>(value, "struct RecoveryIdentity");
}

std::expected<TurnOrigin, json::Error> read_origin(const Json& value) {
    auto reader = json::ObjectReader::of(value, "internally tagged enum TurnOrigin");
    if (!reader) return std::unexpected(reader.error());
    // Has to be read before the other members, because the word picks the table they are read by.
    auto kind = reader->required<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    if (*kind == "owner") return TurnOrigin{TurnOrigin::Owner{}};
    if (*kind == "owner_input") return read_alternative<TurnOrigin::OwnerInput>(*reader, owner_input_fields);
    if (*kind == "request") return read_alternative<TurnOrigin::Request>(*reader, request_fields);
    // A new alternative needs its word in this list, a branch above and a branch in to_json that
    // writes the same word.
    return std::unexpected(json::unknown_variant(*kind, {"owner", "owner_input", "request"}));
}

std::expected<ReplyFact, json::Error> read_reply(const Json& value) {
    return reply_fields.read<ReplyFact>(value, "struct ReplyFact");
}

}  // namespace corvane::agents::session
