#pragma once

// Restart recovery: after a restart every saved input that was in flight is
// classified, reconciled with the platform and settled, parked, moved or
// resumed exactly once. The queue edits are the store's; this module decides
// which one and says why, in the sentences the person reads.
//
// Lock rules: store calls run under RefreshState::with_store, which holds
// the queue's lock across its file write, so everything here that edits the
// queue runs on the blocking pool (start-up excepted). No lock is held
// across a platform exchange, the banner or a log line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/recovery/status/status.h"
#include "agents/recovery/recovery_wire/wire.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/session/records/session.h"
#include "agents/session/object/port.h"
#include "agents/supervisor/reasons/reasons.h"
#include "text/words.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}
namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::profiles {
struct Profiles;
}
namespace corvane::agents::resources::runner {
struct Holds;
}
namespace corvane::agents::disk {
struct Reading;
}

namespace corvane::agents::recovery {

using session::TurnAckFailure;

// ---- Shared by the steps ----

inline constexpr std::string_view may_have_acted_text =
    "An interrupted input may have performed actions. Check its outcome before continuing. It will not be "
    "repeated automatically; Stop clears this recovery.";
// Whether recovery still answers for the input: interrupted, open and not
// cancelled. A recovery none of whose inputs is left ends at classification.
[[nodiscard]] bool left_to_recover(const refresh_store::Input& input);
// The reason word of the entry's stop, when it has one.
[[nodiscard]] std::optional<std::string> stop_word(const journal::IndexEntry& entry);

// ---- Settlements and refusals ----

// Whether the entry's stop reason ends recovery ("auth", "quit", "owner",
// "consent", "retired", "sleeping", "elsewhere", "transferred").
[[nodiscard]] bool suppressed(const journal::IndexEntry& entry);

// Each takes the queue's lock for its one edit: call on the blocking pool.
// What an error answered to a recovery question says of the request, for
// an input whose answers were counted `counted` times before. Every path
// that asks the platform about a saved input (the reconcile of what was in
// flight, a recovered turn's check, the settlement of a cancel) reads an
// error by it alone, so one refusal never settles on one path what another
// still holds.
enum class Refusal : std::uint8_t {
    // 400, 403, 409, 410: the platform ended the request, which it offers
    // here no more; settled as refused, and no notice is owed.
    ended,
    // No word on the request (404: the platform keeps no record of the
    // question, which may be its recovery support; another status; a reply
    // that is no receipt; a question refused before it was sent): the
    // platform may still offer it, so it is counted as one more answer.
    counted,
    // As counted, and the answer that reaches the reconcile ceiling: asked
    // no more, settled with the request's notice still to come.
    exhausted,
    // The platform could not answer (not reached, 408, 429, 5xx, the answer
    // lost, 401 after the token refresh): asked again, nothing counted.
    waits,
    // Not signed in as the input's owner: nothing may be asked or counted.
    unowned,
};
[[nodiscard]] Refusal refusal_of(const recovery_wire::Error& error, std::uint32_t counted);

[[nodiscard]] TurnAckFailure settle_over(context_refresh::RefreshState& refresh, const refresh_store::Input& input,
                                         std::uint64_t request, const std::optional<std::string>& sentence);
[[nodiscard]] TurnAckFailure status_refused(context_refresh::RefreshState& refresh, const refresh_store::Input& input,
                                            std::uint64_t request, const recovery_wire::Error& error);
[[nodiscard]] TurnAckFailure reconcile_failure(const recovery_wire::Error& error);
// A recovered input whose transfer was never confirmed: parked while the
// platform still held it live, else settled as refused.
void give_up(framework::App& app, const session::AgentProvenance& provenance, const session::TurnOrigin& origin);
// Blocks the operation for 60 s with `sentence`, tells the supervisor and
// asks for a session-list publication (on its own task).
void park(framework::App& app, const refresh_store::Operation& operation, const std::string& sentence);

enum class Concluded : std::uint8_t { open = 0, concluded = 1, nothing = 2 };
// The caller holds the store lock.
[[nodiscard]] Concluded conclude(refresh_store::Store& store, const refresh_store::Operation& operation,
                                 const std::optional<std::string>& sentence);
// Whether a live session may take over an interrupted session's queued
// inputs.
[[nodiscard]] bool adoptable(const session::SessionSummary& live, bool draining,
                             const session::SessionSummary& interrupted, const session::AgentProvenance& source);

// ---- Classification ----

// Agents with a start under way, as (group, agent).
using PendingStarts = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// The caller holds the store lock for the whole pass; `rows` and `accounts`
// are copies. Never talks to the platform. Fails with the queue's sentence.
[[nodiscard]] std::expected<void, std::string> classify(refresh_store::Store& store,
                                                        const std::vector<journal::IndexEntry>& rows,
                                                        const profiles::Profiles& accounts,
                                                        const std::filesystem::path& data_dir);
[[nodiscard]] std::expected<void, std::string> classify_reserved(
    refresh_store::Store& store, const std::vector<journal::IndexEntry>& rows, const profiles::Profiles& accounts,
    const std::filesystem::path& data_dir, const resources::runner::Holds* holds, const PendingStarts* pending);
// The rows whose sid is in `sids`, in index order.
[[nodiscard]] std::vector<journal::IndexEntry> classification_index(const std::vector<journal::IndexEntry>& rows,
                                                                    const refresh_store::Sids& sids);

// ---- Status in session lists ----

// One summary: takes the queue's lock.
void decorate(context_refresh::RefreshState& refresh, session::SessionSummary& summary);

struct Open {};
struct AlreadyCompleted {};
struct Ended {
    std::string sentence;
};
using Standing = std::variant<Open, AlreadyCompleted, Ended>;
[[nodiscard]] Standing standing(const recovery_wire::Receipt& receipt);

// ---- Start and transfer of an interrupted input ----

using Lineage = std::vector<std::string>;
// The refresh hand-overs the request may have followed from `from`.
[[nodiscard]] Lineage successor_lineage(const std::vector<refresh_store::Operation>& operations,
                                        const refresh_store::Input& input, const recovery_wire::Identity& identity,
                                        const std::string& from);

// The index of the retry delay for refusal count `count`: 5, 15, 30, 60 s.
[[nodiscard]] std::chrono::seconds transfer_delay(std::uint32_t count);

struct TransferInputs {
    session::AgentProvenance provenance;
    refresh_store::Input input;  // the round's copy
    std::string sid;             // the acknowledging session
    recovery_wire::Identity identity;
    std::vector<refresh_store::Operation> operations;
};
[[nodiscard]] boost::asio::awaitable<std::expected<recovery_wire::Receipt, recovery_wire::Error>>
transfer_queued_with_lineage(framework::App& app, TransferInputs inputs);
[[nodiscard]] boost::asio::awaitable<std::expected<recovery_wire::Receipt, TurnAckFailure>> start_recovered(
    framework::App& app, TransferInputs inputs);

// The check before a recovery-aware session's fresh turn is acknowledged:
// nothing lets it go ahead. Runs in the session's turn task; store calls go
// to the blocking pool.
[[nodiscard]] boost::asio::awaitable<std::optional<TurnAckFailure>> before_ack(framework::App& app,
                                                                              session::AgentProvenance provenance,
                                                                              session::TurnOrigin origin,
                                                                              std::string sid);

// ---- Settling cancelled inputs ----

inline constexpr std::size_t settlement_batch = 8;

[[nodiscard]] std::vector<std::string> cancellation_candidates(const std::vector<refresh_store::Operation>& operations,
                                                               const refresh_store::Input& input);
[[nodiscard]] boost::asio::awaitable<void> settle_cancelled_inputs(framework::App& app);

// ---- The tick ----

// What the tick reads of the machine beyond the state; the program's own
// are the defaults.
struct TickPlatform {
    std::function<std::optional<disk::Reading>(const std::filesystem::path&)> read_disk{};
    std::function<bool(std::string_view title, std::string_view body)> banner{};
};

inline constexpr std::string_view disk_full_title = "My Corvane can't take new work: the disk is full";
inline constexpr std::string_view disk_full_body =
    "Agents on this computer are holding their asks until there is room. Free up space, such as old build folders "
    "or large downloads. My Corvane carries on by itself.";
inline constexpr std::uint64_t retry_seconds = 30;
inline constexpr std::uint64_t retry_headroom = 67'108'864;

// The periodic recovery pass. Synchronous, and it may write files: run it
// on the blocking pool. Slow work goes to spawned tasks.
void tick(framework::App& app, const TickPlatform& platform = {});
// The tick on the program's own platform: the pass start-up gives the
// refresh queue.
void pass(framework::App& app);

// ---- Suppression ----

// With an API base given, an operation matches unless it belongs to exactly
// that API base and owner id; with no owner id every operation matches.
struct OwnerFilter {
    std::optional<std::string> api_base;
    std::optional<std::uint64_t> owner;
};

inline constexpr std::string_view stopped_text = "Interrupted recovery was stopped.";

// Stops the unfinished refresh and recovery operations of `agent` (every
// agent when none) that `owners` matches: invalidated, their sessions' index
// rows marked with `reason`, their queued inputs cancelled. Synchronous;
// takes each lock for one step: call it on the blocking pool.
void suppress_matching(framework::App& app, std::optional<std::uint64_t> agent, const supervisor::StopReason& reason,
                       const OwnerFilter& owners);

// ---- Recovery of one interrupted operation ----

// One pass: cancels, parks, reconciles the inputs that were in flight, or
// hands the queued ones to a live, adopted or new session. The tick starts
// it with the operation's id in the running-task set.
[[nodiscard]] boost::asio::awaitable<void> run(framework::App& app, refresh_store::Operation operation);

}  // namespace corvane::agents::recovery
