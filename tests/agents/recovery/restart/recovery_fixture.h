/*
 * Lets a test describe a stopped computer as plain values and then start the agents' states on top
 * of them. A derived test builds its inputs, operations and rows, calls boot once SetUp has run,
 * and only then uses state(), sessions(), refresh() or the queue readers. The builders' defaults
 * agree with one another, so a test spells out just the values that should differ.
 */
#pragma once

// Restart recovery over the real input queue and session index in a
// temporary folder, signed in against the fake platform that answers the
// reconcile exchange.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/recovery/journal/journal.h"
#include "durable/file_ops.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::framework {
// Forward declarations are enough for the references and the unique_ptr below; a test that calls
// into these types includes their headers itself.
class App;
}

namespace corvane::rt {
class Runtime;
}

namespace corvane::agents {
class AgentsState;
class SessionsState;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}

namespace corvane::agents::recovery::testing {

using Json = nlohmann::ordered_json;

// Both the id signed in by SetUp and the default owner in provenance(); the two have to stay
// equal.
inline constexpr std::uint64_t user = 7;
inline const std::string reconcile_route = "/api/corvane/desktop/agent/reconcile";

session::TurnOrigin request_origin(std::uint64_t request, std::optional<std::string> attempt = "a1");

class RecoveryTest : public ::testing::Test {
protected:
    RecoveryTest();
    ~RecoveryTest() override;

    void SetUp() override;
    void TearDown() override;

    // The agents state over a queue file holding `data` and an index of
    // `rows`.
    void boot(const refresh_store::Data& data, std::vector<journal::IndexEntry> rows = {},
              durable::FileOps& ops = durable::system_ops());

    // Another epoch or owner makes a source that differs from the fixture's own, for tests of
    // ownership.
    [[nodiscard]] session::AgentProvenance provenance(std::uint64_t epoch = 3, std::uint64_t owner = user) const;
    [[nodiscard]] refresh_store::Input input(std::string sid, session::TurnOrigin origin,
                                             std::string state = "queued") const;
    // `stop` becomes the reason of a stop record with a null value; without it the row has no stop
    // at all.
    [[nodiscard]] journal::IndexEntry row(std::string sid, std::string state, std::optional<std::string> stop = {},
                                          session::AgentProvenance source = {}) const;
    [[nodiscard]] refresh_store::Operation operation(std::string id, std::string from, std::string to,
                                                     std::string phase, bool recovery = false) const;

    // A snapshot; call it again after recovery has acted.
    refresh_store::Data queue();
    std::optional<refresh_store::Input> saved(const session::TurnOrigin& origin,
                                              const session::AgentProvenance& source);
    std::optional<refresh_store::Input> saved(const session::TurnOrigin& origin);

    [[nodiscard]] std::size_t reconciles() const;
    // A receipt the platform sends for request 9, attempt "a1".
    static std::string receipt(std::string state, std::string bound, std::uint64_t turn,
                               Json interruption = Json::object());
    // Meant as the `interruption` argument of receipt(), with the same turn in both.
    static Json rebound(std::string from, std::string to, std::uint64_t turn);

    rt::Runtime& runtime();
    AgentsState& state();
    SessionsState& sessions();
    context_refresh::RefreshState& refresh();
    std::filesystem::path data_dir() const;
    std::filesystem::path queue_file() const;

    support::TempDir home_;
    support::FakePlatform platform_;
    // Handed to the agents' states by address in boot, so it has to outlive app_.
    rt::ManualClock clock_;
    // Declared last so that it is destroyed first, while the clock, the platform and the folder
    // its states use still exist.
    std::unique_ptr<framework::App> app_;
};

}  // namespace corvane::agents::recovery::testing
