#include "agents/mail/watch/workers.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "agents/google/names/names.h"
#include "agents/mail/watch/reading/events.h"
#include "agents/mail/watch/reading/brief/reads.h"
#include "agents/mail/watch/poll.h"
#include "agents/mail/watch/state/state.h"
#include "agents/runtime/fields/json_fields.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

constexpr std::string_view workers_log = "agents::watch";

// Sets the flag however the worker ends, so that the next beat counts it
// as not live and replaces it.
struct EndsWorker {
    StopFlag flag;
    ~EndsWorker() { flag->store(true); }
};

enum class Wakes : bool { ignored, end_wait };

// Waits `length` on the clock in slices, ending early on a stop or, when
// asked, a recorded wake-up. False once the wait can no longer be trusted
// (its clock went away), which ends the worker.
asio::awaitable<bool> wait_out(rt::Clock& clock, std::chrono::nanoseconds length, const std::atomic<bool>& stopped,
                               std::string_view account, Wakes wakes) {
    const auto until = clock.monotonic_now() + length;
    while (!stopped.load()) {
        if (wakes == Wakes::end_wait && woken(account)) co_return true;
        const auto left = until - clock.monotonic_now();
        if (left <= std::chrono::nanoseconds::zero()) co_return true;
        try {
            co_await clock.sleep(std::min<std::chrono::nanoseconds>(left, wait_slice));
        } catch (const boost::system::system_error&) {
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> worker(framework::App& app, auth::AuthContext context, std::string account, StopFlag stop) {
    const EndsWorker ends{stop};
    auto& ops = ops_of(app);
    auto& clock = clock_of(app);
    const auto data_dir = data_dir_of(app).value_or(std::filesystem::path{});
    auto watching = co_await rt::blocking(app.state<rt::Runtime>(),
                                          [&] { return Watching::load(data_dir, account, ops); });
    watching.stop = stop;
    if (!co_await wait_out(clock, stagger_of(account), *stop, account, Wakes::ignored)) co_return;
    while (!stop->load() && same_sign_in(app, context)) {
        co_await poll(app, context, account, watching);
        if (!co_await wait_out(clock, poll_every, *stop, account, Wakes::end_wait)) co_return;
    }
}

template <typename F>
decltype(auto) with_workers(F&& operation) {
    auto& workers = WORKERS();
    std::lock_guard lock{workers.mutex};
    if (!workers.map) workers.map.emplace();
    return operation(*workers.map);
}

}  // namespace

Workers& WORKERS() {
    static Workers workers;
    return workers;
}

Wake& WAKE() {
    static Wake wake;
    return wake;
}

std::vector<std::string> parse(const Json& reply) {
    std::vector<std::string> names;
    const auto* list = fields::member(reply, "inbox_watch");
    if (list == nullptr || !list->is_array()) return names;
    for (const auto& item : *list) {
        if (names.size() == most_watched) break;
        const auto* local = fields::text_member(item, "local");
        if (local == nullptr || !google::valid_local(*local) || std::ranges::find(names, *local) != names.end())
            continue;
        names.push_back(*local);
    }
    return names;
}

Reconciled reconcile(const std::vector<Running>& running, const std::vector<std::string>& wanted,
                     std::string_view api_base, std::uint64_t user) {
    Reconciled out;
    std::vector<std::string_view> kept;
    for (const auto& row : running) {
        const bool keep = row.live && row.api_base == api_base && row.user == user &&
                          std::ranges::find(wanted, row.name) != wanted.end();
        if (keep)
            kept.push_back(row.name);
        else
            out.stop.push_back(row.name);
    }
    for (const auto& name : wanted)
        if (std::ranges::find(kept, name) == kept.end()) out.start.push_back(name);
    return out;
}

void on_beat(framework::App& app, std::vector<std::string> watch, auth::AuthContext context) {
    if (headless_of(app) || !context.user_id) watch.clear();
    const auto user = context.user_id.value_or(0);
    std::vector<std::pair<std::string, StopFlag>> started;
    const auto count = with_workers([&](auto& map) -> std::optional<std::size_t> {
        std::vector<Running> running;
        for (const auto& [name, entry] : map)
            running.push_back(Running{.name = name, .api_base = entry.api_base, .user = entry.user,
                                      .live = !entry.stop->load()});
        const auto change = reconcile(running, watch, context.api_base, user);
        for (const auto& name : change.stop) {
            const auto found = map.find(name);
            found->second.stop->store(true);
            map.erase(found);
        }
        for (const auto& name : change.start) {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            map.insert_or_assign(name, Worker{.api_base = context.api_base, .stop = flag, .user = user});
            started.emplace_back(name, std::move(flag));
        }
        if (change.stop.empty() && change.start.empty()) return std::nullopt;
        return map.size();
    });
    if (!count) return;
    log::info(workers_log, "google watch: watching {} account(s) here", *count);
    auto& runtime = app.state<rt::Runtime>();
    for (auto& [name, flag] : started)
        agents::task_group(runtime).spawn("google watch " + name, worker(app, context, name, std::move(flag)));
}

void stop(std::string_view account) {
    StopFlag flag;
    with_workers([&](auto& map) {
        const auto found = map.find(account);
        if (found == map.end()) return;
        flag = std::move(found->second.stop);
        map.erase(found);
    });
    if (flag) {
        // Under the record lock: a poll's save under way finishes first, and
        // none after it saves, so the disconnection that follows leaves no
        // record behind.
        std::lock_guard lock{record_lock().mutex};
        flag->store(true);
    }
    static_cast<void>(take_joins(account));
    static_cast<void>(triage_said(account, std::nullopt));
    brief::forget(account);
}

StopFlag watched_by(std::string_view account, std::string_view api_base, std::uint64_t user) {
    return with_workers([&](auto& map) -> StopFlag {
        const auto found = map.find(account);
        if (found == map.end() || found->second.api_base != api_base || found->second.user != user ||
            found->second.stop->load())
            return nullptr;
        return found->second.stop;
    });
}

bool watched_here(std::string_view account, std::string_view api_base, std::uint64_t user) {
    return watched_by(account, api_base, user) != nullptr;
}

bool wake(std::string_view account, std::string_view api_base, std::uint64_t user) {
    if (!watched_here(account, api_base, user)) return false;
    auto& wake = WAKE();
    std::lock_guard lock{wake.mutex};
    if (!wake.names) wake.names.emplace();
    wake.names->emplace(account);
    return true;
}

bool woken(std::string_view account) {
    auto& wake = WAKE();
    std::lock_guard lock{wake.mutex};
    if (!wake.names) return false;
    const auto found = wake.names->find(account);
    if (found == wake.names->end()) return false;
    wake.names->erase(found);
    return true;
}

bool same_sign_in(framework::App& app, const auth::AuthContext& context) {
    const auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr) return false;
    const auto now = auth->context();
    return now && now->api_base == context.api_base && now->user_id == context.user_id;
}

std::chrono::seconds stagger_of(std::string_view account) {
    const auto sum = std::accumulate(account.begin(), account.end(), 0U,
                                     [](unsigned total, char c) { return total + static_cast<unsigned char>(c); });
    return std::chrono::seconds{sum % stagger_spread};
}

}  // namespace corvane::agents::watch
