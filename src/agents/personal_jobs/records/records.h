#pragma once

// The private lanes' records: whose lanes they are (`Scope`), the person's
// lane settings (`LaneConfig`, `Config`), the launch proof a lane session
// carries (`LaneProof`), one claimed attempt of a private job (`Binding`),
// its final result (`Final`), its durable receipt (`Receipt`) and the whole
// receipts file (`Data`).
//
// Reading checks shape and types only: a record is an object with exactly
// its keys (unknown, repeated and missing keys refused) or an array of its
// values in field order. The content rules are the `validate` members.
// Writing gives every key in field order, null for an absent value.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "text/words.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::agents::session {
struct SessionAnchor;
struct AgentProvenance;
}  // namespace corvane::agents::session

namespace corvane::agents::personal_jobs {

using Json = json::Value;

// In the order the platform names them; maps of lanes are walked in byte
// order instead ("deep", "intelligent", "quick").
inline constexpr std::array<std::string_view, 3> lane_names{"quick", "intelligent", "deep"};
[[nodiscard]] bool is_lane(std::string_view name);
// "ask", "auto" or "full".
[[nodiscard]] bool is_policy(std::string_view word);
// 1 to 64 bytes, each an ASCII letter, digit, '_' or '-'.
[[nodiscard]] bool word(std::string_view text);

inline constexpr std::string_view no_server = "ReDezidid needs its signed-in server.";
inline constexpr std::string_view identity_incomplete = "ReDezidid's private computer identity is incomplete.";
inline constexpr std::string_view lanes_unchosen = "Choose the three private lanes and one owner action policy.";
inline constexpr std::string_view lane_unsupported =
    "Choose a supported account, model and effort for every enabled lane.";
inline constexpr std::string_view no_launch_proof = "This private lane has no current owner launch proof.";
inline constexpr std::string_view directory_proof_invalid = "The private lane directory proof is invalid.";
inline constexpr std::string_view binding_incomplete = "ReDezidid returned an incomplete private job binding.";
inline constexpr std::string_view result_invalid = "The private job result is incomplete or too large.";

// A refusal with one of the sentences above.
[[nodiscard]] inline std::unexpected<std::string> refusal(std::string_view text) {
    return std::unexpected(std::string{text});
}

inline constexpr std::size_t max_prompt_bytes = 32'768;
inline constexpr std::size_t max_text_bytes = 8'192;
inline constexpr std::size_t max_usage_bytes = 2'048;
inline constexpr std::size_t max_receipts = 1'024;
inline constexpr std::size_t max_file_bytes = 16'777'216;
// Objects and arrays nest at most this deep in the receipts file, the
// outermost object counting as one.
inline constexpr std::size_t max_depth = 127;

// Whose private lanes these are: the sign-in's API origin, its user and
// this computer.
struct Scope {
    std::string origin;
    std::uint64_t owner = 0;  // 0: the sign-in has no user id, which never validates
    std::string machine_uid;

    // From the sign-in context and this computer's machine uid, when the
    // scope validates.
    [[nodiscard]] static std::expected<Scope, std::string> current(const auth::AuthContext& context,
                                                                   std::string_view machine_uid);
    [[nodiscard]] std::expected<void, std::string> validate() const;
    // The 64 lower-case hex digits of the SHA-256 of the compact JSON: the
    // name of the scope's folder of receipts.
    [[nodiscard]] std::string digest() const;
    friend auto operator<=>(const Scope&, const Scope&) = default;
};

struct LaneConfig {
    bool enabled = false;
    std::string engine;  // an engine's wire name; only an enabled lane must name one
    std::string profile;
    std::string model;
    std::optional<std::string> effort;
    friend bool operator==(const LaneConfig&, const LaneConfig&) = default;
};

struct Config {
    std::uint64_t revision = 0;
    std::string policy;
    bool allow_paid_usage = false;
    std::map<std::string, LaneConfig> lanes;  // by lane name, in byte order

    // Revision 0, "ask", no paid usage and the three lanes disabled and empty.
    [[nodiscard]] static Config defaults();
    [[nodiscard]] std::expected<void, std::string> validate() const;
    friend bool operator==(const Config&, const Config&) = default;
};

// What a lane session was launched under.
struct LaneProof {
    Scope scope;
    std::uint64_t host_epoch = 0;
    std::string lane;
    std::uint64_t config_revision = 0;
    std::string policy;

    // Against the session's anchor and the launch's provenance (none when
    // the launch has none, which never passes).
    [[nodiscard]] std::expected<void, std::string> validate(
        const session::SessionAnchor& anchor, const std::optional<session::AgentProvenance>& provenance) const;
    // `base`/lanes/<host epoch>/<lane>.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> directory(const std::filesystem::path& base) const;
    friend bool operator==(const LaneProof&, const LaneProof&) = default;
};

// One claimed attempt of a private job and the lane session running it;
// equal in all seven fields means the same attempt.
struct Binding {
    std::string job;
    std::uint64_t revision = 0;
    std::string attempt;
    std::uint64_t host_epoch = 0;
    std::string lane;
    std::uint64_t config_revision = 0;
    std::string sid;

    [[nodiscard]] std::expected<void, std::string> validate() const;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// A UUID in text form: 32 hex digits, the hyphenated 8-4-4-4-12 form, that
// form in braces or after "urn:uuid:".
[[nodiscard]] bool is_uuid(std::string_view text);

enum class FinalState : std::uint8_t { completed, failed, cancelled, interrupted_unknown };

inline constexpr auto final_state_words = text::words<FinalState>({
    {FinalState::completed, "completed"},
    {FinalState::failed, "failed"},
    {FinalState::cancelled, "cancelled"},
    {FinalState::interrupted_unknown, "interrupted_unknown"},
});

struct Final {
    // A word outside the table is kept as read, and does not validate.
    text::OpenWord<FinalState> state;
    std::string text;
    Json usage;  // any value, null included

    [[nodiscard]] std::expected<void, std::string> validate() const;
    // `usage` compares as a JSON value: object keys in any order, an integer
    // never equal to a number with a fraction part.
    friend bool operator==(const Final& a, const Final& b);
};

// Two JSON values equal as `Final::usage` compares them.
[[nodiscard]] bool same_json(const Json& a, const Json& b);

struct Receipt {
    Binding binding;
    std::string policy;
    std::string prompt;
    bool acknowledged = false;
    bool dispatch_intent = false;
    std::optional<Final> final_result;
    bool delivery_refused = false;
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The whole receipts file of one scope.
struct Data {
    std::uint32_t version = 1;
    Scope scope;
    Config config;
    std::map<std::string, Receipt> receipts;  // by job id, in byte order
    friend bool operator==(const Data&, const Data&) = default;
};

// The receipts file's bytes: exactly one `Data` object, then only white
// space. A repeated member of `receipts` or of the configuration's `lanes`
// keeps its later value.
[[nodiscard]] std::expected<Data, json::Error> read_data(std::string_view bytes);

// Compact JSON in field order, every key present.
[[nodiscard]] Json to_json(const Scope& scope);
[[nodiscard]] Json to_json(const LaneConfig& lane);
[[nodiscard]] Json to_json(const Config& config);
[[nodiscard]] Json to_json(const LaneProof& proof);
[[nodiscard]] Json to_json(const Binding& binding);
[[nodiscard]] Json to_json(const Final& result);
[[nodiscard]] Json to_json(const Receipt& receipt);
[[nodiscard]] Json to_json(const Data& data);
// The compact text of a value; none when a text in it is not valid UTF-8.
[[nodiscard]] std::optional<std::string> compact(const Json& value);

}  // namespace corvane::agents::personal_jobs

namespace corvane::json {

template <>
struct Read<agents::personal_jobs::Scope> {
    static std::expected<agents::personal_jobs::Scope, Error> from(const Value& v);
};
template <>
struct Read<agents::personal_jobs::LaneConfig> {
    static std::expected<agents::personal_jobs::LaneConfig, Error> from(const Value& v);
};
template <>
struct Read<agents::personal_jobs::Config> {
    static std::expected<agents::personal_jobs::Config, Error> from(const Value& v);
};
template <>
struct Read<agents::personal_jobs::LaneProof> {
    static std::expected<agents::personal_jobs::LaneProof, Error> from(const Value& v);
};
template <>
struct Read<agents::personal_jobs::Binding> {
    static std::expected<agents::personal_jobs::Binding, Error> from(const Value& v);
};
template <>
struct Read<agents::personal_jobs::Final> {
    static std::expected<agents::personal_jobs::Final, Error> from(const Value& v);
};
template <>
struct Read<agents::personal_jobs::Receipt> {
    static std::expected<agents::personal_jobs::Receipt, Error> from(const Value& v);
};
template <>
struct Read<agents::personal_jobs::Data> {
    static std::expected<agents::personal_jobs::Data, Error> from(const Value& v);
};

}  // namespace corvane::json
