/*
 * Carries out the orders of a heartbeat in a background task and posts their answers to the
 * platform. `on_beat` spawns `work`, which takes the single worker permit, loads the ledger and
 * takes the orders one after another. Each is saved as applying before it runs, its answer is
 * saved before it is posted, and it is marked done once the post is accepted. An order that gives
 * no answer at once stays among the running ids until `answer_later` brings one. The permit guards
 * the ledger, and a mutex guards the running ids.
 */
#include "agents/orders/worker.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "agents/orders/owners.h"
#include "agents/runtime/state/task_group.h"
#include "auth/refresh.h"
#include "flags/flags.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "log/log.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "notify/notify.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::orders {

namespace {

namespace asio = boost::asio;

constexpr std::string_view worker_log = "orders";

// Prefers the clock from the facts and falls back to the system's. A time before 1970 gives 0, as
// the result is unsigned.
std::uint64_t now_secs(framework::App& app) {
    const auto& facts = orders_state(app).facts;
    const auto now = facts && facts->clock != nullptr ? facts->clock->wall_now() : std::chrono::system_clock::now();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// One pass's hold on the ledger: loaded once, saved after each change that
// must last, and never written when the file could not be read.
struct Book {
    std::filesystem::path path;
    durable::FileOps* ops = nullptr;
    Ledger ledger{};
    // The ledger is then empty, so `step` finds every order fresh; callers must test this flag
    // before they run or save anything.
    bool unreadable = false;
};

// The lambda holds `book` by reference, so the caller must keep it alive until the await ends.
asio::awaitable<std::expected<void, durable::IoError>> save(framework::App& app, const Book& book) {
    co_return co_await rt::blocking(app.state<rt::Runtime>(), [&book] { return book.ledger.save(book.path, *book.ops); });
}

// None means the facts are not set yet, and the pass ends. An unreadable file still gives a book,
// so that its orders can be refused.
asio::awaitable<std::optional<Book>> open_book(framework::App& app) {
    const auto& state = orders_state(app);
    if (!state.facts) co_return std::nullopt;
    Book book{.path = ledger_path(state.facts->data_dir), .ops = state.ledger_ops};
    auto loaded = co_await rt::blocking(app.state<rt::Runtime>(),
                                        [&book] { return Ledger::load(book.path, *book.ops); });
    if (loaded) {
        book.ledger = std::move(*loaded);
    } else {
        book.unreadable = true;
        log::warn(worker_log, "orders: the order ledger could not be read ({}); no order runs until it can",
                  durable::to_message(loaded.error().error));
    }
    co_return book;
}

// None means the answer will come through `answer_later`.
asio::awaitable<std::optional<Answer>> run_order(framework::App& app, Order order, auth::AuthContext context) {
    const auto& run = orders_state(app).run;
    if (!run) co_return Answer::failed(not_in_this_build);
    co_return co_await run(app, std::move(order), std::move(context));
}

// Posts a stored or fresh answer and, once accepted, marks the order done.
asio::awaitable<bool> answer_and_finish(framework::App& app, Book& book, const Order& order, Answer answer) {
    const bool accepted = co_await post(app, answer, order.id);
    // The entry keeps its saved answer, and the next delivery of the order posts it again.
    if (!accepted) co_return false;
    if (!book.unreadable) {
        book.ledger.finish(order.id, now_secs(app), order.kind, answer);
        if (auto saved = co_await save(app, book); !saved)
            log::warn(worker_log, "orders: could not mark an order done: {}", durable::to_message(saved.error()));
    }
    log::info(worker_log, "orders: {} order {} {}", word_of(order.kind), order.id, answer.ok ? "done" : "refused");
    co_return true;
}

// Leaves no entry behind, so the order counts as fresh if it is delivered again.
asio::awaitable<void> refuse_unwritable(framework::App& app, const Order& order) {
    const bool accepted = co_await post(app, Answer::refused("ledger_unwritable"), order.id);
    if (accepted) log::info(worker_log, "orders: {} order {} refused", word_of(order.kind), order.id);
}

// One order of the batch, to its end; whether an answer was accepted.
asio::awaitable<bool> apply_one(framework::App& app, Book& book, const Order& order, const std::string& version,
                                const auth::AuthContext& context) {
    const auto step = book.ledger.step(order, running(app), version);
    if (step.kind == Step::Kind::running) co_return false;
    if (step.kind == Step::Kind::answer) co_return co_await answer_and_finish(app, book, order, step.answer);
    if (book.unreadable) {
        co_await refuse_unwritable(app, order);
        co_return false;
    }
    // The entry must be on disk before the order runs: after a crash midway the next delivery is
    // answered "interrupted" and does not run twice.
    book.ledger.begin(order, now_secs(app), version);
    if (auto saved = co_await save(app, book); !saved) {
        log::warn(worker_log, "orders: could not mark an order applying: {}", durable::to_message(saved.error()));
        // Without this, a later save in the same pass would write down an order that never ran.
        book.ledger.orders.erase(order.id);
        // With only the folder's flush failed the file says applying, and
        // the next delivery of an order that never ran would be answered
        // "interrupted".
        static_cast<void>(co_await save(app, book));
        co_await refuse_unwritable(app, order);
        co_return false;
    }
    set_running(app, order.id, true);
    auto outcome = co_await run_order(app, order, context);
    // The id stays among the running ones, so new deliveries are passed over until `answer_later`
    // clears it. The desk is told now, as that path does not tell it.
    if (!outcome) {
        tell_the_desk(app, order);
        log::info(worker_log, "orders: {} order {} is answered later", word_of(order.kind), order.id);
        co_return false;
    }
    if (outcome->ok) tell_the_desk(app, order);
    set_running(app, order.id, false);
    // Saved before posting, so a lost connection or a restart costs another post and not another
    // run.
    book.ledger.answer(order.id, *outcome);
    if (auto saved = co_await save(app, book); !saved)
        log::warn(worker_log, "orders: could not save an order's answer: {}", durable::to_message(saved.error()));
    co_return co_await answer_and_finish(app, book, order, std::move(*outcome));
}

}  // namespace

std::filesystem::path ledger_path(const std::filesystem::path& data_dir) { return data_dir / "headless" / "orders.json"; }

OrdersState& orders_state(framework::App& app) {
    if (auto* found = app.try_state<OrdersState>()) return *found;
    app.manage<OrdersState>();
    return app.state<OrdersState>();
}

void on_beat(framework::App& app, std::vector<Order> orders, const auth::AuthContext& context) {
    if (orders.empty()) return;
    // Creates the state before the spawned task can ask for it.
    static_cast<void>(orders_state(app));
    agents::task_group(app.state<rt::Runtime>()).spawn("orders.work", work(app, std::move(orders), context));
}

asio::awaitable<void> work(framework::App& app, std::vector<Order> orders, auth::AuthContext context) {
    auto& state = orders_state(app);
    auto permit = state.worker.try_acquire();
    // This batch is dropped, not queued. The flag makes the next pass that reaches its end call
    // `kick_now`, even if it answered nothing itself.
    if (!permit) {
        state.owed.store(true);
        co_return;
    }
    auto book = co_await open_book(app);
    if (!book) co_return;
    const std::string version = app.state<machine::MachineState>().app_version();
    // Changes memory only; the file follows with the pass's next save. An order whose entry is
    // dropped here counts as fresh again.
    book->ledger.prune(now_secs(app));
    std::size_t answered = 0;
    for (const auto& order : orders) {
        const bool accepted = co_await apply_one(app, *book, order, version, context);
        if (accepted) ++answered;
    }
    // The permit goes back before the flag is read. The other way round, a batch turned away in
    // between would set the flag after this pass had looked.
    permit->release();
    const bool owed = state.owed.exchange(false);
    if (answered > 0 || owed) app.state<machine::MachineState>().kick_now();
}

// Gives a copy, so the caller can use it without the lock.
std::set<std::uint64_t> running(framework::App& app) {
    auto& state = orders_state(app);
    const std::lock_guard lock{state.running_mutex};
    return state.running_ids.value_or(std::set<std::uint64_t>{});
}

// The ids live in memory only. After a restart the set is empty, and an applying entry without an
// answer counts as interrupted.
void set_running(framework::App& app, std::uint64_t id, bool on) {
    auto& state = orders_state(app);
    const std::lock_guard lock{state.running_mutex};
    if (!state.running_ids) state.running_ids.emplace();
    if (on)
        state.running_ids->insert(id);
    else
        state.running_ids->erase(id);
}

bool is_headless(framework::App& app) {
    if (const auto& facts = orders_state(app).facts) return facts->headless;
    return headless::flags().headless;
}

void tell_the_desk(framework::App& app, const Order& order) {
    // An order that names neither a workspace nor a person is neither logged here nor shown. In
    // the log line below 0 stands for an absent one, as `parse` lets no 0 through.
    if (!order.workspace && !order.by) return;
    log::info(worker_log, "orders: {} order {} for workspace {} by user {}", word_of(order.kind), order.id,
              order.workspace.value_or(0), order.by ? order.by->id : 0);
    if (is_headless(app) || facts_of(order.kind).banner == Banner::none) return;
    if (app.try_state<notify::NotifyState>() == nullptr) return;
    const auto [title, body] = headless::managed::notice(
        order.by ? std::optional<std::string_view>{order.by->name} : std::nullopt, order.kind);
    static_cast<void>(notify::host_banner(app, title, body));
}

asio::awaitable<bool> post(framework::App& app, Answer answer, std::uint64_t id) {
    auto& auth = app.state<auth::AuthState>();
    auto& machine = app.state<machine::MachineState>();
    Json body = Json::object();
    body["uid"] = machine.machine_uid();
    body["id"] = id;
    body["ok"] = answer.ok;
    if (answer.result) body["result"] = std::move(*answer.result);
    if (answer.error) body["error"] = std::move(*answer.error);
    // Written out once, since the answer's parts were moved into the body and a second attempt
    // needs the same bytes.
    const std::string bytes = body.dump();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Read anew on each attempt, so the second one uses the refreshed token.
        const auto token = auth.current_token();
        const auto* client = machine.client();
        if (!token || client == nullptr) co_return false;
        net::HttpRequest request{
            .method = net::Method::post,
            .url = auth.api_base() + std::string{result_path},
            .headers = {{.name = "Authorization", .value = "Bearer " + *token, .sensitive = net::Sensitive::yes},
                        {.name = "Content-Type", .value = "application/json"}},
            .body = bytes,
        };
        auto response = co_await client->send(std::move(request));
        if (!response) co_return false;
        static_cast<void>(machine.note_status(response->status, response->headers));
        const int status = response->status;
        // Only a first 401 leads to a second attempt; a second 401 falls through and counts as not
        // accepted.
        if (status == 401 && attempt == 0) {
            auto refreshed = co_await auth::refresh(auth);
            if (!refreshed) co_return false;
            continue;
        }
        // 404 counts as accepted, so the order is marked done and not posted again. A 500 gives
        // false and the saved answer waits for the next delivery.
        co_return (status >= 200 && status <= 299) || status == 404;
    }
    co_return false;
}

asio::awaitable<void> answer_later(framework::App& app, std::uint64_t id, OrderKind kind, Answer answer) {
    auto& state = orders_state(app);
    // Waits for the permit where `work` gives up, because this answer is not in the ledger yet and
    // would be lost.
    auto permit = co_await state.worker.acquire();
    auto book = co_await open_book(app);
    if (!book) {
        set_running(app, id, false);
        co_return;
    }
    if (!book->unreadable) {
        // `answer` ignores an id without an entry, so one that is gone, for instance pruned, is
        // made again first.
        if (!book->ledger.orders.contains(id)) book->ledger.begin(Order{.id = id, .kind = kind}, now_secs(app), "");
        book->ledger.answer(id, answer);
        if (auto saved = co_await save(app, *book); !saved)
            log::warn(worker_log, "orders: could not save an order's answer: {}", durable::to_message(saved.error()));
    }
    set_running(app, id, false);
    // Id and kind are all that `answer_and_finish` reads of an order.
    const Order order{.id = id, .kind = kind};
    static_cast<void>(co_await answer_and_finish(app, *book, order, std::move(answer)));
}

}  // namespace corvane::agents::orders
