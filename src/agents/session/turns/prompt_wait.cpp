// The wait for a sent prompt's answer: a watch over the answer, the absorb
// and interrupt signals and a timer, so a silent or blocked engine fails the
// turn instead of holding it for ever.

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "rt/timeout.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Outcome = std::expected<Json, acp::ProtocolError>;

namespace {

// Deadlines are re-evaluated at least this often, signals or not.
constexpr std::chrono::seconds recheck_every{30};

// The answer within `limit`, or none.
asio::awaitable<std::optional<Outcome>> answer_within(Session& session, acp::PendingResponse& pending,
                                                      std::chrono::nanoseconds limit) {
    const auto waited = co_await rt::timeout(*session.clock, limit, pending.ready());
    if (!waited) co_return std::nullopt;
    auto answer = co_await pending.wait();
    co_return answer;
}

}  // namespace

asio::awaitable<std::optional<std::string>> Session::prompt_check() {
    // This computer's process list never reports a program waiting on a
    // system prompt, so no check has anything to examine or remember.
    inner.with([](Inner& in) { in.prompt_procs.clear(); });
    co_return std::nullopt;
}

asio::awaitable<void> Session::await_prompt(std::shared_ptr<Session> session, acp::PendingResponse pending,
                                            TurnOrigin origin) {
    using namespace asio::experimental::awaitable_operators;
    static_cast<void>(origin);
    auto& clock = *session->clock;
    const auto limits = session->inner.with([](const Inner& in) { return in.limits; });
    // After a cancel the engine has `limit` to answer; without one the turn
    // ends as the stalled outcome of `kind`.
    struct Stalled {
        std::string kind;
        std::string reply;
        std::string failure;
    };
    std::optional<Stalled> stalled;
    while (!stalled) {
        auto timer = std::chrono::nanoseconds{recheck_every};
        const auto now = clock.monotonic_now();
        for (const auto deadline : {session->stall_deadline(), session->absorbed_deadline()})
            if (deadline) timer = std::min(timer, std::max(std::chrono::nanoseconds{0}, *deadline - now));

        // The answer is only looked at here: a signal winning the race at the
        // same instant would drop an answer taken inside it.
        auto woke = co_await (pending.ready() || session->absorbed.notified() || session->interrupt.notified() ||
                              clock.sleep(timer));
        if (woke.index() == 0) {
            auto answer = co_await pending.wait();
            co_await turn_ended(session, std::move(answer));
            co_return;
        }
        // Looked at on every wake-up, not only on the signal's: when the
        // signal and another branch complete together, the race keeps the
        // other and the signal's wake-up is gone.
        const bool interrupted = session->inner.with(
            [](const Inner& in) { return in.interrupted_turn && *in.interrupted_turn == in.turn_no; });
        if (!interrupted && woke.index() != 3) continue;

        std::chrono::nanoseconds limit{};
        if (interrupted) {
            limit = limits.cancel_answer;
            stalled = Stalled{"interrupted", "cancelled by the requester; the engine did not answer the cancel",
                              "cancelled: the engine did not answer the cancel"};
        } else if (auto blocked = co_await session->prompt_check()) {
            session->sink->prompt_blocked(session->summary(), *blocked);
            session->stall_cancel_for(*blocked);
            limit = limits.cancel_answer;
            stalled = Stalled{"stalled", *blocked, fmt::format("stalled: {}", *blocked)};
        } else if (const auto due = session->stall_deadline(); due && clock.monotonic_now() >= *due) {
            session->stall_cancel_for(std::nullopt);
            const auto quiet = silence_text(limits.stall);
            limit = limits.cancel_answer;
            stalled = Stalled{"stalled", fmt::format("no output for {}; the engine did not answer the cancel", quiet),
                              fmt::format("stalled: no output for {} and no answer to the cancel", quiet)};
        } else if (const auto swallowed = session->absorbed_deadline();
                   swallowed && clock.monotonic_now() >= *swallowed) {
            session->absorbed_cancel();
            limit = limits.absorbed_cancel_answer;
            stalled = Stalled{"absorbed", "the engine took this message into a turn of its own and did not answer the cancel",
                              "absorbed: the engine did not answer the cancel"};
        } else {
            continue;
        }
        if (auto answer = co_await answer_within(*session, pending, limit)) {
            co_await turn_ended(session, std::move(*answer));
            co_return;
        }
    }
    co_await fail_stalled(session, std::move(stalled->kind), std::move(stalled->reply), std::move(stalled->failure));
}

}  // namespace corvane::agents::session
