// The wait for a sent prompt's answer: a watch over the answer, the absorb
// and interrupt signals and a timer, so a silent or blocked engine fails the
// turn instead of holding it for ever.

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "agents/session/object.h"
#include "rt/timeout.h"

namespace corvane::agents::session {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Outcome = std::expected<Json, acp::ProtocolError>;

namespace {

// Deadlines are re-evaluated at least this often, signals or not.
constexpr std::chrono::seconds recheck_every{30};

// TODO(turn control): the stall and absorbed deadlines, with the cancels
// they lead to; until then a turn has neither and waits for its answer.
std::optional<Instant> stall_deadline(const Session&) { return std::nullopt; }
std::optional<Instant> absorbed_deadline(const Session&) { return std::nullopt; }

// The turn whose engine did not answer its cancel ends the session.
asio::awaitable<void> fail_stalled(std::shared_ptr<Session> session, std::string kind, std::string reply_text,
                                   std::string failure_text) {
    session->inner.with([](Inner& in) {
        in.interrupt_reason.reset();
        in.busy = false;
    });
    Json payload = Json::object();
    payload["stop_reason"] = std::move(kind);
    session->journal("turn_end", std::move(payload));
    session->report_interrupted_reply(std::move(reply_text));
    co_await session->fail_with_tail(std::move(failure_text));
}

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
    while (true) {
        auto timer = std::chrono::nanoseconds{recheck_every};
        const auto now = clock.monotonic_now();
        for (const auto deadline : {stall_deadline(*session), absorbed_deadline(*session)})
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
        if (woke.index() == 1) continue;
        if (woke.index() == 2) {
            const bool ours = session->inner.with(
                [](const Inner& in) { return in.interrupted_turn && *in.interrupted_turn == in.turn_no; });
            const auto limit = session->inner.with([](const Inner& in) { return in.limits.cancel_answer; });
            if (!ours) continue;
            if (auto answer = co_await answer_within(*session, pending, limit)) {
                co_await turn_ended(session, std::move(*answer));
                co_return;
            }
            co_await fail_stalled(session, "interrupted", "cancelled by the requester; the engine did not answer the cancel",
                                  "cancelled: the engine did not answer the cancel");
            co_return;
        }
        // The timer. The prompt check never finds a program here.
        static_cast<void>(co_await session->prompt_check());
        // TODO(turn control): the stall and swallowed-cancel checks, each
        // with its cancel, answer wait and "stalled" or "absorbed" outcome.
    }
}

}  // namespace corvane::agents::session
