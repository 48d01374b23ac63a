#pragma once

// The capacity check queue over fake Codex app-servers: each one notes its
// pid and who it served, can be held on a named pipe, and answers the line
// a test wrote for it. The Codex exchange and the Claude usage read are the
// test's own, counting how many run at once and how many reads were made.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "agents/capacity/capacity.h"
#include "capacity_fixture.h"

namespace corvane::agents::testing {

class CapacityQueueTest : public CapacityFixture {
public:
    // The most Codex exchanges that ran at once, and the Claude usage reads.
    static std::atomic<int> most_exchanges;
    static std::atomic<int> claude_reads;
    // The receipt of a Claude read's "session/new" answer; none advertises
    // options while 0.
    static std::atomic<std::uint64_t> options_receipt;

protected:
    void SetUp() override;

    void answer(const std::string& name, const std::string& email, int used);
    void hold(const std::string& name);
    void release(const std::string& name);
    [[nodiscard]] pid_t pid_of(const std::string& name);
    std::string ledger_state(const std::string& key);
    std::optional<capacity::Result> result_of(capacity::Receiver receiver);
};

}  // namespace corvane::agents::testing
