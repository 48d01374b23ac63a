#pragma once

// The entry of machine orders and the only place that answers them. Each
// good heartbeat reply's orders go to one worker run, which applies every
// new order once through the ledger, hands it to the frame, tells the
// person on the desktop and posts the answer; work that outlasts the beat
// answers later through `answer_later`.
//
// One permit (`OrdersState::worker`) covers every use of the ledger: a
// worker takes it only when it is free (a busy worker makes the beat's
// orders owed: dropped, with a beat asked for when it ends), a later answer
// waits for it. Needs `auth::AuthState`, `machine::MachineState`, the
// runtime and, for the ledger's folder, the facts the agent side's states
// give `OrdersState` in `app`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/orders/records/records.h"
#include "auth/state.h"
#include "durable/file_ops.h"
#include "rt/semaphore.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::orders {

inline constexpr std::string_view result_path = "/api/corvane/machine/order/result";

// What the orders read of the agent side, given with its states.
struct OrdersFacts {
    std::filesystem::path data_dir;
    rt::Clock* clock = nullptr;  // outlives the state
    bool headless = false;
};

struct OrdersState {
    rt::Semaphore worker{1};
    std::atomic<bool> owed{false};
    std::mutex running_mutex;
    std::optional<std::set<std::uint64_t>> running_ids;  // guarded by running_mutex; orders whose work goes on
    // The file calls of the ledger; the system's unless a test breaks a step.
    durable::FileOps* ledger_ops = &durable::system_ops();
    // Carries out one order (the frame, which sits above the accounts'
    // commands it calls): the answer, or none when the work answers later.
    // Start-up installs it (orders::install_frame); until then every order
    // answers that it is not available.
    std::function<boost::asio::awaitable<std::optional<Answer>>(framework::App&, Order, auth::AuthContext)> run;
    // None without the agent side: no ledger, so no order runs; the system
    // clock and this process's headless flag stand in.
    std::optional<OrdersFacts> facts;
};

// The application's orders state, registered on first use.
[[nodiscard]] OrdersState& orders_state(framework::App& app);

// Starts a worker run for a non-empty list; returns at once.
void on_beat(framework::App& app, std::vector<Order> orders, const auth::AuthContext& context);
// One worker run.
[[nodiscard]] boost::asio::awaitable<void> work(framework::App& app, std::vector<Order> orders,
                                                auth::AuthContext context);

[[nodiscard]] std::set<std::uint64_t> running(framework::App& app);
void set_running(framework::App& app, std::uint64_t id, bool on);

// The computer's headless switch as the orders read it: the agent side's,
// else this process's flags.
[[nodiscard]] bool is_headless(framework::App& app);

// The log line and desktop banner of an applied order that names a
// workspace or a person; no banner headless or where the kind's row shows
// none.
void tell_the_desk(framework::App& app, const Order& order);

// {"uid", "id", "ok", "result"?, "error"?} to the platform; whether it was
// accepted (2xx or 404). One refresh after a first 401; writes no log line.
[[nodiscard]] boost::asio::awaitable<bool> post(framework::App& app, Answer answer, std::uint64_t id);

// Records, posts and finishes the answer of work that answered later.
[[nodiscard]] boost::asio::awaitable<void> answer_later(framework::App& app, std::uint64_t id, OrderKind kind,
                                                        Answer answer);

// The ledger file under the data folder.
[[nodiscard]] std::filesystem::path ledger_path(const std::filesystem::path& data_dir);

}  // namespace corvane::agents::orders
