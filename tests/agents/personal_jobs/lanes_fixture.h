#pragma once

// The inbox's states (tests/agents/inbox/inbox_fixture.h) with the agents
// state on a manual clock, the private scope of owner 7 on "m-1", the
// receipt store of that scope, and lane sessions built on the program's own
// sink with no engine behind them.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/inbox/inbox_fixture.h"
#include "agents/personal_jobs/lanes.h"
#include "agents/personal_jobs/records/records.h"
#include "rt/clock.h"

namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::personal_jobs::testing {

using agents::testing::envelope;
using agents::testing::machine_uid;
using agents::testing::owner;
inline constexpr std::uint64_t epoch = 7;

// A job id and an attempt id of their own for `n`.
std::string job_id(int n);
std::string attempt_id(int n);

class LanesTest : public agents::testing::InboxTest {
protected:
    LanesTest() { agents_clock_ = &clock_; }
    void SetUp() override;

    [[nodiscard]] Scope scope() const;
    [[nodiscard]] LaneProof proof(std::string lane = "quick", std::uint64_t revision = 1,
                                  std::string policy = "ask") const;
    [[nodiscard]] Binding binding(int n, const std::string& sid, std::string lane = "quick") const;

    // Saves `config` as the scope's settings; answers the stored revision.
    std::uint64_t configure(Config config);
    // The default settings with `enabled` lanes on grok.
    [[nodiscard]] static Config lanes(std::initializer_list<std::string_view> enabled);
    [[nodiscard]] std::vector<Receipt> receipts();
    // Runs `step` on the scope's store.
    template <typename Step>
    auto store(Step step) {
        return with_store(*app_, scope(), step);
    }

    // A live lane session on the program's sink: waiting, its tools
    // brokered, its model and permission confirmed for `proof` unless
    // `confirmed` is false.
    std::shared_ptr<session::Session> lane_session(const LaneProof& proof, std::string sid, bool confirmed = true);

    [[nodiscard]] std::vector<Json> bodies(std::string_view path) const;

    support::TempDir folder_;
    // Before the application goes, so that its sleepers go before the runtime.
    rt::ManualClock clock_;
};

}  // namespace corvane::agents::personal_jobs::testing
