#pragma once

// Context refresh: when a live agent conversation has used up most of its
// context window, a successor conversation is prepared with the platform,
// the conversation's evidence and queued inputs are carried over, and the
// agent switches to the successor without losing or repeating an input.
// The shared state and what reads the queue alone are in
// state/refresh_state.h; here is the engine over the application.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/queue/refresh_store/refresh_store.h"

namespace corvane::rt {
class Clock;
}
namespace corvane::agents::inbox {
struct Deliverable;
}
namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::context_refresh {

// ---- Over the application (context_refresh_engine.cpp and its siblings).
// Each expects the agents state to be registered unless it says otherwise.

// Seconds since the Unix epoch by `clock`; 0 before it.
[[nodiscard]] std::int64_t unix_now(rt::Clock& clock);

// The 5 s refresh tick: prunes the queue against the live sessions, runs
// the trigger over every live session and kicks the engine. Takes the store
// lock: run it on the blocking pool.
void tick(framework::App& app);
// Starts one engine pass for every due refresh operation that has none.
// Takes the store lock briefly.
void kick(framework::App& app);
// The trigger: opens a refresh when a Claude agent session reports 250,000
// context tokens in use. Takes the store lock: run it off the GUI thread.
void on_usage(framework::App& app, const session::SessionSummary& summary);
// One engine pass over one operation.
[[nodiscard]] boost::asio::awaitable<void> run(framework::App& app, refresh_store::Operation operation);

// Cancels every open operation, or those of one agent (whose queued inputs
// in their custody are then cancelled too). Nothing without the refresh
// state. With Lock::when_free nothing waits for the store lock.
void cancel(framework::App& app, std::optional<std::uint64_t> agent = std::nullopt, Lock lock = Lock::wait,
            Cancelled which = Cancelled::all);
// An agent's working folder changed: every open operation is invalidated.
void invalidate_folders(RefreshState& refresh);
// Cancels one operation with the platform and records the outcome.
[[nodiscard]] boost::asio::awaitable<void> cancel_operation(framework::App& app, refresh_store::Operation operation,
                                                            SessionPtr source, std::string reason);

inline constexpr std::string_view missing_operation = "Refresh operation is missing.";
// Sets the operation's phase and detail, then publishes the session list.
refresh_store::Result<> phase(framework::App& app, const refresh_store::Operation& operation, refresh_store::Phase to,
                              std::optional<std::string> detail = std::nullopt);
// Pushes the operation's `retry_at` 60 s ahead; errors are dropped.
void retry_later(framework::App& app, const refresh_store::Operation& operation);

// ---- Launch checks and promotion (context_refresh_launch.cpp).
inline constexpr std::string_view refusal_disappeared = "The refresh operation disappeared.";
inline constexpr std::string_view refusal_lifecycle =
    "Context refresh was cancelled by an ownership or lifecycle change.";
inline constexpr std::string_view refusal_account = "The agent account changed during context refresh.";
inline constexpr std::string_view refusal_stopped = "The agent stopped or changed ownership during context refresh.";

[[nodiscard]] std::expected<void, std::string> validate_launch(framework::App& app, const Launch& launch);
[[nodiscard]] std::expected<void, std::string> validate_launch_scoped(framework::App& app, const Launch& launch,
                                                                      const auth::AuthContext& context);
// The agent's effective binding for the operation's binding key, as JSON.
[[nodiscard]] std::optional<nlohmann::ordered_json> binding(framework::App& app,
                                                            const refresh_store::Operation& operation);
// Agents with an open operation of the signed-in person; empty when signed
// out or without the refresh state.
[[nodiscard]] std::set<std::uint64_t> pending_agents(framework::App& app);
[[nodiscard]] boost::asio::awaitable<void> retry_preparation(framework::App& app, refresh_store::Operation operation,
                                                             std::string reason, SessionPtr source,
                                                             std::optional<std::string> cause);
[[nodiscard]] boost::asio::awaitable<void> finish_promoted(SessionPtr source, framework::App& app,
                                                           refresh_store::Operation operation, Launch launch,
                                                           SessionPtr successor);

// ---- Checkpoints and held deliveries (context_refresh_checkpoint.cpp).
inline constexpr std::string_view journal_not_flushed = "The source journal could not be flushed.";
inline constexpr std::string_view journal_no_evidence = "The source journal has no final evidence.";
inline constexpr std::string_view journal_missing_evidence = "The source journal has missing final evidence.";
inline constexpr std::string_view delivery_not_owned = "The prepared conversation no longer owns this input.";

// The source's final checkpoint; reads and fsyncs its transcript: run it on
// the blocking pool.
[[nodiscard]] std::expected<void, std::string> checkpoint(framework::App& app, const refresh_store::Operation& operation,
                                                          const SessionPtr& source);
[[nodiscard]] std::optional<std::string> restart_checkpoint(const std::filesystem::path& data_dir,
                                                            const refresh_store::Operation& operation);
// True when the delivery was held for a successor (the caller must not
// deliver it), false when no open refresh owns its session, else the
// sentence why it could not be held. Takes the store lock.
[[nodiscard]] std::expected<bool, std::string> hold_delivery(framework::App& app, const inbox::Deliverable& delivery);

}  // namespace corvane::agents::context_refresh
