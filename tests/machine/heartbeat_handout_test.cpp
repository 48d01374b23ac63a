// The hand-out of a heartbeat reply to its recording owners, in order.

#include <any>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/inbox/report/report.h"
#include "agents/init/states.h"
#include "machine/handout.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "machine/reply.h"
#include "machine/state.h"
#include "heartbeat_fixture.h"
#include "support/tasks.h"

namespace corvane::machine {
namespace {

using Json = nlohmann::ordered_json;

// Records each owner's call, and what the hand-out had already done then.
class Handout : public Heartbeat {
protected:
    Owners owners() override {
        Owners table;
        const auto rows = [](std::size_t count) { return realtime::OwnedRows{.rows = {}, .count = count}; };
        table.routes.readers.parse_stops = [rows](const Json&) { return rows(1); };
        table.routes.readers.parse_park_clears = [rows](const Json&) { return rows(2); };
        table.routes.readers.parse_cancel_requests = [](const Json&) { return std::vector<realtime::RequestId>{5}; };
        table.parse_agent_rows = [rows](const Json& agents) { return rows(agents.size()); };
        table.parse_energy_checks = [](const Json& checks) {
            std::vector<std::any> out;
            for (const auto& check : checks) out.emplace_back(check.dump());
            return out;
        };
        table.parse_report_requests = [rows](const Json&) { return rows(3); };
        table.parse_watch = [rows](const Json&) { return rows(4); };
        table.set_server_words = [this](std::optional<bool> pending) {
            note(fmt::format("words {} contract {} presence {} ceiling {} stopped {}", pending.value_or(false),
                             machine().socket_contract(), machine().presence(),
                             app->state<machine::AgentsHandout>().agents_max.load(),
                             app->state<agents::report::ReportState>().stopped_work_advertised()));
        };
        table.supervisor_on_beat = [this](const std::optional<realtime::OwnedRows>& agents, const realtime::OwnedRows& stops,
                                          const realtime::OwnedRows& clears) -> rt::asio::awaitable<void> {
            note(fmt::format("supervisor {} {} {} stopped {}", agents ? agents->count : 99, stops.count, clears.count,
                             app->state<agents::report::ReportState>().stopped_work_advertised()));
            co_return;
        };
        table.swap_remote_enforce = [this](bool enforce) {
            note(fmt::format("resources {}", enforce));
            return true;
        };
        table.routes.interrupt_requests = [this](std::vector<realtime::RequestId> ids) {
            note(fmt::format("cancel {}", ids.size()));
        };
        table.dispatch_energy = [this](const std::any& check) { note("energy " + std::any_cast<std::string>(check)); };
        table.answer_reports = [this](const realtime::OwnedRows& asked) { note(fmt::format("reports {}", asked.count)); };
        table.helper_writes = [this](std::uint64_t marker, const auth::AuthContext& context) {
            note(fmt::format("writes {} {}", marker, context.token));
        };
        table.watch = [this](const realtime::OwnedRows& accounts, const auth::AuthContext&) {
            note(fmt::format("watch {}", accounts.count));
        };
        table.orders = [this](std::vector<agents::orders::Order> orders, const auth::AuthContext&) {
            note(fmt::format("orders {} managed {}", orders.size(), headless::managed::list(*app).size()));
        };
        table.inbox_marker = [this](std::uint64_t marker) { note(fmt::format("inbox {}", marker)); };
        // The stopped-work switch reaches the report state as setup connects it.
        agents::report::connect(*app, table);
        return table;
    }
    void note(std::string entry) {
        const std::lock_guard lock{mutex};
        calls.push_back(std::move(entry));
    }

    std::mutex mutex;
    std::vector<std::string> calls;  // guarded by mutex
};

TEST_F(Handout, AGoodReplyReachesItsOwnersInOrder) {
    agents::manage_states(*app, agents::Stores{.data_dir = dir / "agents", .home = dir.path()},
                          agents::StateDeps{.runtime = &runtime(), .clock = &clock});
    app->manage<agents::report::ReportState>();
    auto& state = machine();
    state.running = true;
    const std::uint64_t run = ++state.generation;
    state.socket_reported = true;
    const Json data = Json::parse(R"({"heartbeat_interval":20,"inbox":3,"energy_checks":[1,2],"agents":[{},{}],
        "stop":[],"cancel_requests":[5],"agents_max":500,"app_update_requeue":true,"startup_pending":true,
        "stopped_work":true,"contract":{"socket":1},"report":[],"resources_enforce":false,
        "orders":[{"id":1,"kind":"repo_clone"}],"helper_actions":6,"inbox_watch":{},"managed":[9,4]})");
    std::string last_error = "heartbeat failed: earlier";
    const auth::AuthContext context{.user_id = 7, .api_base = platform->origin(), .token = "t-9", .generation = 1};
    support::run_task(runtime(), dispatch(*app, run, last_error, parse_beat(data, state.owners()), context));

    EXPECT_EQ(calls, (std::vector<std::string>{
                         "words true contract 1 presence connected ceiling 128 stopped false",
                         "supervisor 2 1 2 stopped true",
                         "resources false",
                         "cancel 1",
                         "energy 1",
                         "energy 2",
                         "reports 3",
                         "writes 6 t-9",
                         "watch 4",
                         "orders 1 managed 2",
                         "inbox 3",
                     }));
    EXPECT_TRUE(last_error.empty());
    EXPECT_EQ(state.interval_secs(), 20u);
    EXPECT_EQ(state.socket_interval(), 20u);  // agreed while the link was reported up
    EXPECT_TRUE(app->state<machine::AgentsHandout>().app_update_requeue.load());
    EXPECT_EQ(headless::managed::list(*app), (std::vector<std::uint64_t>{4, 9}));
    EXPECT_TRUE(logged("resources: Corvane turned resource protection off"));

    // Without `data`: the defaults, and nothing that needs a member.
    calls.clear();
    support::run_task(runtime(), dispatch(*app, run, last_error, parse_beat(Json{}, state.owners()), context));
    EXPECT_EQ(state.socket_contract(), 0u);
    EXPECT_EQ(state.socket_interval(), 0u);
    EXPECT_EQ(app->state<machine::AgentsHandout>().agents_max.load(), 0u);
    EXPECT_TRUE(headless::managed::list(*app).empty());
    EXPECT_EQ(calls.front(), "words false contract 0 presence connected ceiling 0 stopped true");
    EXPECT_EQ(calls[1], "supervisor 99 0 0 stopped false");
}

}  // namespace
}  // namespace corvane::machine
