// What the person's cancel of a session with 50 queued inputs costs on the
// real durable input queue: each input's "cancelled" receipt, the unsent
// inputs' cancel and the receipts again as the queue is dropped, every one a
// whole-file rewrite; against one atomic write of the final queue file.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/session/object/object.h"
#include "durable/durable.h"
#include "support/core.h"

namespace {

namespace fs = std::filesystem;
namespace session = corvane::agents::session;
namespace refresh_store = corvane::agents::refresh_store;
using Json = nlohmann::ordered_json;
using session::TurnOrigin;

constexpr int queued = 50;
const session::AgentProvenance source{1, "https://corvane.test", 5};

// The sink's queue operations on a real store; every other answer is the
// plain one of a session without neighbours.
class QueueSink final : public session::SessionSink {
public:
    explicit QueueSink(fs::path path) : store_{refresh_store::Store::load(path)} {}
    refresh_store::Store& store() { return store_; }

    std::expected<bool, std::string> accept_input(const std::string& sid, const Json& content,
                                                  const TurnOrigin& origin) override {
        return store_.accept(sid, source, {content.begin(), content.end()}, origin);
    }
    std::expected<std::optional<session::InputReceipt>, session::ReceiptError> input_receipt(
        const std::string& sid, const TurnOrigin& origin, const session::DispatchFacts& facts) override {
        const auto word = session::dispatch_outcome_words.to_word(facts.outcome);
        if (auto saved = store_.receipt(source, origin, word, sid); !saved) return std::unexpected(saved.error());
        return std::nullopt;
    }
    std::optional<std::string> cancel_unsent(const std::string& sid) override {
        if (auto saved = store_.cancel_owned(source, refresh_store::Sids{sid}); !saved) return saved.error();
        return std::nullopt;
    }
    std::uint8_t recovery_version() override { return 1; }

    bool accepts_personal_attempt(const corvane::agents::personal_jobs::Binding&) override { return true; }
    std::optional<corvane::agents::personal_jobs::LaneProof> personal_lane() override { return std::nullopt; }
    boost::asio::awaitable<std::expected<std::optional<std::string>, session::TurnAckFailure>> owner_pre_dispatch(
        std::string, TurnOrigin) override {
        co_return std::nullopt;
    }
    std::optional<std::string> owner_completion(const TurnOrigin&, const session::OwnerCompletion&) override {
        return std::nullopt;
    }
    std::expected<void, std::string> dispatch_commit(const std::string&, const TurnOrigin&, const session::DispatchFacts&,
                                                     session::CommitStep commit) override {
        return commit();
    }
    void work_ended(const std::string&, const std::optional<std::string>&) override {}
    boost::asio::awaitable<bool> clear_prompt(fs::path) override { co_return false; }
    void prompt_blocked(const session::SessionSummary&, const std::string&) override {}
    void account_refused(const session::SessionSummary&) override {}
    bool has_pending_reply(const std::string&) override { return false; }
    bool refresh_identity_valid(const session::SessionSummary&) override { return true; }
    bool work_enabled() override { return true; }
    bool turns_held() override { return false; }
    std::optional<session::DiskNotice> disk_notice() override { return std::nullopt; }
    std::optional<std::string> input_result(const session::SessionSummary&, const TurnOrigin&,
                                            const std::optional<session::ReplyFact>&, bool) override {
        return std::nullopt;
    }
    bool host_handoff() override { return false; }
    std::optional<corvane::agents::usage::LaunchReason> launch_reason() override { return std::nullopt; }
    void turn_given_up(const session::SessionSummary&, const TurnOrigin&, const std::string&) override {}
    void recovery_given_up(const session::RecoveredInput&) override {}
    boost::asio::awaitable<std::optional<corvane::agents::usage::AvailabilityBlock>> admit(session::SessionSummary) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::optional<corvane::agents::usage::AvailabilityBlock>> capacity_failed(
        session::SessionSummary) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> blocked(std::shared_ptr<session::Session>, std::vector<session::QueuedInput>,
                                         corvane::agents::usage::AvailabilityBlock) override {
        co_return;
    }
    void update(const std::string&, const corvane::agents::journal::JournalLine&) override {}
    void changed(const session::SessionSummary&) override {}
    void observed_options(const session::SessionSummary&, const corvane::agents::options::OptionsObservation&) override {}
    void usage(const session::SessionSummary&) override {}
    void result(const session::SessionSummary&, const corvane::agents::results::ResultKind&) override {}
    void context_supplied(const session::SessionSummary&, const corvane::agents::steering::ContextFact&) override {}
    void steering_receipt(const session::SessionSummary&, const corvane::agents::steering::Receipt&) override {}
    boost::asio::awaitable<std::expected<session::TurnAck, session::TurnAckFailure>> turn_ack(
        std::string, TurnOrigin, std::optional<std::uint64_t>) override {
        co_return std::unexpected(session::TurnAckFailure::refusal("no platform"));
    }
    void reply(const session::SessionSummary&, const session::ReplyFact&) override {}

private:
    refresh_store::Store store_;
};

Json blocks(int n) { return Json::array({Json{{"type", "text"}, {"text", "input " + std::to_string(n)}}}); }

// A waiting session whose held queue has `queued` saved inputs.
std::shared_ptr<session::Session> with_queue(const std::shared_ptr<QueueSink>& sink) {
    session::SessionSetup setup;
    setup.sid = "s";
    setup.cwd = "/tmp";
    setup.sink = sink;
    auto live = session::Session::create(std::move(setup));
    live->inner.with([](session::Inner& in) {
        in.state = session::State::waiting;
        in.queue_hold = true;
    });
    for (int n = 0; n < queued; ++n)
        if (!session::Session::prompt_from(live, blocks(n), TurnOrigin{TurnOrigin::OwnerInput{std::to_string(n)}}))
            throw std::runtime_error("an input was refused");
    return live;
}

void CancelFiftyQueued(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto sink = std::make_shared<QueueSink>(folder.path() / std::to_string(++round) / "context_refresh.json");
        auto live = with_queue(sink);
        state.ResumeTiming();
        // Refused at the end only because no engine is connected.
        benchmark::DoNotOptimize(live->cancel());
    }
}
BENCHMARK(CancelFiftyQueued)->Unit(benchmark::kMillisecond);

void OneWriteOfTheFinalQueue(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    auto sink = std::make_shared<QueueSink>(folder.path() / "seed" / "context_refresh.json");
    auto live = with_queue(sink);
    static_cast<void>(live->cancel());
    const auto bytes = refresh_store::encode(sink->store().data());
    if (!bytes) throw std::runtime_error("the queue does not encode");
    const auto path = folder.path() / "context_refresh.json";
    for (auto _ : state) {
        if (!corvane::durable::write_atomic(path, *bytes, corvane::durable::Private::no))
            state.SkipWithError("the write failed");
    }
    state.counters["file_bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(OneWriteOfTheFinalQueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
