#pragma once

// A recording ToolsEnv and a scripted ViewHost for the browser tools' own
// tests, and a fixture that runs tool calls on one thread under a manual
// clock, moving the clock to the next sleeper whenever the calls wait.

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/browser_tools/env.h"
#include "agents/browser_tools/state.h"
#include "durable/file_ops.h"
#include "rt/clock.h"

namespace corvane::agents::browser_tools::testing {

class RecordingEnv final : public ToolsEnv {
public:
    void journal(std::string_view sid, nlohmann::ordered_json value) override;
    [[nodiscard]] std::optional<SessionFacts> session(std::string_view sid) override;
    [[nodiscard]] std::string origin() override { return origin_text; }
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<MockupSite>, std::string>> mockup_sites(
        std::uint64_t gid) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> gate_pass(std::uint64_t site,
                                                                                         std::string host,
                                                                                         std::string next) override;

    std::vector<std::pair<std::string, nlohmann::ordered_json>> journaled;
    std::string origin_text = "https://corvane.example";
    // The workspace's mockup sites, or why they cannot be read.
    std::expected<std::vector<MockupSite>, std::string> mockups{};
    // Each pass asked for, as {"site","h","next"}, and the answer given.
    std::vector<nlohmann::ordered_json> passes;
    std::expected<std::string, std::string> pass{std::unexpect, "no passes here"};
};

// A page answer: its value or failure text, after `delay` on the clock;
// `never` answers only when its wait is dropped.
template <typename T>
struct Scripted {
    std::expected<T, std::string> answer;
    std::chrono::nanoseconds delay{0};
    bool never = false;
};

class ScriptedViews final : public ViewHost {
public:
    explicit ScriptedViews(rt::Clock& clock) : clock_{clock} {}

    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> agent(std::string sid,
                                                                                       std::string script) override;
    [[nodiscard]] bool exists(std::string_view label) override;
    void close(std::string_view label) override;
    void present(std::string_view label) override { presented.emplace_back(label); }
    void set_gate(std::optional<browser_view::Gate> gate) override { gated = gate.has_value(); }
    [[nodiscard]] std::expected<boost::urls::url, std::string> typed(std::string_view text) override;
    [[nodiscard]] std::expected<void, std::string> navigate(std::string_view label,
                                                            const boost::urls::url& url) override;
    void back(std::string_view label) override { moves.push_back("back " + std::string{label}); }
    void forward(std::string_view label) override { moves.push_back("forward " + std::string{label}); }
    void reload(std::string_view label) override { moves.push_back("reload " + std::string{label}); }
    [[nodiscard]] std::optional<boost::urls::url> current_url(std::string_view label) override;
    // One scripted status per call, the last one repeated.
    [[nodiscard]] std::optional<browser_view::Status> status(std::string_view label) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> eval(
        std::string label, std::string script, bool driver) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> snapshot(std::string label) override;

    // A view that exists, showing `url` (none: a blank view).
    void show(std::string label, std::optional<std::string> url);
    [[nodiscard]] browser_view::Status page(std::optional<std::string> url, bool loading = false) const;

    std::optional<std::string> refuse_creation;
    std::chrono::nanoseconds creation_delay{0};  // on the clock
    std::vector<std::string> open_labels;
    std::optional<std::string> url;
    std::deque<browser_view::Status> statuses;
    std::size_t status_reads = 0;
    std::deque<Scripted<nlohmann::ordered_json>> evals;
    // When set, answers every eval at once in place of `evals`.
    std::function<std::expected<nlohmann::ordered_json, std::string>(const std::string& script)> evaluate;
    std::deque<Scripted<std::string>> snapshots;

    std::vector<std::string> scripts;  // every eval's script, in order
    std::vector<bool> driver_flags;
    std::vector<std::string> moves;
    std::vector<std::string> presented;
    std::vector<std::string> closed;
    std::vector<std::string> init_scripts;
    bool gated = false;

private:
    rt::Clock& clock_;
};

class BrowserFixture : public ::testing::Test {
protected:
    BrowserFixture();
    ~BrowserFixture() override;

    // Runs `call` to its end, moving the clock to the next sleeper whenever
    // nothing else can run; `on_idle` may act (and answer true once done
    // acting) before the clock moves.
    template <typename T>
    T drive(boost::asio::awaitable<T> call, const std::function<bool()>& on_idle = {}) {
        auto future = boost::asio::co_spawn(io_, std::move(call), boost::asio::use_future);
        run_until([&] { return future.wait_for(std::chrono::seconds{0}) == std::future_status::ready; }, on_idle);
        return future.get();
    }
    void run_until(const std::function<bool()>& done, const std::function<bool()>& on_idle);

    [[nodiscard]] Reply call(std::string name, nlohmann::ordered_json args,
                             const std::function<bool()>& on_idle = {});
    // Consent given and a view shown on `url` for the session "s1".
    void granted_view(std::optional<std::string> url);
    // The session's place allowed for this session.
    void allow_once(std::string host_port);
    [[nodiscard]] std::vector<nlohmann::ordered_json> steps();
    [[nodiscard]] std::chrono::nanoseconds elapsed() const { return clock_.monotonic_now() - start_; }

    rt::ManualClock clock_;
    boost::asio::io_context io_;
    std::shared_ptr<RecordingEnv> env_ = std::make_shared<RecordingEnv>();
    ScriptedViews views_{clock_};
    std::unique_ptr<BrowserToolsState> state_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane::agents::browser_tools::testing
