/*
 * Runs one worktree reclaim pass and asks the platform which tasks are finished. run reads the
 * recorded worktrees, collects their task numbers and blocks on the standing query. The answer
 * goes into the Context that plan_until decides with, and each planned action is then applied or,
 * when the pass may not change anything, only added up for the log. A missing answer does not stop
 * the pass: the task-finished rule just does not fire, and worktrees are judged by age alone.
 */
#include "agents/disk/reclaim/pass.h"

#include <algorithm>
#include <charconv>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/refresh.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"

namespace corvane::agents::reclaim {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::reclaim";
// Caps one query. Tasks beyond it are missing from the answer, so their worktrees fall back to the
// week-old rule.
constexpr std::size_t most_tasks = 500;
constexpr std::uint64_t mb = 1'000'000;

// Reads a reply key as a task number: "12" and "+12" give 12, while "", "-1" and "12a" give
// nothing. The plus is stripped by hand because from_chars does not accept one.
std::optional<std::uint64_t> task_number(std::string_view name) {
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    // Catches overflow: 18446744073709551616 is all digits but does not fit 64 bits, so it is
    // refused, not wrapped.
    if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return value;
}

}  // namespace

// Accepts the items either at the top level or under "data". For
// {"data":{"items":{"12":true,"13":false,"14":null}}} the map holds 12 finished, 13 not finished
// and 14 unknown. A reply of another shape gives an empty map, which finishes no task.
StandingMap parse_standing(const Json& reply) {
    const Json& body = reply.is_object() && reply.contains("data") ? reply["data"] : reply;
    StandingMap map;
    if (!body.is_object() || !body.contains("items") || !body["items"].is_object()) return map;
    for (const auto& [name, value] : body["items"].items()) {
        const auto number = task_number(name);
        if (!number) continue;
        map[*number] = value.is_boolean() ? (value.get<bool>() ? Standing::finished : Standing::not_finished)
                                          : Standing::unknown;
    }
    return map;
}

asio::awaitable<std::optional<StandingMap>> standing(framework::App& app, std::vector<std::uint64_t> tasks) {
    // With nothing to ask, an empty map is a real answer, unlike nullopt, and no request is sent.
    if (tasks.empty()) co_return StandingMap{};
    auto& auth = app.state<auth::AuthState>();
    const auto& machine = app.state<machine::MachineState>();
    const auto* client = machine.client();
    if (client == nullptr) co_return std::nullopt;
    // The second attempt exists only for a 401 on the first. Other failures end the query at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Read inside the loop so that the second attempt carries the refreshed token.
        const auto context = auth.context();
        if (!context) co_return std::nullopt;
        Json body = Json::object();
        body["machine_uid"] = machine.machine_uid();
        body["items"] = tasks;
        net::HttpRequest request{
            .method = net::Method::post,
            .url = fmt::format("{}/api/corvane/desktop/worktrees/standing", context->api_base),
            .headers = {{.name = "Authorization", .value = "Bearer " + context->token, .sensitive = net::Sensitive::yes},
                        {.name = "Content-Type", .value = "application/json"}},
        };
        request.body = body.dump();
        auto response = co_await client->send(std::move(request));
        if (!response) co_return std::nullopt;
        // The process-wide back-off hears of a 429; this one question does
        // not wait it out.
        machine::note_status(app, static_cast<int>(response->status), response->headers);
        // A second 401 does not come in here; it falls through to the log line and ends as no
        // answer.
        if (response->status == 401 && attempt == 0) {
            if (!co_await auth::refresh(auth)) co_return std::nullopt;
            continue;
        }
        if (response->status >= 200 && response->status <= 299) {
            auto parsed = json::parse(response->body);
            if (!parsed) co_return std::nullopt;
            co_return parse_standing(*parsed);
        }
        log::info(log_target,
                  "agents: worktree cleanup could not ask which tasks are finished (HTTP {}); no worktree goes as "
                  "finished this pass",
                  response->status);
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

namespace {

// The pass is plain blocking code: it waits for the query on a future while
// the runtime's own workers serve the request.
std::optional<StandingMap> standing_blocking(framework::App& app, std::vector<std::uint64_t> tasks) {
    if (tasks.empty()) return StandingMap{};
    std::promise<std::optional<StandingMap>> promise;
    auto answer = promise.get_future();
    // The handler captures the promise by reference, which works because this function waits in
    // get() for the result. An exception from the coroutine is turned into no answer and is not
    // rethrown here.
    asio::co_spawn(app.state<rt::Runtime>().executor(), standing(app, std::move(tasks)),
                   [&promise](std::exception_ptr error, std::optional<StandingMap> result) {
                       promise.set_value(error ? std::nullopt : std::move(result));
                   });
    return answer.get();
}

}  // namespace

housekeeping::Tally run(framework::App& app, const std::vector<std::filesystem::path>& recorded,
                        const std::vector<std::filesystem::path>& active, std::uint64_t now, bool dry_run,
                        bool release_app, sweep::PassListings& listings) {
    // Without a list of open files no worktree can be shown to be unused, so the pass ends before
    // it reads or plans anything.
    const auto& open = listings.open_files();
    if (!open) {
        if (!listings.open_files_missing())
            log::warn(log_target,
                      "agents: worktree cleanup could not read open files; no worktree is removed or stripped this pass");
        return {};
    }
    auto worktrees = read_all(recorded);
    std::vector<std::uint64_t> tasks;
    for (const auto& worktree : worktrees) {
        if (const auto task = worktree.task()) tasks.push_back(*task);
    }
    // unique drops only neighbouring duplicates, so the sort must come first: {7, 3, 7} becomes
    // {3, 7}. It also means the cap below keeps the lowest numbers.
    std::sort(tasks.begin(), tasks.end());
    tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
    if (tasks.size() > most_tasks) tasks.resize(most_tasks);

    // The recorded folders are made canonical because the plan compares paths component by
    // component. The platform is asked while this object is being built, so the thread blocks
    // here.
    Context context{.open = *open,
                    .active = active,
                    .recorded = canonical_all(recorded),
                    .now = now,
                    .standing = standing_blocking(app, std::move(tasks)),
                    .on_request = false};
    const auto plan = plan_until(std::move(worktrees), context, std::nullopt);
    // In these logs task 0 means that the worktree has no task number.
    for (const auto& worktree : plan.unsaved) {
        log::info(log_target, "agents: worktree cleanup kept a worktree with unsaved changes (task {})",
                  worktree.task().value_or(0));
    }
    // Planning is already done, so the log shows what would have happened. The returned Tally is
    // empty, and a dry run adds nothing to the caller's counts.
    if (dry_run || !enabled(release_app)) {
        std::uint64_t removals = 0;
        std::uint64_t bytes = 0;
        for (const auto& action : plan.actions) {
            if (action.verdict.remove) ++removals;
            // A removal carries its size in action.bytes and a strip carries it in its items, so
            // adding all three covers both kinds.
            bytes += action.bytes;
            for (const auto& item : action.strip) bytes += item.bytes;
            for (const auto& item : action.logs) bytes += item.bytes;
        }
        const std::string_view mode = dry_run ? "dry run"
                                      : release_app ? "off by REDEZIDID_RECLAIM_WORKTREES=0"
                                                    : "off on this build";
        // Each action either removes or strips, so with 5 actions and 2 removals the log says 3
        // strips. Sizes round down: 2,900,000 bytes show as 2 MB.
        log::info(log_target, "agents: worktree cleanup ({}): would remove {} worktrees and strip {}, {} MB", mode,
                  removals, plan.actions.size() - removals, bytes / mb);
        return {};
    }
    housekeeping::Tally tally;
    for (const auto& action : plan.actions) apply(action, tally);
    // Added to what apply already counted as kept, which are worktrees that gained work after the
    // plan was made.
    tally.kept += plan.unsaved.size();
    return tally;
}

}  // namespace corvane::agents::reclaim
