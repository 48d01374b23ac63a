#pragma once

// Records that cross the session's sink, as far as the session itself reads
// or builds them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/capacity/usage/usage.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/personal_jobs/records/records.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/recovery/journal/line.h"
#include "agents/recovery/marked/stopped/stopped.h"
#include "agents/session/records/session.h"
#include "agents/session/steering/records.h"

namespace corvane::agents {

namespace gitwatch {
struct Commit {
    std::string sha;
    std::string short_sha;  // written as "short"
    std::string subject;
    std::string at;
    friend bool operator==(const Commit&, const Commit&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Commit& commit);
// One read of a turn's log: at most the first 20 commits, newest first, and
// how many commit lines the first 500 lines held.
struct NewCommits {
    std::uint64_t count = 0;
    std::vector<Commit> commits;
    friend bool operator==(const NewCommits&, const NewCommits&) = default;
};
// What a session runs git with, resolved once at its start: its adapter's
// environment cut to the variables git needs, and the git on that PATH.
// Every run is read-only and bounded; any failure reads as nothing.
struct Git {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> program;  // none: no git reads at all

    [[nodiscard]] static Git resolve(const std::vector<std::pair<std::string, std::string>>& environment);
    // git -C `folder` `args` in `folder`, with exactly `env`: its standard
    // output, only when it exited 0 within `limit`.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> run(
        std::filesystem::path folder, std::vector<std::string> args,
        std::chrono::nanoseconds limit = std::chrono::seconds(5)) const;
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> head(std::filesystem::path folder) const;
    [[nodiscard]] boost::asio::awaitable<NewCommits> commits_since(std::filesystem::path folder, std::string base) const;
};
}  // namespace gitwatch


namespace results {
// A repository fact of a finished turn to share with the invocation's chat.
struct ResultKind {
    enum class Kind { commit, stage };
    Kind kind = Kind::stage;
    std::vector<gitwatch::Commit> commits;
    std::uint64_t count = 0;  // commits git listed in the turn's range
    friend bool operator==(const ResultKind&, const ResultKind&) = default;
};
}  // namespace results

namespace supervisor {
// What the supervisor's planning and the resource runner read of a session.
struct SessionFacts {
    std::optional<std::uint64_t> agent{};
    std::optional<std::uint64_t> context_used{};
    std::optional<std::uint64_t> context_size{};
    std::string sid{};
    std::string profile{};
    std::optional<nlohmann::ordered_json> launch_reason{};
    std::optional<std::chrono::steady_clock::time_point> idle_since{};
    std::uint64_t ownership_epoch = 0;
    std::uint64_t started = 0;
    std::uint64_t queued = 0;
    std::uint64_t pending_permissions = 0;
    bool busy = false;
    bool pending_reply = false;
    bool draining = false;
    bool refresh_managed = false;
    engines::EngineId engine = engines::EngineId::claude;
    session::State state = session::State::starting;
    friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};
}  // namespace supervisor

namespace session {

// An input waiting for a turn: its ACP content blocks and where it came from.
struct QueuedInput {
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    TurnOrigin origin;
    friend bool operator==(const QueuedInput&, const QueuedInput&) = default;
};

// What the heartbeat inventory works its held facts out of; none for a
// session in a final state.
struct InventoryFacts {
    std::optional<std::uint64_t> turn_request;
    std::optional<TurnOrigin> owner_dispatch;
    std::vector<TurnOrigin> queued;  // queue order
    bool dispatching = false;
    State state = State::starting;
    friend bool operator==(const InventoryFacts&, const InventoryFacts&) = default;
};

// The facts of a dispatch handed with its receipt and commit step.
struct DispatchFacts {
    std::string outcome;  // "dispatched" or "cancelled"
    std::optional<std::uint64_t> turn;
    friend bool operator==(const DispatchFacts&, const DispatchFacts&) = default;
};

// The receipt of a saved input: "queued", "dispatched", "cancelled" or
// "completed".
struct InputReceipt {
    std::string state;
    friend bool operator==(const InputReceipt&, const InputReceipt&) = default;
};

// The answer of a turn that ran an owner input.
struct OwnerCompletion {
    // "completed", "cancelled", "failed", "interrupted_unknown" (the turn
    // ended without an answer) or "not_dispatched" (refused before its turn).
    std::string outcome;
    std::string text;  // the answer text, or the refusal's reason
    std::optional<nlohmann::ordered_json> response;  // the engine's prompt answer
    bool completed = false;  // the turn ended with an answer from the engine
    friend bool operator==(const OwnerCompletion&, const OwnerCompletion&) = default;
};

// An outcome the sink could not save yet: an input's result (with the
// request's reply, when there was one) or, with `completion`, an owner
// input's completion.
struct PendingResult {
    TurnOrigin origin;
    std::optional<ReplyFact> result;
    bool final = true;
    std::optional<OwnerCompletion> completion;
    friend bool operator==(const PendingResult&, const PendingResult&) = default;
};

// The platform's go-ahead for a request's turn; turn 0 is never valid.
struct TurnAck {
    std::optional<std::string> prompt;  // replaces the input's blocks when present
    std::uint64_t request = 0;
    std::uint64_t turn = 0;
    bool approve_requests = false;  // permission requests wait for the person
    friend bool operator==(const TurnAck&, const TurnAck&) = default;
};
// A failed acknowledgement. `refused` is final; `held` means the platform
// keeps the request live and transfers it later; `uncounted` failures do
// not count towards giving up.
struct TurnAckFailure {
    std::string message;
    std::optional<std::chrono::nanoseconds> retry_after{};
    bool refused = false;
    bool held = false;
    bool uncounted = false;

    [[nodiscard]] static TurnAckFailure refusal(std::string message) {
        return TurnAckFailure{.message = std::move(message), .refused = true};
    }
    friend bool operator==(const TurnAckFailure&, const TurnAckFailure&) = default;
};

// A recovered input the platform never confirmed.
struct RecoveredInput {
    nlohmann::ordered_json value;
    friend bool operator==(const RecoveredInput&, const RecoveredInput&) = default;
};

// The low-disk notice to put before the next prompt; the generation tells
// notices of one low-disk period apart from the next.
struct DiskNotice {
    std::uint64_t generation = 0;
    std::string text;
    friend bool operator==(const DiskNotice&, const DiskNotice&) = default;
};

}  // namespace session
}  // namespace corvane::agents
