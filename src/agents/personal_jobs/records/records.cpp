/*
 * Checks, compares, writes and reads the records of private jobs. The validate methods judge
 * values and answer with a refusal text. The to_json functions build the JSON key by key, and
 * constant field tables drive one generic reader in the other direction, so a key must agree in
 * both places. read_data parses bytes and calls json::read, which reaches read_record through the
 * Read specialisations at the end; nested records take the same path again. Reading checks form
 * alone and calls no validate, so a record that reads well can still be refused. No mutable state
 * is shared between calls.
 */
#include "agents/personal_jobs/records/records.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/session/records/session.h"
#include "auth/state.h"
#include "text/digest.h"
#include "web/origin.h"
#include "web/text.h"

namespace corvane::agents::personal_jobs {

namespace {

// Spelled as ASCII ranges, so the answer depends neither on the locale nor on the sign of char, as
// std::isalnum would.
bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 1 to `most` bytes, each a letter, digit, '_' or '-'.
bool ascii_name(std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most && std::ranges::all_of(text, name_byte);
}

// Takes both cases; the UUID checks below therefore accept upper, lower and mixed digits.
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 8-4-4-4-12 form: 36 bytes with hyphens at 8, 13, 18 and 23 and hex digits elsewhere. Version
// and variant digits are not looked at, so the all-zero UUID passes.
bool hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
}

}  // namespace

// Exact and case-sensitive. Code that builds a path or a launch from a lane name relies on this
// check to limit it to the fixed list.
bool is_lane(std::string_view name) { return std::ranges::find(lane_names, name) != lane_names.end(); }

bool is_policy(std::string_view word) { return word == "ask" || word == "auto" || word == "full"; }

// The shape asked of machine and session identifiers: 1 to 64 name bytes, so an empty text, a
// space, a dot or a slash is refused.
bool word(std::string_view text) { return ascii_name(text, 64); }

// Accepts four spellings: 32 bare hex digits, the hyphenated form, that form in braces (36 + 2 =
// 38 bytes) and that form after a lower-case "urn:uuid:" (9 + 36 = 45 bytes). Nothing is
// normalised, so two spellings of one UUID pass here yet stay different texts, and would be
// different keys in a map.
bool is_uuid(std::string_view text) {
    if (text.size() == 32) return std::ranges::all_of(text, hex);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated_uuid(text.substr(1, 36));
    if (text.starts_with("urn:uuid:")) return hyphenated_uuid(text.substr(9));
    return hyphenated_uuid(text);
}

// A missing user id becomes owner 0, the value validate refuses, so a signed-out context yields an
// error and not a scope without an owner.
std::expected<Scope, std::string> Scope::current(const auth::AuthContext& context, std::string_view machine_uid) {
    Scope scope{.origin = context.api_base, .owner = context.user_id.value_or(0), .machine_uid = std::string{machine_uid}};
    if (auto valid = scope.validate(); !valid) return std::unexpected(std::move(valid.error()));
    return scope;
}

// Two refusals in order: an origin that is no absolute URI, the empty text included, gives
// no_server; after that a zero owner, an origin in another spelling or a bad machine_uid gives
// identity_incomplete.
std::expected<void, std::string> Scope::validate() const {
    if (!boost::urls::parse_absolute_uri(origin)) return refusal(no_server);
    // The origin must be written exactly as the browsers serialise it: a
    // path, a trailing slash, a default port or upper case all differ.
    const auto parsed = web::http_origin(origin);
    if (owner == 0 || !parsed || parsed->serialize() != origin || !word(machine_uid)) return refusal(identity_incomplete);
    return {};
}

// Hashes the compact JSON text of the scope, so equal scopes give equal digests. Renaming a key in
// to_json(Scope) or changing the dump settings changes the digest of an unchanged scope.
std::string Scope::digest() const {
    // A scope that validates needs no escape; the replacing encoder only
    // keeps an invalid one from throwing.
    return text::sha256_hex(to_json(*this).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// One default entry for each lane name, as validate needs the complete set. Revision 0 marks a
// configuration that cannot back a launch: LaneProof::validate and Binding::validate both refuse
// config_revision 0.
Config Config::defaults() {
    Config config{.revision = 0, .policy = "ask", .allow_paid_usage = false, .lanes = {}};
    for (const auto name : lane_names) config.lanes.emplace(std::string{name}, LaneConfig{});
    return config;
}

std::expected<void, std::string> Config::validate() const {
    // Map keys are unique, so an equal count plus the presence of each known name means exactly
    // the known lanes. Either test alone would let something through: the count an unknown name in
    // place of a known one, the presence test an extra lane.
    const bool three = lanes.size() == lane_names.size() &&
                       std::ranges::all_of(lane_names, [&](std::string_view name) { return lanes.contains(std::string{name}); });
    if (!is_policy(policy) || !three) return refusal(lanes_unchosen);
    for (const auto& [name, lane] : lanes) {
        // A disabled lane may hold anything, such as an empty engine or model; its settings are
        // checked only once it is enabled.
        if (!lane.enabled) continue;
        const bool profile_ok = ascii_name(lane.profile, 100);
        const bool model_ok = !lane.model.empty() && lane.model.size() <= 200 && !web::has_control_character(lane.model);
        // Effort is optional, and when given it may even be empty, unlike the model. The limits
        // count bytes, not characters: 100 for profile and effort, 200 for model.
        const bool effort_ok = !lane.effort || (lane.effort->size() <= 100 && !web::has_control_character(*lane.effort));
        if (!engines::parse_engine(lane.engine) || !profile_ok || !model_ok || !effort_ok) return refusal(lane_unsupported);
    }
    return {};
}

// Ties a launch to its owner: the session must be a My Agent one whose provenance names the same
// owner and origin as the scope, with ownership epoch 0. Missing provenance counts as not owned.
// An invalid scope is reported with its own text first; the other failures share no_launch_proof.
std::expected<void, std::string> LaneProof::validate(const session::SessionAnchor& anchor,
                                                     const std::optional<session::AgentProvenance>& provenance) const {
    if (auto valid = scope.validate(); !valid) return valid;
    const bool owned = provenance && provenance->owner == scope.owner && provenance->origin == scope.origin &&
                       provenance->ownership_epoch == 0;
    if (!anchor.is_my_agent() || host_epoch == 0 || config_revision == 0 || !is_lane(lane) || !is_policy(policy) ||
        !owned)
        return refusal(no_launch_proof);
    return {};
}

// Gives base/lanes/<host_epoch>/<lane>, for instance base/lanes/7/<lane> for epoch 7, so each host
// epoch has its own tree. The lane is checked before it becomes a path part, because an absolute
// path on the right of `/` would replace base. Nothing is created on disk, and the scope is not
// checked here.
std::expected<std::filesystem::path, std::string> LaneProof::directory(const std::filesystem::path& base) const {
    if (host_epoch == 0 || !is_lane(lane)) return refusal(directory_proof_invalid);
    return base / "lanes" / std::to_string(host_epoch) / lane;
}

// Zero stands for "not set" in the three counters, so each must be positive. Job and attempt may
// use any spelling that is_uuid takes.
std::expected<void, std::string> Binding::validate() const {
    if (!is_uuid(job) || !is_uuid(attempt) || revision == 0 || host_epoch == 0 || config_revision == 0 || !is_lane(lane) ||
        !word(sid))
        return refusal(binding_incomplete);
    return {};
}

std::expected<void, std::string> Final::validate() const {
    // The usage limit applies to the compact text, so it has to be written out to be measured. A
    // usage that cannot be written, because it holds text that is not UTF-8, is refused like one
    // that is too large.
    const auto usage_text = compact(usage);
    if (!state.known() || text.empty() || text.size() > max_text_bytes || !usage_text ||
        usage_text->size() > max_usage_bytes)
        return refusal(result_invalid);
    return {};
}

// Stricter than the JSON library's own ==, which converts between number kinds. Here a float
// equals only a float, so 1 and 1.0 differ, at any depth. A NaN equals nothing, itself included.
bool same_json(const Json& a, const Json& b) {
    if (a.is_number_float() || b.is_number_float())
        return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    // Must come before the type test: the library stores signed and unsigned integers as different
    // types, and the same 5 can arrive as either. is_number_integer is true for both.
    if (a.is_number_integer() && b.is_number_integer()) {
        // The sign is settled before any conversion. Cast to unsigned, -1 would become
        // 18446744073709551615 and match that number; here one negative side alone makes the two
        // unequal. Two negatives compare as signed, two non-negatives as unsigned, which covers
        // the full range of both types.
        const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
        const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
        if (a_negative || b_negative) return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each member of a in b is enough; b cannot hold
        // an extra one. Member order does not matter, while array order does.
        if (a.size() != b.size()) return false;
        return std::ranges::all_of(a.items(), [&](const auto& member) {
            const auto other = b.find(member.key());
            return other != b.end() && same_json(member.value(), *other);
        });
    }
    if (a.is_array()) return std::ranges::equal(a, b, [](const Json& x, const Json& y) { return same_json(x, y); });
    return a == b;
}

// Usage goes through same_json, so a result read back from text still equals the one in memory
// when only the signedness of a stored integer or the order of keys differs.
bool operator==(const Final& a, const Final& b) {
    return a.state == b.state && a.text == b.text && same_json(a.usage, b.usage);
}

// Writing.

Json to_json(const Scope& scope) {
    // These keys must match scope_fields, whose reader refuses unknown keys. The object is also
    // what Scope::digest hashes.
    Json out = Json::object();
    out["origin"] = scope.origin;
    out["owner"] = scope.owner;
    out["machine_uid"] = scope.machine_uid;
    return out;
}

Json to_json(const LaneConfig& lane) {
    Json out = Json::object();
    out["enabled"] = lane.enabled;
    out["engine"] = lane.engine;
    out["profile"] = lane.profile;
    out["model"] = lane.model;
    // An absent effort is written as null, not left out, so the key is present in written records;
    // the reader turns null back into an absent value.
    out["effort"] = lane.effort ? Json(*lane.effort) : Json(nullptr);
    return out;
}

Json to_json(const Config& config) {
    Json out = Json::object();
    out["revision"] = config.revision;
    out["policy"] = config.policy;
    out["allow_paid_usage"] = config.allow_paid_usage;
    Json lanes = Json::object();
    // The lane name is the key and is not repeated inside the lane's object.
    for (const auto& [name, lane] : config.lanes) lanes[name] = to_json(lane);
    out["lanes"] = std::move(lanes);
    return out;
}

Json to_json(const LaneProof& proof) {
    Json out = Json::object();
    out["scope"] = to_json(proof.scope);
    out["host_epoch"] = proof.host_epoch;
    out["lane"] = proof.lane;
    out["config_revision"] = proof.config_revision;
    out["policy"] = proof.policy;
    return out;
}

Json to_json(const Binding& binding) {
    Json out = Json::object();
    out["job"] = binding.job;
    out["revision"] = binding.revision;
    out["attempt"] = binding.attempt;
    out["host_epoch"] = binding.host_epoch;
    out["lane"] = binding.lane;
    out["config_revision"] = binding.config_revision;
    out["sid"] = binding.sid;
    return out;
}

Json to_json(const Final& result) {
    Json out = Json::object();
    // The state is stored as its word from final_state_words, the table the reader of this field
    // also uses.
    out["state"] = result.state.word(final_state_words);
    out["text"] = result.text;
    out["usage"] = result.usage;
    return out;
}

Json to_json(const Receipt& receipt) {
    Json out = Json::object();
    out["binding"] = to_json(receipt.binding);
    out["policy"] = receipt.policy;
    out["prompt"] = receipt.prompt;
    out["acknowledged"] = receipt.acknowledged;
    out["dispatch_intent"] = receipt.dispatch_intent;
    // Null means that no result has been recorded yet. The reader takes null and a missing key as
    // the same thing.
    out["final_result"] = receipt.final_result ? to_json(*receipt.final_result) : Json(nullptr);
    out["delivery_refused"] = receipt.delivery_refused;
    return out;
}

Json to_json(const Data& data) {
    Json out = Json::object();
    out["version"] = data.version;
    out["scope"] = to_json(data.scope);
    out["config"] = to_json(data.config);
    Json receipts = Json::object();
    for (const auto& [job, receipt] : data.receipts) receipts[job] = to_json(receipt);
    out["receipts"] = std::move(receipts);
    return out;
}

// Uses the library's strict dump, which throws on invalid UTF-8, and turns that into an empty
// optional. Scope::digest replaces bad bytes instead, so its text must not be used to judge
// whether a value can be written.
std::optional<std::string> compact(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::type_error&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

// Reading.

namespace {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Gives optional members their null handling: null reads as empty, and another value must read as
// the inner type. For a plain member null goes to json::read like any value. A key that is missing
// altogether never gets here; read_record deals with it.
template <typename T>
std::expected<T, json::Error> read_value(const Json& value) {
    if constexpr (IsOptional<T>::value) {
        if (value.is_null()) return T{};
        auto inner = json::read<typename T::value_type>(value);
        if (!inner) return std::unexpected(inner.error());
        return T{std::move(*inner)};
    } else {
        return json::read<T>(value);
    }
}

// Reads an object whose keys are data, such as lane names or job ids, so no key is unknown here.
// The first member that fails ends the read and the partly filled map is dropped.
template <typename V>
std::expected<std::map<std::string, V>, json::Error> read_map(const Json& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
    std::map<std::string, V> out;
    for (const auto& [key, member] : value.items()) {
        auto one = json::read<V>(member);
        if (!one) return std::unexpected(one.error());
        out.insert_or_assign(key, std::move(*one));
    }
    return out;
}

// One field of a record: its key, whether it may be left out (of an object;
// of an array only at its end), and how its value is read into the record.
template <typename R>
struct Field {
    // Also the text used in error messages.
    std::string_view key;
    bool object_default = false;
    bool array_default = false;
    // A plain function pointer, which lets the tables be compile-time constants while members of
    // different types share one array. The member to fill is fixed in the function's template
    // arguments.
    std::expected<void, json::Error> (*read)(R&, const Json&) = nullptr;
};

// Assigns only after a successful read, so on failure the member keeps its former value.
template <auto Member, typename R, typename T>
std::expected<void, json::Error> read_into(R& record, const Json& value) {
    auto read = read_value<T>(value);
    if (!read) return std::unexpected(read.error());
    record.*Member = std::move(*read);
    return {};
}

// Declared without a body because it is used only inside decltype, to get a member's type from its
// pointer.
template <typename R, typename T>
constexpr auto member_type(T R::*) -> T;

template <auto Member, typename R>
constexpr Field<R> field(std::string_view key, bool object_default = false, bool array_default = false) {
    using T = decltype(member_type(Member));
    return Field<R>{key, object_default, array_default, &read_into<Member, R, T>};
}

// An open word member: a text, kept as read when outside `table`.
template <auto Member, typename R, const auto& table>
constexpr Field<R> word_field(std::string_view key) {
    // The lambda captures nothing, as it must to convert to the function pointer in Field; Member
    // and table reach it as template arguments. A word outside the table is no read error;
    // Final::validate refuses it later through state.known().
    return Field<R>{key, false, false, [](R& record, const Json& value) -> std::expected<void, json::Error> {
                        auto word = json::read<std::string>(value);
                        if (!word) return std::unexpected(word.error());
                        record.*Member = decltype(member_type(Member))::of(*word, table);
                        return {};
                    }};
}

// For members that are maps with text keys. Both defaults are off, so the map must be present,
// though it may be empty.
template <auto Member, typename R>
constexpr Field<R> map_field(std::string_view key) {
    return Field<R>{key, false, false, [](R& record, const Json& value) -> std::expected<void, json::Error> {
                        using V = typename decltype(member_type(Member))::mapped_type;
                        auto read = read_map<V>(value);
                        if (!read) return std::unexpected(read.error());
                        record.*Member = std::move(*read);
                        return {};
                    }};
}

// Builds the message with the allowed keys in table order: key `x` in a scope gives "unknown field
// `x`, expected one of `origin`, `owner`, `machine_uid`".
json::Error unknown_key(std::string_view key, std::span<const std::string_view> keys) {
    std::string expected;
    if (keys.size() == 1) {
        expected = fmt::format("expected `{}`", keys[0]);
    } else if (keys.size() == 2) {
        expected = fmt::format("expected `{}` or `{}`", keys[0], keys[1]);
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < keys.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", keys[i]);
    }
    return json::Error{fmt::format("unknown field `{}`, {}", key, expected)};
}

// Members are read in the order they appear, so the first bad one is the
// one named; missing keys are named afterwards, in field order.
template <typename R, std::size_t N>
std::expected<R, json::Error> read_record(const Json& value, std::string_view record,
                                          const std::array<Field<R>, N>& fields, R out = R{}) {
    // A record may also be an array, matched to the table by position. Table order is therefore
    // part of the format: moving a row changes what an array means, as well as which missing key
    // is named first.
    if (value.is_array()) {
        // Only an unbroken run of array_default fields at the end lowers the required length; the
        // loop stops at the first field without it.
        std::size_t needed = N;
        while (needed > 0 && fields[needed - 1].array_default) --needed;
        if (value.size() < needed)
            return std::unexpected(
                json::Error{fmt::format("invalid length {}, expected {} with {} elements", value.size(), record, N)});
        if (value.size() > N)
            return std::unexpected(
                json::Error{fmt::format("invalid length {}, expected fewer elements in array", value.size())});
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto read = fields[i].read(out, value[i]); !read) return std::unexpected(read.error());
        return out;
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, record));
    // Copied out of the table so that the lookup and the error text can work on the bare names.
    std::array<std::string_view, N> keys{};
    for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
    std::array<bool, N> seen{};
    for (const auto& [key, member] : value.items()) {
        const auto at = std::ranges::find(keys, key);
        if (at == keys.end()) return std::unexpected(unknown_key(key, keys));
        const auto i = static_cast<std::size_t>(at - keys.begin());
        // A value holds each key once; the text readers refuse repeats.
        if (seen[i]) return std::unexpected(json::duplicate_field(key));
        seen[i] = true;
        if (auto read = fields[i].read(out, member); !read) return std::unexpected(read.error());
    }
    // A missing key that may be left out keeps the value `out` began with, by default that of R{}.
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && !fields[i].object_default) return std::unexpected(json::missing_field(keys[i]));
    return out;
}

// The tables from here on list each record's fields for read_record. A new member needs a row here
// and a line in the matching to_json, or written records are refused as having an unknown field.
constexpr std::array<Field<Scope>, 3> scope_fields{
    field<&Scope::origin, Scope>("origin"),
    field<&Scope::owner, Scope>("owner"),
    field<&Scope::machine_uid, Scope>("machine_uid"),
};
// Effort may be missing from an object but not from an array, where all five places are needed and
// null stands for no effort.
constexpr std::array<Field<LaneConfig>, 5> lane_fields{
    field<&LaneConfig::enabled, LaneConfig>("enabled"),
    field<&LaneConfig::engine, LaneConfig>("engine"),
    field<&LaneConfig::profile, LaneConfig>("profile"),
    field<&LaneConfig::model, LaneConfig>("model"),
    field<&LaneConfig::effort, LaneConfig>("effort", true),
};
constexpr std::array<Field<Config>, 4> config_fields{
    field<&Config::revision, Config>("revision"),
    field<&Config::policy, Config>("policy"),
    // Left out (by a page or an older file), paid usage is off.
    field<&Config::allow_paid_usage, Config>("allow_paid_usage", true),
    map_field<&Config::lanes, Config>("lanes"),
};
constexpr std::array<Field<LaneProof>, 5> proof_fields{
    field<&LaneProof::scope, LaneProof>("scope"),
    field<&LaneProof::host_epoch, LaneProof>("host_epoch"),
    field<&LaneProof::lane, LaneProof>("lane"),
    field<&LaneProof::config_revision, LaneProof>("config_revision"),
    field<&LaneProof::policy, LaneProof>("policy"),
};
constexpr std::array<Field<Binding>, 7> binding_fields{
    field<&Binding::job, Binding>("job"),
    field<&Binding::revision, Binding>("revision"),
    field<&Binding::attempt, Binding>("attempt"),
    field<&Binding::host_epoch, Binding>("host_epoch"),
    field<&Binding::lane, Binding>("lane"),
    field<&Binding::config_revision, Binding>("config_revision"),
    field<&Binding::sid, Binding>("sid"),
};
constexpr std::array<Field<Final>, 3> final_fields{
    word_field<&Final::state, Final, final_state_words>("state"),
    field<&Final::text, Final>("text"),
    field<&Final::usage, Final>("usage"),
};
// In an array only the last field counts as optional: final_result has no array default, so six or
// seven elements are accepted and five are not. In an object acknowledged, final_result and
// delivery_refused may each be missing.
constexpr std::array<Field<Receipt>, 7> receipt_fields{
    field<&Receipt::binding, Receipt>("binding"),
    field<&Receipt::policy, Receipt>("policy"),
    field<&Receipt::prompt, Receipt>("prompt"),
    field<&Receipt::acknowledged, Receipt>("acknowledged", true, true),
    field<&Receipt::dispatch_intent, Receipt>("dispatch_intent"),
    field<&Receipt::final_result, Receipt>("final_result", true),
    field<&Receipt::delivery_refused, Receipt>("delivery_refused", true, true),
};
constexpr std::array<Field<Data>, 4> data_fields{
    field<&Data::version, Data>("version"),
    field<&Data::scope, Data>("scope"),
    field<&Data::config, Data>("config"),
    map_field<&Data::receipts, Data>("receipts"),
};

}  // namespace

// Goes from stored bytes to a Data in two steps, parse and read, and returns the first error of
// either. The version is read but not compared, and the caller has to run the validate methods it
// needs.
std::expected<Data, json::Error> read_data(std::string_view bytes) {
    // Paths of the two members whose keys are data and not field names: the top-level receipts,
    // and lanes inside config. They are static because a constexpr span can only point at storage
    // with a fixed address.
    static constexpr std::string_view receipts[] = {"receipts"};
    static constexpr std::string_view lanes[] = {"config", "lanes"};
    static constexpr std::span<const std::string_view> maps[] = {receipts, lanes};
    // max_depth bounds the nesting at the parser, before the recursive readers see the value.
    auto value = json::parse_with_maps(bytes, maps, max_depth);
    if (!value) return std::unexpected(value.error());
    return json::read<Data>(*value);
}

}  // namespace corvane::agents::personal_jobs

namespace corvane::json {

namespace lanes = agents::personal_jobs;

// These specialisations are how json::read finds the field tables, including for records nested in
// others: reading Data reaches Scope, Config and Receipt this way. The text argument appears in
// errors, as in "invalid length 1, expected struct Scope with 3 elements".
std::expected<lanes::Scope, Error> Read<lanes::Scope>::from(const Value& v) {
    return lanes::read_record(v, "struct Scope", lanes::scope_fields);
}
std::expected<lanes::LaneConfig, Error> Read<lanes::LaneConfig>::from(const Value& v) {
    return lanes::read_record(v, "struct LaneConfig", lanes::lane_fields);
}
std::expected<lanes::Config, Error> Read<lanes::Config>::from(const Value& v) {
    return lanes::read_record(v, "struct Config", lanes::config_fields);
}
std::expected<lanes::LaneProof, Error> Read<lanes::LaneProof>::from(const Value& v) {
    return lanes::read_record(v, "struct LaneProof", lanes::proof_fields);
}
std::expected<lanes::Binding, Error> Read<lanes::Binding>::from(const Value& v) {
    return lanes::read_record(v, "struct Binding", lanes::binding_fields);
}
std::expected<lanes::Final, Error> Read<lanes::Final>::from(const Value& v) {
    return lanes::read_record(v, "struct Final", lanes::final_fields);
}
std::expected<lanes::Receipt, Error> Read<lanes::Receipt>::from(const Value& v) {
    return lanes::read_record(v, "struct Receipt", lanes::receipt_fields);
}
std::expected<lanes::Data, Error> Read<lanes::Data>::from(const Value& v) {
    return lanes::read_record(v, "struct Data", lanes::data_fields);
}

}  // namespace corvane::json
