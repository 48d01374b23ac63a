#pragma once

// Session records: what a session belongs to, who owns it, and the summary
// every list, report and command hands out. The records are plain values
// with one JSON form each.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/session/state/state.h"
#include "json/reader.h"
#include "text/words.h"

namespace corvane::agents::options {
struct OptionsObservation;  // agents/engines/options/catalogs.h
}

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

struct SessionAnchor {
    struct Item {
        std::uint64_t group = 0;
        std::uint64_t id = 0;
        friend bool operator==(const Item&, const Item&) = default;
    };
    struct NewTask {
        std::uint64_t group = 0;
        std::string seed;
        friend bool operator==(const NewTask&, const NewTask&) = default;
    };
    struct Discuss {
        std::uint64_t group = 0;
        std::optional<std::string> seed{};
        friend bool operator==(const Discuss&, const Discuss&) = default;
    };
    struct Persona {
        std::uint64_t group = 0;
        std::string persona;
        friend bool operator==(const Persona&, const Persona&) = default;
    };
    struct Agent {
        std::uint64_t group = 0;
        std::uint64_t agent = 0;
        friend bool operator==(const Agent&, const Agent&) = default;
    };
    std::variant<Item, NewTask, Discuss, Persona, Agent> kind{Discuss{}};

    [[nodiscard]] bool is_my_agent() const;
    [[nodiscard]] bool private_to_owner() const;
    [[nodiscard]] bool is_agent() const { return std::holds_alternative<Agent>(kind); }
    friend bool operator==(const SessionAnchor&, const SessionAnchor&) = default;
};

struct AgentProvenance {
    std::uint64_t ownership_epoch = 0;
    std::string origin;
    std::uint64_t owner = 0;
    friend bool operator==(const AgentProvenance&, const AgentProvenance&) = default;
};

// The identity of a recovery action; its `token` is part of an input's
// durable identity.
struct RecoveryIdentity {
    std::uint64_t action = 0;
    std::string token;
    std::string stamp;
    friend bool operator==(const RecoveryIdentity&, const RecoveryIdentity&) = default;
};

// Where a turn's input came from. Its compact JSON is hashed into the input
// queue's content digest, so key order and left-out keys are part of it.
struct TurnOrigin {
    // A turn of the person's without a durable identity.
    struct Owner {
        friend bool operator==(const Owner&, const Owner&) = default;
    };
    struct OwnerInput {
        std::string input;
        friend bool operator==(const OwnerInput&, const OwnerInput&) = default;
    };
    struct Request {
        std::uint64_t request = 0;
        std::optional<std::string> attempt;
        std::optional<std::uint64_t> action;
        std::optional<RecoveryIdentity> recovery;
        bool critical = false;  // written only when true
        friend bool operator==(const Request&, const Request&) = default;
    };
    std::variant<Owner, OwnerInput, Request> kind{Owner{}};

    [[nodiscard]] const Request* request() const { return std::get_if<Request>(&kind); }
    [[nodiscard]] const OwnerInput* owner_input() const { return std::get_if<OwnerInput>(&kind); }
    friend bool operator==(const TurnOrigin&, const TurnOrigin&) = default;
};

// Why an input's receipt was not saved. The dispatch tells an input
// cancelled before it was sent apart from every other failure; a cancel's
// receipt tells an input its cancel finds answered (`answered`), which
// callers read through cancel_found() alone. The sentence is what the person
// and the journal read.
struct ReceiptError {
    enum class Kind : std::uint8_t { not_saved, cancelled_before_dispatch, answered };
    Kind kind = Kind::not_saved;
    std::string sentence;
    friend bool operator==(const ReceiptError&, const ReceiptError&) = default;
};

// What a cancel's receipt found of its input: the one reading every path
// that cancels (the person's cancel, the drop of queued inputs, the retry of
// unsaved cancels, the stop of a taken input and its latch) gives it.
enum class CancelFound : std::uint8_t {
    cancelled,  // saved as cancelled, or the session keeps no saved inputs
    answered,   // its turn started before the cancel, or another path ended it (and pruning may have taken its
                // record since): that answers its request
    not_saved,  // the queue could not save the cancel: the input stays as it was, and the cancel is tried again
};

struct CancelRow {
    CancelFound found;
    // The cancel is done with: nothing of it is to be tried again.
    bool settled;
    // The session answers the dropped request itself (its failure report):
    // only a cancel that ended an input nothing else answers.
    bool reports;
};

inline constexpr CancelRow cancel_rows[] = {
    {CancelFound::cancelled, true, true},
    {CancelFound::answered, true, false},
    {CancelFound::not_saved, false, false},
};
static_assert(text::one_row_per_value(cancel_rows, &CancelRow::found),
              "cancel_rows holds one row for each finding, in their order");

[[nodiscard]] constexpr const CancelRow& row_of(CancelFound found) {
    return cancel_rows[static_cast<std::size_t>(found)];
}

// What a cancel's receipt, as the sink answers it, found.
template <typename Receipt>
[[nodiscard]] constexpr CancelFound cancel_found(const std::expected<Receipt, ReceiptError>& receipt) {
    if (receipt) return CancelFound::cancelled;
    switch (receipt.error().kind) {
        case ReceiptError::Kind::answered: return CancelFound::answered;
        case ReceiptError::Kind::not_saved:
        case ReceiptError::Kind::cancelled_before_dispatch: return CancelFound::not_saved;
    }
    return CancelFound::not_saved;
}

// The reply owed to the platform for a finished input; equal in every field
// means the same reply.
struct ReplyFact {
    std::uint64_t request = 0;
    std::optional<std::uint64_t> turn;
    std::optional<std::string> attempt;
    std::optional<bool> context_supplied;
    std::string text;
    std::optional<std::string> completion_text;
    std::string stop_reason;
    std::optional<std::string> reason;
    friend bool operator==(const ReplyFact&, const ReplyFact&) = default;
};

// The failure a running turn reports when its session is stopped by the
// person or by a policy that ends its recovery; restart recovery gives the
// same reason for a turn its session's stop cut off.
inline constexpr std::string_view stopped_turn = "the turn was stopped by the owner or session policy";

struct ContinuedFrom {
    std::string sid;
    std::string memory;
    friend bool operator==(const ContinuedFrom&, const ContinuedFrom&) = default;
};

// What a start that continues an earlier session is given; never written.
struct ContinueFrom {
    std::string sid;
    // Loaded when the adapter can load sessions.
    std::optional<std::string> acp_session_id{};
    // Recorded with the continuation when the earlier conversation is not loaded.
    std::optional<std::string> detail{};
    friend bool operator==(const ContinueFrom&, const ContinueFrom&) = default;
};

struct SteeringCapability {
    std::uint32_t version = 1;
    bool supported = false;
    std::string reason;
    friend bool operator==(const SteeringCapability&, const SteeringCapability&) = default;
};

struct CorvaneToolsState {
    struct Brokered {
        std::string workspace;
        std::vector<std::string> actions;
        std::string server;
        bool browser = false;
        std::optional<std::vector<std::string>> helper_tools;  // never written
        friend bool operator==(const Brokered&, const Brokered&) = default;
    };
    struct EngineConfig {
        std::string scope;
        friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
    };
    struct Unavailable {
        std::string reason;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    std::variant<Brokered, EngineConfig, Unavailable, None> state{None{}};
    friend bool operator==(const CorvaneToolsState&, const CorvaneToolsState&) = default;
};

// The fixed tool boundary of a Claude session serving as a Google helper;
// never written.
struct HelperBoundary {
    std::string server;
    std::vector<std::string> tools;

    // Only a brokered Claude session with helper tools (an empty list
    // counts) has a boundary.
    [[nodiscard]] static std::optional<HelperBoundary> of(engines::EngineId engine, const CorvaneToolsState& tools);
    friend bool operator==(const HelperBoundary&, const HelperBoundary&) = default;
};

// Why a session was stopped: a reason word and an optional number.
struct StopFact {
    std::string reason;
    std::optional<std::uint64_t> value;
    friend bool operator==(const StopFact&, const StopFact&) = default;
};

// The parent agent and worker index of a worker session.
struct WorkerOf {
    std::uint64_t parent = 0;
    std::uint32_t index = 0;
    std::uint64_t parent_epoch = 0;  // not written
    friend bool operator==(const WorkerOf&, const WorkerOf&) = default;
};

// One record per session, live or remembered. Records owned by other
// subsystems (lane proof, model selection, launch reason, helper note,
// stopped work, commits) are kept as their JSON values.
struct SessionSummary {
    std::uint8_t recovery_version = 0;
    bool host_handoff = false;
    std::optional<Json> refresh;
    std::string sid;
    std::string engine;
    std::string profile;
    std::optional<AgentProvenance> agent_provenance;
    std::optional<Json> personal_lane;
    std::optional<Json> runtime_selection;
    std::optional<Json> launch_reason;
    std::optional<Json> helper_unavailable;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string cwd;
    SessionAnchor anchor;
    State state = State::starting;
    std::optional<std::string> title;
    std::uint64_t started = 0;
    std::uint64_t pending_permissions = 0;
    std::optional<std::string> detail;
    std::optional<std::string> acp_session_id;
    Json config_options;
    Json available_commands;
    Json capabilities;
    SteeringCapability steering;
    CorvaneToolsState corvane_tools;
    bool corvane_tools_ready = false;
    std::optional<Json> usage;
    std::vector<std::string> additional_dirs;
    std::uint64_t seq = 0;
    std::optional<std::string> label;
    std::optional<std::string> workflow;
    std::optional<std::uint64_t> invocation;
    bool pinned = false;
    bool archived = false;
    bool journal_pruned = false;
    std::vector<Json> commits;
    std::optional<ContinuedFrom> continued_from;
    std::optional<std::string> continued_in;
    std::optional<std::uint64_t> turn_request;
    std::optional<StopFact> stop;
    std::optional<Json> stopped_work;
    std::optional<WorkerOf> worker;

    std::uint64_t revision = 0;  // not written

    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// The summary's "steering". Only engines that can take a message into a
// running turn may advertise it, and only as the JSON boolean true at
// "/meta/steering/supported" of the capabilities.
[[nodiscard]] SteeringCapability steering_of(State state, engines::EngineId engine, const Json& capabilities);
// The summary's "turn_request": set only while a turn from a platform
// request is in flight.
[[nodiscard]] std::optional<std::uint64_t> turn_request_of(bool busy, const std::optional<TurnOrigin>& turn_origin);

enum class SummaryWriteError : std::uint8_t { invalid_utf8_path };
[[nodiscard]] std::string_view to_message(SummaryWriteError error);

// The compact JSON text of summaries. A working folder or an added folder
// that is not valid UTF-8 fails the whole text; nothing is written then.
[[nodiscard]] std::expected<std::string, SummaryWriteError> write_summary(const SessionSummary& summary);
[[nodiscard]] std::expected<std::string, SummaryWriteError> write_summaries(const std::vector<SessionSummary>& summaries);

[[nodiscard]] Json to_json(const SessionAnchor& anchor);
[[nodiscard]] Json to_json(const AgentProvenance& provenance);
[[nodiscard]] Json to_json(const RecoveryIdentity& recovery);
[[nodiscard]] Json to_json(const TurnOrigin& origin);
[[nodiscard]] Json to_json(const ReplyFact& reply);
[[nodiscard]] Json to_json(const ContinuedFrom& continued);
[[nodiscard]] Json to_json(const StopFact& stop);
[[nodiscard]] Json to_json(const CorvaneToolsState& tools);
[[nodiscard]] Json to_json(const SessionSummary& summary);
[[nodiscard]] Json to_json(const std::vector<SessionSummary>& summaries);

[[nodiscard]] std::expected<SessionAnchor, json::Error> read_anchor(const Json& value);
[[nodiscard]] std::expected<AgentProvenance, json::Error> read_provenance(const Json& value);
[[nodiscard]] std::expected<RecoveryIdentity, json::Error> read_recovery(const Json& value);
[[nodiscard]] std::expected<TurnOrigin, json::Error> read_origin(const Json& value);
[[nodiscard]] std::expected<ReplyFact, json::Error> read_reply(const Json& value);
[[nodiscard]] std::expected<ContinuedFrom, json::Error> read_continued_from(const Json& value);
[[nodiscard]] std::expected<StopFact, json::Error> read_stop(const Json& value);

// One of the records above where it may be absent: JSON null reads as none.
template <typename Reader>
[[nodiscard]] auto read_optional(const Json& value, Reader reader)
    -> std::expected<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>, json::Error> {
    using Record = typename std::invoke_result_t<Reader, const Json&>::value_type;
    if (value.is_null()) return std::optional<Record>{};
    auto record = reader(value);
    if (!record) return std::unexpected(record.error());
    return std::optional<Record>{std::move(*record)};
}

// The member `key` of a runtime selection; none when the selection is not an
// object or the member is absent or null.
[[nodiscard]] const Json* selection_member(const std::optional<Json>& selection, std::string_view key);
// The same member when it is a string.
[[nodiscard]] std::optional<std::string> selection_text(const std::optional<Json>& selection, std::string_view key);

// An advertised option list the adapter sent in a reply or update stamped
// `receipt`, as seen at `now` (whole seconds, 0 before the Unix epoch).
[[nodiscard]] options::OptionsObservation observation_at(
    std::uint64_t receipt, Json config_options,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The live session object is in agents/session/object/object.h.
class Session;

}  // namespace corvane::agents::session
