#include "agents/connection/engine_step/service.h"

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/broker/grants.h"
#include "agents/broker/registry/registry.h"
#include "agents/connection/engine_step/prepare.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/spawn.h"
#include "text/overloaded.h"

namespace corvane::agents::engine_step {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;
constexpr std::string_view log_target = "agents::engine_step";

std::uint64_t seconds_since(rt::Clock& clock, std::chrono::steady_clock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - started).count());
}

// Sends the pieces in order, each with the next number; false at the first
// the platform did not take.
boost::asio::awaitable<bool> send_pieces(Door& door, Pace& pace, std::vector<std::string> pieces) {
    for (auto& piece : pieces) {
        ++pace.seq;
        if (!co_await door.part(part(pace.seq, piece))) co_return false;
    }
    co_return true;
}

// Takes what fits of a text message; what does not is still delivered, and
// the engine stops there. After the cut, text is dropped.
void take_text(Pace& pace, StopSource& stop, std::string incoming) {
    if (pace.truncated) return;
    const auto fitted = front(incoming, pace.room);
    pace.room -= fitted.size();
    pace.text += fitted;
    if (!incoming.empty()) {
        pace.truncated = true;
        stop.stop();
    }
}

boost::asio::awaitable<void> run_then_signal(Launch launch, std::filesystem::path steps_folder, Order order,
                                             MsgSender sender, rt::OneshotReceiver<std::monostate> stop,
                                             std::shared_ptr<StepHost> host, RunOptions options,
                                             rt::OneshotSender<std::monostate> done) {
    co_await run_with(std::move(launch), std::move(steps_folder), std::move(order), std::move(sender),
                      std::move(stop), std::move(host), options);
    static_cast<void>(done.send(std::monostate{}));
}

}  // namespace

std::chrono::steady_clock::time_point Pace::due() const {
    if (text.empty()) return last + keep_alive;
    if (text.size() < flush_at) return last + text_wait;
    return last;
}

std::vector<std::string> Pace::rest() {
    std::vector<std::string> pieces;
    while (!text.empty()) pieces.push_back(front(text, piece_max));
    return pieces;
}

std::expected<Json, std::string> AppSteps::open(const std::string& key, const std::vector<Tool>& tools,
                                                MsgSender sender) {
    app_.state<StepTools>().open(key, tools, std::move(sender));
    return broker::mint_step(app_, key);
}

void AppSteps::close(const std::string& key) {
    app_.state<broker::BrokerState>().drop_step(key);
    app_.state<StepTools>().close(key);
}

boost::asio::awaitable<void> refuse(Door& door, std::string_view engine, std::string_view reason,
                                    std::chrono::steady_clock::time_point started, rt::Clock& clock) {
    static_cast<void>(co_await door.part(fail_part(1, reason, std::nullopt)));
    log::warn(log_target, "engine step: {} ended without an answer ({}) after {}s", engine, reason,
              seconds_since(clock, started));
}

boost::asio::awaitable<Outcome> drive(Door& door, MsgReceiver& messages, StopSource& stop,
                                      std::chrono::steady_clock::time_point deadline, std::uint64_t answer_max,
                                      rt::Clock& clock) {
    Pace pace{.last = clock.monotonic_now(), .room = answer_max};
    std::optional<Outcome> ended;
    while (!ended) {
        const auto due = pace.due();
        const auto now = clock.monotonic_now();
        bool timer = now >= due;
        if (!timer) {
            const auto raced = co_await (clock.sleep(due - now) || messages.ready());
            timer = raced.index() == 0;
        }
        if (timer) {
            // A message may have grown the buffer meanwhile; the due instant follows it.
            if (clock.monotonic_now() < pace.due()) continue;
            pace.last = clock.monotonic_now();
            ++pace.seq;
            const auto piece = front(pace.text, piece_max);
            if (!co_await door.part(part(pace.seq, piece))) {
                stop.stop();
                co_return Outcome{Outcome::Cancelled{}};
            }
            continue;
        }
        auto message = messages.try_receive();
        if (!message) {
            ended = Outcome::failed("failed");
            break;
        }
        // Text is taken at once and the end stops the loop; only a call waits.
        auto* call = std::visit(text::overloaded{
                                    [&](Msg::Part& piece) -> Msg::CallMsg* {
                                        take_text(pace, stop, std::move(piece.text));
                                        return nullptr;
                                    },
                                    [](Msg::CallMsg& asked) -> Msg::CallMsg* { return &asked; },
                                    [&](Msg::End& end) -> Msg::CallMsg* {
                                        ended = std::move(end.outcome);
                                        return nullptr;
                                    },
                                },
                                message->value);
        if (call == nullptr || pace.truncated) continue;
        if (!co_await send_pieces(door, pace, pace.rest())) {
            stop.stop();
            co_return Outcome{Outcome::Cancelled{}};
        }
        auto answered = co_await door.call(call->call, deadline);
        if (std::holds_alternative<CallAnswer::Failed>(answered.value)) {
            stop.stop();
            co_return Outcome{Outcome::Cancelled{}};
        }
        pace.last = clock.monotonic_now();
        if (call->answer) static_cast<void>(call->answer->send(std::move(answered)));
    }
    if (!co_await send_pieces(door, pace, pace.rest())) {
        stop.stop();
        co_return Outcome{Outcome::Cancelled{}};
    }
    const auto last = pace.seq + 1;
    if (pace.truncated) {
        static_cast<void>(co_await door.part(end_part(last, "max_tokens", std::nullopt, std::nullopt)));
        co_return Outcome{Outcome::Done{.stop = "max_tokens"}};
    }
    // A cancelled step sends no last part.
    auto closing = std::visit(text::overloaded{
                                  [&](const Outcome::Done& done) -> std::optional<Json> {
                                      return end_part(last, done.stop, done.usage, done.model);
                                  },
                                  [&](const Outcome::Failed& failed) -> std::optional<Json> {
                                      return fail_part(last, failed.reason, failed.until);
                                  },
                                  [](const Outcome::Cancelled&) -> std::optional<Json> { return std::nullopt; },
                              },
                              ended->value);
    if (closing) static_cast<void>(co_await door.part(std::move(*closing)));
    co_return std::move(*ended);
}

boost::asio::awaitable<Outcome> answer(Launch launch, Door& door, std::filesystem::path steps_folder, Order order,
                                       AnswerDeps deps) {
    auto [sender, receiver] = msg_channel();
    StopSource stop;
    const auto deadline = deps.clock.monotonic_now() + std::chrono::seconds{order.seconds};
    const auto answer_max = order.answer_max;
    auto [done, finished] = rt::oneshot<std::monostate>();
    agents::task_group(deps.runtime)
        .spawn("engine step run",
               run_then_signal(std::move(launch), std::move(steps_folder), std::move(order), std::move(sender),
                               stop.take_watch(), deps.host, RunOptions{.clock = &deps.clock, .budgets = deps.budgets},
                               std::move(done)));
    auto outcome = co_await drive(door, receiver, stop, deadline, answer_max, deps.clock);
    co_await finished.ready();
    co_return outcome;
}

boost::asio::awaitable<void> serve(framework::App& app, std::string step) {
    auto& signed_in = app.state<auth::AuthState>();
    rt::Clock& clock = signed_in.clock();
    const auto started = clock.monotonic_now();
    auto context = signed_in.context();
    if (!context) co_return;
    auto door = HttpDoor::for_app(app, *context, step);
    auto claimed = co_await door.post("step", Json::object());
    if (!claimed) {
        log::info(log_target, "engine step: the order was gone before it was claimed");
        co_return;
    }
    auto order = read_order(*claimed, step);
    if (!order) {
        co_await refuse(door, "an engine", order.error(), started, clock);
        co_return;
    }
    auto slot = Slot::take(order->engine, order->profile);
    if (!slot) {
        co_await refuse(door, order->engine, "busy", started, clock);
        co_return;
    }
    auto launch = co_await prepare(app, *order);
    if (!launch) {
        co_await refuse(door, order->engine, launch.error(), started, clock);
        co_return;
    }
    const auto engine = order->engine;
    const auto profile = order->profile;
    // A local, not a temporary in the awaited call: GCC 12 destroys such a
    // temporary twice.
    AnswerDeps deps{.runtime = app.state<rt::Runtime>(), .clock = clock, .host = std::make_shared<AppSteps>(app)};
    auto steps = app.state<profiles::ProfilesState>().data_dir() / steps_folder_name;
    auto outcome = co_await answer(std::move(*launch), door, std::move(steps), std::move(*order), std::move(deps));
    if (const auto* failed = std::get_if<Outcome::Failed>(&outcome.value); failed && failed->reason == "signed_out") {
        if (const auto id = engines::parse_engine(engine)) claude_token::on_auth_required(app, *id, profile);
    }
    log_outcome(engine, outcome, seconds_since(clock, started));
}

void begin(framework::App& app, std::string step) {
    agents::task_group(app.state<rt::Runtime>()).spawn("engine step", serve(app, std::move(step)));
}

}  // namespace corvane::agents::engine_step
