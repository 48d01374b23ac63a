#include "agents/connection/engine_step/step_run.h"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/converse.h"
#include "rt/clock.h"
#include "rt/timeout.h"

namespace corvane::agents::engine_step {

namespace fs = std::filesystem;
using boost::asio::experimental::awaitable_operators::operator||;

struct StopSource::State {
    std::mutex mutex;
    std::optional<rt::OneshotSender<std::monostate>> sender;  // guarded by mutex
    std::optional<rt::OneshotReceiver<std::monostate>> watch;  // guarded by mutex
};

StopSource::StopSource() : state_{std::make_shared<State>()} {
    auto [sender, receiver] = rt::oneshot<std::monostate>();
    state_->sender.emplace(std::move(sender));
    state_->watch.emplace(std::move(receiver));
}

void StopSource::stop() {
    std::optional<rt::OneshotSender<std::monostate>> sender;
    {
        std::lock_guard lock{state_->mutex};
        if (state_->sender) {
            sender.emplace(std::move(*state_->sender));
            state_->sender.reset();
        }
    }
    if (sender) static_cast<void>(sender->send(std::monostate{}));
}

rt::OneshotReceiver<std::monostate> StopSource::take_watch() {
    std::lock_guard lock{state_->mutex};
    auto watch = std::move(*state_->watch);
    state_->watch.reset();
    return watch;
}

std::vector<fs::path> worked_in(const fs::path& scratch, const std::optional<std::string>& reported) {
    std::vector<fs::path> folders{scratch};
    if (!reported) return folders;
    // Compared by components, so a trailing or doubled separator is the same folder.
    const auto components = [](const fs::path& path) {
        std::vector<std::string> parts;
        for (const auto& part : path)
            if (!part.empty() && part != "/") parts.push_back(part.string());
        return parts;
    };
    const fs::path other{*reported};
    if (components(other) != components(scratch)) folders.push_back(other);
    return folders;
}

namespace {

boost::asio::awaitable<Outcome> converse_until(rt::Clock& clock, std::chrono::steady_clock::time_point deadline,
                                               Json servers, const acp::Connection& connection, const Order& order,
                                               fs::path cwd, acp::EventReceiver& events, const acp::EventSender& kept,
                                               Turn& turn) {
    const auto left = deadline - clock.monotonic_now();
    auto outcome = co_await rt::timeout(clock, left,
                                        converse(std::move(servers), connection, order, std::move(cwd), events, kept,
                                                 turn));
    if (!outcome) co_return Outcome::failed("timeout");
    co_return std::move(*outcome);
}

// Removes the session's transcript, trying again while a project folder
// exists: Claude may write it after the adapter is gone.
boost::asio::awaitable<void> remove_transcript(rt::Clock& clock, const fs::path& claude_dir,
                                               const std::vector<fs::path>& folders, const std::string& session_id) {
    for (const auto wait : transcript_waits) {
        co_await clock.sleep(wait);
        bool project_exists = false;
        for (const auto& folder : folders) {
            const auto transcript = transcript_path(claude_dir, folder, session_id);
            if (!transcript) continue;
            std::error_code error;
            if (fs::remove(*transcript, error)) {
                remove_empty_folders(*transcript);
                co_return;
            }
            project_exists = project_exists || fs::exists(transcript->parent_path(), error);
        }
        if (!project_exists) co_return;
    }
}

}  // namespace

boost::asio::awaitable<void> run_with(Launch launch, fs::path steps_folder, Order order, MsgSender sender,
                                      rt::OneshotReceiver<std::monostate> stop, std::shared_ptr<StepHost> host,
                                      RunOptions options) {
    rt::Clock& clock = *options.clock;
    const auto end_with = [&](Outcome outcome) { sender.send(Msg{Msg::End{std::move(outcome)}}); };
    sweep(steps_folder, launch.claude_dir, clock.wall_now());

    std::optional<Scratch> scratch;
    if (auto made = Scratch::make(steps_folder, order.step)) {
        scratch.emplace(std::move(*made));
    } else {
        end_with(Outcome::failed("failed"));
        co_return;
    }
    Json servers = Json::array();
    const bool had_tools = !order.tools.empty();
    if (had_tools) {
        if (!host) {
            end_with(Outcome::failed("failed"));
            co_return;
        }
        auto entry = scratch->serve(host, order.tools, sender);
        if (!entry) {
            end_with(Outcome::failed("failed"));
            co_return;
        }
        servers.push_back(std::move(*entry));
    }
    std::optional<fs::path> log_folder;
    for (const auto& [name, value] : launch.env) {
        if (name == "HOME") {
            log_folder = fs::path{value} / ".cache/claude-cli-nodejs";
            break;
        }
    }
    const auto deadline = clock.monotonic_now() + std::chrono::seconds{order.seconds} + run_grace;

    auto [kept, receiver] = acp::event_channel();
    auto events = std::optional<acp::EventReceiver>{std::move(receiver)};
    auto child = acp::spawn(acp::SpawnSpec{.program = launch.program,
                                           .args = launch.args,
                                           .env = launch.env,
                                           .cwd = scratch->path()});
    if (!child) {
        end_with(Outcome::failed("failed"));
        co_return;
    }
    auto connected = co_await acp::connect_spawned(std::move(*child), kept);
    if (!connected) {
        end_with(Outcome::failed("failed"));
        co_return;
    }
    auto& connection = *connected;
    connection.set_budgets(options.budgets);
    connection.set_clock(clock);

    Turn turn{.tools = order.tools, .sender = sender};
    auto raced = co_await (stop.ready() || converse_until(clock, deadline, std::move(servers), connection, order,
                                                          scratch->path(), *events, kept, turn));
    Outcome outcome = raced.index() == 0 ? Outcome{Outcome::Cancelled{}} : std::get<1>(std::move(raced));
    const bool ended_well = std::holds_alternative<Outcome::Done>(outcome.value);
    end_with(std::move(outcome));

    if (!ended_well) static_cast<void>(connection.tree().terminate());
    co_await connection.close();
    events.reset();
    const auto folders = worked_in(scratch->path(), turn.cwd);
    scratch.reset();  // closes the tools and removes the folder

    if (!launch.claude_dir) co_return;
    if (had_tools && log_folder) remove_server_logs(*log_folder, folders);
    if (turn.session_id) co_await remove_transcript(clock, *launch.claude_dir, folders, *turn.session_id);
}

}  // namespace corvane::agents::engine_step
