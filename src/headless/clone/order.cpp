#include "headless/clone/order.h"

#include <nlohmann/json.hpp>

#include "agents/disk/repos/repos_state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/orders/worker.h"
#include "framework/app.h"
#include "headless/clone/flight/flight.h"
#include "headless/clone/join.h"
#include "headless/clone/names.h"
#include "headless/clone/registry.h"
#include "headless/clone/runner.h"
#include "flags/flags.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/semaphore.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "text/utf8.h"

namespace corvane::headless::clone {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agents::orders::Answer;

namespace {

constexpr std::string_view log_target = "corvane::headless::clone";

Answer copied(const fs::path& folder, const Repository& repository, bool reused) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["path"] = text::lossy_utf8(folder.native(), {.nul = text::Nul::text});
    result["repository"] = key_of(repository);
    result["reused"] = reused;
    return Answer::success(std::move(result));
}

void kick(framework::App& app) {
    if (auto* machine = app.try_state<machine::MachineState>()) machine->kick_now();
}

asio::awaitable<void> copy_task(framework::App& app, auth::AuthContext context, std::optional<std::uint64_t> workspace,
                                Repository repository, std::uint64_t order) {
    auto& runtime = app.state<rt::Runtime>();
    CopyOutcome outcome = std::unexpected(std::string_view{"copy_failed"});
    try {
        auto permit = co_await permits().acquire();
        outcome = co_await run(app, order, repository, context);
    } catch (const std::exception&) {
        // A closed semaphore (or a runner that threw) is a failed copy.
        outcome = std::unexpected(std::string_view{"copy_failed"});
    }
    in_flight().with([&](FlightMap& map) { std::erase_if(map, [&](const auto& item) { return item.second.order == order; }); });

    Answer answer;
    if (outcome) {
        const auto folder = outcome->folder;
        // By reference only: GCC 12 frees a copied capture of a lambda
        // in a co_await expression twice.
        co_await rt::blocking(runtime, [&] {
            record(app, context, repository, folder);
            if (workspace) join(app, context, *workspace, folder);
        });
        answer = copied(folder, repository, outcome->reused);
    } else {
        answer = Answer::refused(outcome.error());
    }
    log::info(log_target, "headless copy: order {} answered {}", order,
              answer.ok ? std::string{"done"} : answer.error.value_or("copy_failed"));
    co_await agents::orders::answer_later(app, order, agents::orders::OrderKind::repo_clone, std::move(answer));
    kick(app);
}

}  // namespace

rt::Semaphore& permits() {
    // Never destroyed: waiting copy tasks may outlive the statics.
    static rt::Semaphore* const slots = new rt::Semaphore{copy_slots};
    return *slots;
}

Begun begin(framework::App& app, std::uint64_t order, std::string_view repository_text,
            std::optional<std::uint64_t> workspace, bool by_present, auth::AuthContext context) {
    auto repository = parse_repository(repository_text);
    if (!repository) return Answer::refused(repository.error());
    if (!context.user_id) return Answer::refused("auth_changed");
    auto guarded = protected_dirs(app);
    if (!guarded) return Answer::refused(guarded.error());
    auto& folders = app.state<agents::repos::ReposState>();
    const auto home = folders.home();

    const auto reused = folders.repos.with([&](const agents::repos::Repos& record) {
        return recorded_for(record, workspace, by_present,
                            [&](const fs::path& folder) { return holds(folder, home, *guarded, *repository); });
    });
    if (reused) {
        if (workspace) join(app, context, *workspace, *reused);
        log::info(log_target, "headless copy: order {} reuses a recorded folder", order);
        return copied(*reused, *repository, true);
    }

    const auto key = key_of(*repository);
    const bool inserted = in_flight().with([&](FlightMap& map) {
        if (map.contains(key)) return false;
        map.emplace(key, InFlight{.api_base = context.api_base,
                                  .user_id = *context.user_id,
                                  .auth_generation = context.generation,
                                  .dest = dest(home, *repository),
                                  .order = order});
        return true;
    });
    if (!inserted) return Answer::refused("copy_in_progress");
    rt::tasks_of<headless::Flags>(app.state<rt::Runtime>())
        .spawn("repository copy", copy_task(app, std::move(context), workspace, std::move(*repository), order));
    return Later{};
}

}  // namespace corvane::headless::clone
