/*
 * Turns a connect order into a background task that answers when the connection has ended.
 * `begin_connect` enters the account's name in the `in_flight` set, which refuses a second
 * connection of it, and `connection` takes the name out again before it answers. A failure goes
 * through `settle_failure` while the name is still there, as the cancelled mark sits in its entry.
 * `install_orders` hands the entry points to the shared order owner.
 */
#include "agents/google/connect_orders.h"

#include <utility>

#include "agents/google/connect.h"
#include "agents/google/direct.h"
#include "agents/google/keys.h"
#include "agents/google/states.h"
#include "agents/orders/owners.h"
#include "agents/orders/worker.h"
#include "agents/runtime/state/task_group.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::google {

namespace {

namespace asio = boost::asio;

constexpr std::string_view orders_log = "corvane::agents::google";

// A failed connection records "needs_sign_in", unless a disconnection came
// meanwhile: then it removes what it made instead and is cancelled.
asio::awaitable<std::string> settle_failure(framework::App& app, std::string local, std::string origin,
                                            std::uint64_t owner, std::string word) {
    const auto data_dir = app.state<Host>().data_dir;
    const auto lock = direct_lock(local);
    // `connect_here` has returned and given up the lock with it, so it can be taken again here.
    auto held = co_await lock->lock();
    // Read under the lock and before `release`. A disconnection that marks the account after this
    // still waits for the lock, and then removes what is recorded here.
    const bool dropped = is_cancelled(local);
    co_await rt::blocking(app.state<rt::Runtime>(), [&] {
        if (!dropped) {
            static_cast<void>(set_state(data_dir, local, origin, owner, SignIn::needs_sign_in));
            return true;
        }
        Keychain keys;
        // The result is dropped, as the order is answered `cancelled` whether or not the removal
        // went through.
        static_cast<void>(disconnect_with(data_dir, keys, local, origin, owner));
        return true;
    });
    co_return dropped ? std::string{cancelled} : std::move(word);
}

asio::awaitable<void> connection(framework::App& app, std::string local, std::string origin, std::uint64_t owner,
                                 std::uint64_t id) {
    // The names are copied into the call, because `settle_failure` and `release` still need them
    // afterwards.
    auto connected = co_await connect_here(app, local, origin, owner);
    std::expected<std::string, std::string> result;
    if (connected)
        result = std::move(*connected);
    else if (connected.error().code == ConnectFailure::Code::cancelled)
        result = std::unexpected(std::move(connected.error().word));
    else
        result = std::unexpected(co_await settle_failure(app, local, origin, owner, std::move(connected.error().word)));
    // Not before `settle_failure`, which reads the mark, and not after the answer, or a new order
    // sent upon it could be refused with "connect_in_progress".
    release(local);
    auto answer = result ? orders::Answer::success(orders::Json{{"email", *result}})
                         : orders::Answer::refused(result.error());
    // The log gets the word for ready or the failure word, not the mail address.
    log::info(orders_log, "google: connect order {} answered {}", id,
              result ? std::string{sign_in_words.to_word(SignIn::ready)} : result.error());
    co_await orders::answer_later(app, id, orders::OrderKind::google_connect, std::move(answer));
    machine::kick_now(app);
}

}  // namespace

std::optional<orders::Answer> begin_connect(framework::App& app, std::uint64_t id, const std::string& local,
                                            const auth::AuthContext& context) {
    if (orders::is_headless(app)) return orders::Answer::refused("not_supported_headless");
    if (!context.user_id) return orders::Answer::refused("auth_changed");
    {
        auto& set = in_flight();
        std::lock_guard lock{set.mutex};
        if (!set.names) set.names.emplace();
        const Connecting connecting{.origin = context.api_base, .owner = *context.user_id};
        // `try_emplace` leaves an existing entry untouched, so of two orders for one name the
        // second is refused and the first keeps its owner and its mark.
        if (!set.names->try_emplace(local, connecting).second) return orders::Answer::refused("connect_in_progress");
    }
    // Another person's account is refused before anything of it is touched;
    // the name is held meanwhile, so no connection can change the record.
    if (held_elsewhere(app.state<Host>().data_dir, local, context.api_base, *context.user_id)) {
        // No task will run to free the name on this path. `release` locks the set's mutex itself,
        // and the block above has given it up by now.
        release(local);
        return orders::Answer::refused(not_owner);
    }
    // From here the task frees the name and answers the order; the none returned below tells the
    // caller that the answer comes later.
    agents::task_group(app.state<rt::Runtime>())
        .spawn("google connect", connection(app, local, context.api_base, *context.user_id, id));
    return std::nullopt;
}

void install_orders(framework::App& app) {
    auto& owner = orders::order_owners(app).google;
    owner.present = true;
    owner.held_elsewhere = [](framework::App& app, const std::string& local, const std::string& origin,
                              std::uint64_t owner) { return held_elsewhere(app.state<Host>().data_dir, local, origin, owner); };
    owner.owned_here = [](framework::App& app, const std::string& local, const std::string& origin,
                          std::uint64_t owner) { return owned_here(app.state<Host>().data_dir, local, origin, owner); };
    owner.begin_connect = begin_connect;
    owner.disconnect = disconnect;
}

}  // namespace corvane::agents::google
