#pragma once

// What other parts do with readiness rows beyond their JSON form: the debug
// texts of two fields for messages and log lines, the forgotten-account
// filter, the engine lookup, account probes collected in listing order, and
// the fingerprint of the remote sign-in states that asks the heartbeat for a
// beat when it changes. The fresh-start check is in commands/.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/account_probe/account_probe.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"

namespace corvane::agents::engines {

// "Subscription", "ApiKey", "Unknown", "ThirdParty".
[[nodiscard]] std::string_view debug_text(Billing billing);
// "Installed { version: "0.99.1", entry: "/…/index.js" }", "Stale { installed:
// …, pinned: … }", "Missing", "NotRequired"; the values quoted and escaped.
[[nodiscard]] std::string debug_text(const AdapterState& adapter);

// Removes account `id` from every row of `engine` and recomputes those
// rows' default-account mirror; other engines' rows stay as they are, even
// where one of their accounts has the same id.
void forget_account_rows(std::vector<EngineReadiness>& rows, EngineId engine, std::string_view id);

// The first row of `engine`, or none.
[[nodiscard]] std::optional<EngineReadiness> take_engine_row(std::vector<EngineReadiness> rows, EngineId engine);

// Runs the probes side by side; the rows come back in the order the probes
// were listed, whatever order they finish in.
[[nodiscard]] boost::asio::awaitable<std::vector<ProfileReadiness>> probe_accounts(std::vector<AccountProbe> probes,
                                                                                   ProbeSeams seams = {});
[[nodiscard]] boost::asio::awaitable<std::vector<ProfileReadiness>> in_listing_order(
    std::vector<boost::asio::awaitable<ProfileReadiness>> probes);

// One line per engine with a sign-in driven by orders ("<engine>:<account>:
// <sign-in value as compact JSON>"), sorted bytewise and joined by line
// feeds; none when no such sign-in is recorded.
[[nodiscard]] std::optional<std::string> remote_sign_in_fingerprint(
    std::span<const std::pair<EngineId, std::string>> accounts, const std::function<Json(EngineId)>& sign_in_value);

// The last fingerprint published; empty at start-up.
class SignInFingerprint {
public:
    // Remembers `text`; true when nothing was remembered yet or it differs,
    // that is when the heartbeat should beat now.
    [[nodiscard]] bool changed(std::string text);

private:
    std::mutex mutex_;
    std::optional<std::string> seen_;  // guarded by mutex_
};

}  // namespace corvane::agents::engines
