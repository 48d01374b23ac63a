// How late the program's timers and a session's updates get while starts
// meet a held commit fence. The program is assembled through its setup
// behind a real web view (the session-start page fixture) on a signed-in fake
// platform that keeps the heartbeat at 5 s and grants an agent's tools. Four
// sessions stream turns from the scripted adapter, a chunk every 50 ms each,
// the whole run. Two windows of 20 s are measured: first with nothing
// starting (the baseline), then from the moment another thread takes the
// commit fence and holds it 10 s, while the page starts four of the person's
// own agents at once (starts that commit under the fence). Each window gives:
// - the heartbeat loop's timer: how late each of its sleeps woke (its
//   sleeps of the platform's interval on the program's clock);
// - a 100 ms periodic timer of the bench's own on the program's runtime:
//   how late each expiry ran;
// - a chunk's way from the adapter's stdout (a relay between the adapter
//   and the program notes when each line went on) to the page's listener
//   (its report reaching the program).
// It prints p50/p99 of each beside the baseline's, and the bounds: the
// timers' p99 at most 20 ms and the update's p99 at most twice the baseline.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agents/commands/launch/grant/start_grant.h"
#include "app/setup.h"
#include "auth/state.h"
#include "machine/beat.h"
#include "machine/loop.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task_group.h"
#include "session_page_fixture.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "timing.h"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int streams = 4;
constexpr int starts = 4;
constexpr std::chrono::seconds window{20};
constexpr std::chrono::seconds fence_hold{10};
constexpr milliseconds chunk_gap{50};
constexpr int chunks = 1400;
constexpr std::uint64_t beat_secs = 5;
constexpr milliseconds probe_period{100};
// The heartbeat loop sleeps toward a deadline one interval after its beat,
// so its sleeps are a little shorter than the interval; the program's sleeps
// of exactly 5 s are others'.
constexpr milliseconds beat_sleep_slack{250};
constexpr const char* relay_flag = "--relay";
constexpr std::string_view marker = "lat:";

double millis(Steady::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// A timer's wake-up: when it was due and how late it ran (ms).
struct Late {
    Steady::time_point due;
    double late = 0;
};

// The program's clock, noting each sleep that ran to its end.
class NotingClock final : public rt::Clock {
public:
    struct Slept {
        std::chrono::nanoseconds length;
        Late woke;
    };

    std::chrono::system_clock::time_point wall_now() const override { return system_.wall_now(); }
    Steady::time_point monotonic_now() const override { return system_.monotonic_now(); }
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        const auto due = Steady::now() + duration;
        co_await system_.sleep(duration);
        const double late = millis(Steady::now() - due);
        const std::lock_guard lock{mutex_};
        slept_.push_back({duration, {due, late}});
    }
    std::vector<Slept> slept() const {
        const std::lock_guard lock{mutex_};
        return slept_;
    }

private:
    rt::SystemClock system_;
    mutable std::mutex mutex_;
    std::vector<Slept> slept_;  // guarded by mutex_
};

// The bench's own periodic timer on the program's runtime.
struct Probe {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Late> ticks;  // guarded by mutex
};

// Expiries on a fixed schedule, so a stalled runtime shows in every tick it held up.
asio::awaitable<void> probe_ticks(Probe* probe) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    auto due = Steady::now();
    while (!probe->stop.load()) {
        due += probe_period;
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        const double late = millis(Steady::now() - due);
        const std::lock_guard lock{probe->mutex};
        probe->ticks.push_back({due, late});
    }
}

Json chunk(const std::string& text) {
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// Passes the adapter's stdout on to the program line by line, noting in
// `stamps` the monotonic instant each marked chunk went on.
int relay(const char* stamps) {
    const int noted = ::open(stamps, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const auto at = Steady::now();
            for (std::size_t sent = 0; sent <= end;) {
                const ssize_t wrote = ::write(STDOUT_FILENO, pending.data() + sent, end + 1 - sent);
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) return 1;
                sent += static_cast<std::size_t>(wrote);
            }
            const std::string_view line{pending.data(), end};
            if (const auto from = line.find(marker); from != std::string_view::npos) {
                const auto text = line.substr(from, line.find('"', from) - from);
                const std::string note =
                    std::to_string(at.time_since_epoch().count()) + " " + std::string{text} + "\n";
                static_cast<void>(::write(noted, note.data(), note.size()));
            }
            pending.erase(0, end + 1);
        }
    }
}

// One window's figures (ms).
struct Figures {
    std::vector<double> beat, probe, update;
};

struct Summary {
    std::size_t count = 0;
    double p50 = 0, p99 = 0;
};

Summary summary(const std::vector<double>& values) {
    return {values.size(), bench::percentile(values, 50), bench::percentile(values, 99)};
}

class LatenessUnderLoad : public SessionStartPageTest {
protected:
    app::SetupParams params() override {
        const auto answer = [](Json data) {
            const std::string body = Json{{"status", true}, {"data", std::move(data)}}.dump();
            return [body](const support::RecordedRequest&) { return support::FakeReply{.status = 200, .body = body}; };
        };
        platform_.respond("POST", std::string{machine::register_path},
                          answer({{"heartbeat_interval", beat_secs}, {"machine", {{"id", 1}}}}));
        platform_.respond("POST", std::string{machine::heartbeat_path}, answer({{"heartbeat_interval", beat_secs}}));
        // A person's own agent gets its scoped tools.
        platform_.respond("POST", "/api/corvane/" + std::string{agents::commands::grant_path},
                          answer({{"token", "grant"},
                                  {"server", {{"url", platform_.url("/mcp")}}},
                                  {"group", {{"name", "Mine"}}}}));
        auto params = SessionStartPageTest::params();
        params.clock = &clock_;
        return params;
    }

    std::string adapter_command() const override {
        return adapter_words() + " | '" + std::filesystem::read_symlink("/proc/self/exe").string() + "' " +
               relay_flag + " '" + stamps_.string() + "'";
    }

    void TearDown() override {
        probe_.stop.store(true);
        SessionStartPageTest::TearDown();
        // The program's tasks sleep on this fixture's clock.
        program_.reset();
    }

    // The turn of streaming session `stream`: marked chunks, outlasting the run.
    static Json streaming_turn(int stream) {
        Json steps = Json::array();
        for (int i = 0; i < chunks; ++i) {
            steps.push_back({{"wait", {{"ms", chunk_gap.count()}}}});
            steps.push_back(chunk(std::string{marker} + std::to_string(stream) + "-" + std::to_string(i)));
        }
        return {{"steps", std::move(steps)}, {"stopReason", "end_turn"}};
    }
    Json first_turn() const override { return streaming_turn(0); }

    // The scenario the next adapter reads when it starts: that of streaming
    // session `stream`, or none (-1) for a session that only starts.
    void next_scenario(int stream) const {
        const Json prompts = stream >= 0 ? Json::array({streaming_turn(stream)}) : Json::array();
        support::write_file(scenario_->file(), Json{{"sessions", Json::array({"acp-1"})}, {"prompts", prompts}}.dump());
    }

    // Each session is answered before the next adapter reads the scenario.
    std::string started(std::size_t nth) {
        const Report& answer = await("main", "agent_session_start", nth);
        if (!answer.ok) throw std::runtime_error("start: " + answer.value.dump());
        return answer.value.at("sid").get<std::string>();
    }

    // Holds the commit fence on a thread of its own, as a long commit would.
    std::thread hold_fence(std::atomic<bool>& held) {
        auto& auth = app_->state<auth::AuthState>();
        return std::thread{[&auth, &held] {
            const auto context = auth.context();
            if (!context) return;
            static_cast<void>(auth.fenced(*context, fence_hold, [&]() -> std::expected<void, std::string> {
                held.store(true);
                std::this_thread::sleep_for(fence_hold);
                return {};
            }));
        }};
    }

    // The figures whose instant falls in [from, from + window).
    Figures figures(Steady::time_point from) {
        const auto in = [&](Steady::time_point at) { return at >= from && at < from + window; };
        Figures out;
        const auto interval = std::chrono::seconds{beat_secs};
        for (const auto& sleep : clock_.slept())
            if (sleep.length > interval - beat_sleep_slack && sleep.length < interval && in(sleep.woke.due))
                out.beat.push_back(sleep.woke.late);
        {
            const std::lock_guard lock{probe_.mutex};
            for (const auto& tick : probe_.ticks)
                if (in(tick.due)) out.probe.push_back(tick.late);
        }
        std::map<std::string, Steady::time_point> sent;
        std::ifstream noted{stamps_};
        for (std::int64_t ticks = 0; noted >> ticks;) {
            std::string text;
            noted >> text;
            sent[text] = Steady::time_point{Steady::duration{ticks}};
        }
        for (const auto& report : reports_) {
            if (report.name != "event:agent:update") continue;
            const Json& line = report.value.at("payload");
            if (line.value("kind", "") != "update") continue;
            // Chunks that waited together may reach the page as one.
            const Json& update = line.at("payload");
            const auto content = update.find("content");
            const std::string text = content != update.end() && content->is_object() ? content->value("text", "") : "";
            for (auto from = text.find(marker); from != std::string::npos;) {
                const auto next = text.find(marker, from + marker.size());
                const auto found = sent.find(text.substr(from, next - from));
                if (found != sent.end() && in(found->second)) out.update.push_back(millis(report.at - found->second));
                from = next;
            }
        }
        return out;
    }

    NotingClock clock_;
    Probe probe_;
    std::filesystem::path stamps_ = home_ / "stamps";
};

void print(const Figures& baseline, const Figures& loaded);

TEST_F(LatenessUnderLoad, Run) {
    // The streaming sessions, one after another.
    std::vector<std::string> sids;
    for (int stream = 0; stream < streams; ++stream) {
        if (stream == 0) {
            sids.push_back(start_session());
        } else {
            next_scenario(stream);
            call("agent_session_start", {{"spec", start_spec({{"kind", "item"}, {"group", 3}, {"id", 10 + stream}})}});
            sids.push_back(started(static_cast<std::size_t>(stream)));
        }
        call("agent_session_prompt", {{"sid", sids.back()}, {"text", "stream"}});
        ASSERT_TRUE(await("main", "agent_session_prompt", static_cast<std::size_t>(stream)).ok);
    }
    next_scenario(-1);
    rt::tasks_of<Probe>(app_->state<rt::Runtime>()).spawn("bench: probe", probe_ticks(&probe_));
    ASSERT_TRUE(support::pump_until([&] { return !updates(sids.back()).empty(); }));

    const auto baseline_from = Steady::now();
    static_cast<void>(support::pump_until([&] { return Steady::now() >= baseline_from + window; }, window * 2));

    std::atomic<bool> held{false};
    std::thread holder = hold_fence(held);
    if (!support::pump_until([&] { return held.load(); })) {
        holder.join();
        FAIL() << "the commit fence was not taken";
    }
    const auto loaded_from = Steady::now();
    // A person's own agent starts under the fence, in a folder of its own.
    for (int i = 0; i < starts; ++i) {
        Json spec = start_spec({{"kind", "persona"}, {"group", 20 + i}, {"persona", "my-agent"}});
        spec["cwd"] = "";
        call("agent_session_start", {{"spec", spec}});
    }
    const std::size_t answers = streams + starts;
    const bool answered = support::pump_until(
        [&] { return Steady::now() >= loaded_from + window && count("main", "agent_session_start") >= answers; },
        window * 3);
    holder.join();
    probe_.stop.store(true);
    if (!answered)
        std::printf("the starts were not all answered within %lld s\n", static_cast<long long>(window.count() * 3));
    print(figures(baseline_from), figures(loaded_from));
    std::size_t ok = 0;
    double last = 0;
    for (std::size_t nth = streams; nth < count("main", "agent_session_start"); ++nth) {
        const Report* answer = find("main", "agent_session_start", nth);
        ok += answer->ok ? 1 : 0;
        last = std::max(last, millis(answer->at - loaded_from));
        if (!answer->ok) std::printf("a start was refused: %s\n", answer->value.dump().c_str());
    }
    std::printf("the %d starts: %zu started, the last answered %.0f ms after the fence was taken\n", starts, ok, last);
}

void print(const Figures& baseline, const Figures& loaded) {
    std::printf("lateness, %lld s windows: nothing starting | %d starts at once, commit fence held %lld s, %d sessions "
                "streaming (ms)\n",
                static_cast<long long>(window.count()), starts, static_cast<long long>(fence_hold.count()), streams);
    std::printf("%-44s %6s %9s %9s | %6s %9s %9s\n", "", "n", "p50", "p99", "n", "p50", "p99");
    const struct {
        const char* name;
        std::vector<double> Figures::*values;
    } rows[] = {{"heartbeat timer", &Figures::beat},
                {"100 ms probe timer", &Figures::probe},
                {"update: adapter stdout -> page listener", &Figures::update}};
    Summary loaded_of[3];
    Summary baseline_of[3];
    for (int i = 0; i < 3; ++i) {
        baseline_of[i] = summary(baseline.*rows[i].values);
        loaded_of[i] = summary(loaded.*rows[i].values);
        std::printf("%-44s %6zu %9.2f %9.2f | %6zu %9.2f %9.2f\n", rows[i].name, baseline_of[i].count,
                    baseline_of[i].p50, baseline_of[i].p99, loaded_of[i].count, loaded_of[i].p50, loaded_of[i].p99);
    }
    const double ratio = baseline_of[2].p99 > 0 ? loaded_of[2].p99 / baseline_of[2].p99 : 0.0;
    std::printf("ratio (loaded / baseline p99): heartbeat %.2fx | probe %.2fx | update %.2fx\n",
                baseline_of[0].p99 > 0 ? loaded_of[0].p99 / baseline_of[0].p99 : 0.0,
                baseline_of[1].p99 > 0 ? loaded_of[1].p99 / baseline_of[1].p99 : 0.0, ratio);
    const bool timers = loaded_of[0].p99 <= 20 && loaded_of[1].p99 <= 20;
    std::printf("bounds: timers' p99 <= 20 ms under load: %s (heartbeat %.2f, probe %.2f) | update p99 <= 2x baseline: "
                "%s (%.2fx)\n",
                timers ? "met" : "NOT met", loaded_of[0].p99, loaded_of[1].p99, ratio <= 2 ? "met" : "NOT met", ratio);
}

}  // namespace
}  // namespace corvane::test

// The relay runs as the adapter's stdout; otherwise the one run.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], corvane::test::relay_flag) == 0) return corvane::test::relay(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    // The bounds are figures, not a verdict: only a run that could not be
    // made fails.
    return RUN_ALL_TESTS();
}
