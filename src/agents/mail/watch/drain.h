#pragma once

// The drain of an account's held mail: one background task per account at
// a time, which hands batches of due held messages to the sort, writes the
// outcome into the record and carries out the plans that come back, until
// nothing is due or the account is no longer watched here.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/mail/watch/triage.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::agents::watch {

inline constexpr std::size_t most_batch = 25;

// Starts the account's drain unless one runs; that one then uses these
// settings from its next pass on.
void offer_triage(framework::App& app, std::string account, auth::AuthContext context, std::filesystem::path record,
                  Triage triage);

// The drain task.
[[nodiscard]] boost::asio::awaitable<void> drain(framework::App& app, std::string account, auth::AuthContext context,
                                                 std::filesystem::path record);
// One pass; false when the account is no longer watched here under the
// drain's sign-in, and nothing was touched.
[[nodiscard]] boost::asio::awaitable<bool> triage_batch(framework::App& app, std::string account,
                                                        auth::AuthContext context, std::filesystem::path record,
                                                        Triage triage, std::vector<nlohmann::ordered_json> rows);

}  // namespace corvane::agents::watch
