#pragma once

// The private-lane cancel of a lane session, and what it uses of the
// private lanes that have not landed.
// TODO(private lanes): `current`, `with_store`, `post`, `sessions`,
// `matches_reply` and `Receipt` move into the lanes' module with their receipt store. Until
// then the receipts come from the store the application's start services
// name (none: "The private job store is unavailable."), and `post` sends
// the record through the shared desktop-API call.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/launch/checks/start_neighbours.h"
#include "agents/session/records/session.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view not_a_lane = "This is not a private lane.";
inline constexpr std::string_view sign_in_changed = "The private sign-in changed.";
inline constexpr std::string_view cancel_unconfirmed = "The cancellation could not be confirmed. Retry when online.";

// One private job attempt, as the lane cancel reads it.
struct Receipt {
    std::string job;
    std::uint64_t revision = 0;
    std::string sid;    // the session the attempt is bound to
    std::string input;  // the id of the attempt's input in that session
    bool finished = false;  // it holds a final result
    std::string attempt{};
    std::uint64_t host_epoch = 0;
    std::string lane{};
    std::uint64_t config_revision = 0;
    bool dispatched = false;  // its dispatch intent is recorded
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The attempt's binding as its JSON record: {job, revision, attempt,
// host_epoch, lane, config_revision, sid}.
[[nodiscard]] nlohmann::ordered_json binding_of(const Receipt& receipt);
// Whether a platform reply names the bound attempt: job, revision and
// attempt equal.
[[nodiscard]] bool matches_reply(const nlohmann::ordered_json& binding, const nlohmann::ordered_json& reply);

// The private-job receipt store, as the lane cancel reads it.
class ReceiptStore {
public:
    virtual ~ReceiptStore() = default;
    // Every receipt of `scope`, in the store's order, or the store's refusal.
    [[nodiscard]] virtual std::expected<std::vector<Receipt>, std::string> receipts(const Scope& scope) = 0;
    // Records the attempt of `binding` as acknowledged with its prompt.
    [[nodiscard]] virtual std::expected<void, std::string> acknowledge(const Scope& scope,
                                                                      const nlohmann::ordered_json& binding,
                                                                      const std::string& prompt);
};

// The signed-in context and whose private lanes it stands for.
struct Current {
    auth::AuthContext context;
    Scope scope;
};
[[nodiscard]] std::expected<Current, std::string> current(framework::App& app);
[[nodiscard]] std::expected<std::vector<Receipt>, std::string> with_store(framework::App& app, const Scope& scope);
// The receipt of the attempt `binding` names.
[[nodiscard]] std::expected<Receipt, std::string> receipt_of(framework::App& app, const Scope& scope,
                                                             const nlohmann::ordered_json& binding);
[[nodiscard]] std::expected<void, std::string> acknowledge(framework::App& app, const Scope& scope,
                                                           const nlohmann::ordered_json& binding,
                                                           const std::string& prompt);
// One record to "my-agent/jobs"; a failure of any kind is a failure.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> post(framework::App& app,
                                                                          auth::AuthContext context,
                                                                          nlohmann::ordered_json record);
// The live sessions (not the standbys).
[[nodiscard]] std::vector<std::shared_ptr<session::Session>> sessions(framework::App& app);

// Cancels on the platform every unfinished job attempt the lane session of
// `summary` holds, interrupting each one's input after its cancel was
// confirmed, then asks for an inbox poll. A failure stops the loop; the jobs
// cancelled before stay cancelled.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> cancel_lane(framework::App& app,
                                                                                 session::SessionSummary summary);

inline constexpr bool lane_cancel_neighbours_are_stand_ins = true;

}  // namespace corvane::agents::personal_jobs
