#pragma once

// The steps of one energy check: the claim the platform answers with, the
// check of its source on this computer, the shared read of the account's
// limit windows and the answer posted back; and the process-wide ledger of
// checks that keeps a check from running twice at once or again once its
// answer was accepted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/capacity/energy/energy.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/read.h"
#include "rt/watch.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::json {
struct Error;
}

namespace corvane::agents::energy {

enum class Outcome : std::uint8_t { fresh, not_reported, failed, needs_setup, unsupported, cooldown };
enum class Reason : std::uint8_t { source_changed, account_missing, signed_out, unavailable, busy, timed_out, probe_failed };
[[nodiscard]] std::string_view wire_word(Outcome outcome);
[[nodiscard]] std::string_view wire_word(Reason reason);

struct Answer {
    std::optional<nlohmann::ordered_json> reading{};  // none when nothing was read
    Outcome outcome = Outcome::failed;
    std::optional<Reason> reason{};
    friend bool operator==(const Answer&, const Answer&) = default;
};
// An answer without a reading.
[[nodiscard]] Answer refusal(Outcome outcome, Reason reason);
// "failed"/"source_changed": the claimed source no longer holds.
[[nodiscard]] Answer source_changed();

// The platform's description of a check, the claim reply's "data".
struct Claim {
    std::string request;
    std::uint64_t agent = 0;
    std::uint64_t group = 0;
    std::uint64_t owner = 0;
    std::uint64_t ownership_epoch = 0;
    std::string source;  // "live" or "configured"
    std::optional<std::string> sid{};
    std::string engine;   // wire name
    std::string profile;  // account id
    std::int64_t deadline = 0;
    std::optional<std::int64_t> accepts_from{};
    // Not read: the claimed session's start time, filled in by `run`.
    std::optional<std::uint64_t> started{};
    friend bool operator==(const Claim&, const Claim&) = default;
};
// Strict in the fields it knows, blind to others.
[[nodiscard]] std::expected<Claim, json::Error> read_claim(const nlohmann::ordered_json& data);

// Whole seconds since the Unix epoch on the agent side's clock; the
// computer's before the agent side has started.
[[nodiscard]] std::int64_t app_wall_now(framework::App& app);

// The account a source resolved to: none for an engine's shared default
// account.
using Account = std::optional<profiles::Profile>;
// The same account: both the default, or both isolated with the same id,
// folder, creation time and adoption.
[[nodiscard]] bool same_account(const Account& a, const Account& b);

// How long the check's waits may take; registered by a test that shortens
// them, these values otherwise.
struct Budgets {
    std::chrono::seconds cooldown{30};         // a read younger than this is not repeated
    std::chrono::nanoseconds start{std::chrono::seconds{10}};   // the queued check's start
    std::chrono::nanoseconds result{std::chrono::seconds{45}};  // its result
    std::chrono::nanoseconds shared{std::chrono::seconds{55}};  // a joined read's answer
    std::chrono::nanoseconds fence{std::chrono::seconds{10}};   // the sign-in's commit lock
    std::chrono::milliseconds call{15'000};    // one platform call
};
[[nodiscard]] const Budgets& budgets_of(const framework::App& app);

// The most checks tracked at once, and how long a check without a claim is.
inline constexpr std::size_t most_tracked = 128;
inline constexpr std::int64_t unclaimed_life = 120;

// (sign-in generation, agent, request id)
using RequestKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;
// (sign-in generation, engine wire name, account id)
using AccountKey = std::tuple<std::uint64_t, std::string, std::string>;

struct RequestState {
    std::optional<Claim> claim{};
    std::optional<Account> profile{};  // outer none: the source did not hold
    std::optional<Answer> answer{};
    std::int64_t expires_at = 0;
    std::uint64_t revision = 0;  // SOURCE_REVISION when first seen
    bool settled = false;        // a task runs, or the answer was accepted
};

struct AccountState {
    std::optional<std::int64_t> finished_at{};  // none while the read runs
    rt::WatchReceiver<std::optional<Answer>> answers;
    std::int64_t expires_at = 0;
};

// The checks of this run. Held only for map work, never with another lock.
class Ledger {
public:
    template <typename F>
    decltype(auto) with(F&& action) {
        std::lock_guard lock{mutex_};
        return action(requests_, accounts_);
    }

private:
    std::mutex mutex_;
    std::map<RequestKey, RequestState> requests_;  // guarded by mutex_
    std::map<AccountKey, AccountState> accounts_;  // guarded by mutex_
};

// Registered on first use.
[[nodiscard]] Ledger& ledger(framework::App& app);

// What a check's run gives when it posted an answer.
struct RunResult {
    Claim claim;
    Answer answer;
    std::optional<Account> profile;  // none when the source did not hold
    bool accepted = false;
};

// Claims the check, reads its answer and posts it; none when the claim
// failed or the sign-in changed before posting.
[[nodiscard]] boost::asio::awaitable<std::optional<RunResult>> run(framework::App& app, auth::AuthContext context,
                                                                   std::uint64_t agent, std::string request,
                                                                   RequestState prior);

// The claimed source's account, or the answer that says why it does not
// hold. Takes the accounts registry's lock once, alone.
using Source = std::expected<Account, Answer>;
[[nodiscard]] boost::asio::awaitable<Source> local_source(framework::App& app, auth::AuthContext context,
                                                          Claim claim, std::uint64_t revision,
                                                          std::optional<Account> earlier);
// Whether `context` is still the current sign-in.
[[nodiscard]] boost::asio::awaitable<bool> current(framework::App& app, auth::AuthContext context);

// Posts `body` to ".../agent/energy/{step}" under `context`; the reply's
// "data" when the sign-in held throughout, the status was 2xx and the reply
// said "status": true. No refresh, no retry.
[[nodiscard]] boost::asio::awaitable<std::optional<nlohmann::ordered_json>> post(nlohmann::ordered_json body,
                                                                                 framework::App& app,
                                                                                 auth::AuthContext context,
                                                                                 std::string step);

// The answer with its reading of a probe's limit windows.
[[nodiscard]] Answer answer_from(const usage::Probed& probed, const engines::EngineReadiness& row,
                                 std::string_view account, const std::optional<std::string>& label, std::int64_t at);
// One window object of a reading.
[[nodiscard]] nlohmann::ordered_json reading_of(std::string_view name, const nlohmann::ordered_json& entry,
                                                std::int64_t at);
// {"agent", "request", "machine_uid"} followed by the answer's "outcome",
// "reason" and "reading".
[[nodiscard]] nlohmann::ordered_json complete_body(const nlohmann::ordered_json& claim_body, const Answer& answer);

}  // namespace corvane::agents::energy
