#pragma once

// The one state object of the agent browser tools: a record of each agent
// session's browser use (consent, open questions, allowed and denied places,
// take-over, steps), the allowed-sites table, and the call frame of one tool
// call. Handles share one Inner; the navigation gate holds it weakly.
//
// Threads: any. `sessions` and `sites` are separate mutexes, never held
// together, and held only for record or table work: never across a wait, a
// ToolsEnv or ViewHost call, a journal write or file I/O.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "agents/browser_tools/env.h"
#include "agents/browser_tools/reply.h"
#include "agents/browser_tools/sites.h"
#include "rt/clock.h"
#include "rt/watch.h"

namespace corvane::durable {
class FileOps;
}
namespace corvane::rt {
class Runtime;
}

namespace corvane::agents::browser_tools {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds default_ask_wait{45'000};
inline constexpr std::string_view ask_wait_variable = "MY_CORVANE_BROWSER_ASK_WAIT_MS";
inline constexpr std::size_t max_steps = 200;

inline constexpr std::string_view ended = "This session's use of the browser has ended.";
inline constexpr std::string_view not_running = "This session isn't one this app is running.";
inline constexpr std::string_view not_answered = "The person has not answered yet. Wait, then call status; no answer is a no.";
inline constexpr std::string_view consent_refused =
    "The person didn't allow you to use a browser in this session. Do not call these tools again in this session.";
inline constexpr std::string_view consent_stopped =
    "The person stopped your use of this browser for this session. Do not call these tools again in this session, "
    "and do not try to work around it.";
inline constexpr std::string_view taken_over =
    "The person has taken over this browser. Wait; call status to learn when they hand it back.";
inline constexpr std::string_view no_agent = "no agent is using the browser";

// The ask wait from the setting's text; the default when absent or invalid.
// Any unsigned 64-bit number of milliseconds is valid; one past what a
// duration holds saturates.
[[nodiscard]] std::chrono::nanoseconds ask_wait_from(const char* text);
// `now` plus `wait`, saturating at the clock's last instant.
[[nodiscard]] Clock::time_point deadline_after(Clock::time_point now, std::chrono::nanoseconds wait);

struct Consent {
    enum class State : std::uint8_t { none, asked, granted, refused, stopped };
    State state = State::none;
    std::string ask{};  // the consent ask's id while asked

    [[nodiscard]] std::string_view wire() const;
};

struct SiteAsk {
    std::string host_port;
    std::string host;
    std::string url;
};

struct Ask {
    std::string id;
    std::optional<SiteAsk> site{};  // none: the consent ask
    std::uint64_t at = 0;
};

struct Step {
    std::string words;
    std::optional<std::string> quote;
    std::optional<std::string> url;
    Tool tool = Tool::status;
    std::uint64_t n = 0;
    std::uint64_t at = 0;

    [[nodiscard]] nlohmann::ordered_json json() const;
};

// A change counter: wake adds 1 and wakes every watcher; dropping it closes
// it, which wakes them too.
using Counter = rt::Watch<std::uint64_t>;
// A watcher of one counter; `moved` also holds once the counter is closed.
class Watcher {
public:
    explicit Watcher(rt::WatchReceiver<std::uint64_t> receiver) : receiver_{std::move(receiver)} {}
    [[nodiscard]] bool moved() const { return receiver_.moved(); }
    // Ends once the counter moves or closes.
    [[nodiscard]] boost::asio::awaitable<void> wait();

private:
    rt::WatchReceiver<std::uint64_t> receiver_;
};

struct Driving {
    explicit Driving(SessionFacts facts)
        : agent{std::move(facts.agent)}, workspace{std::move(facts.workspace)}, gid{facts.gid} {}

    std::string agent;
    std::string workspace;
    std::uint64_t gid = 0;
    std::deque<Step> steps{};
    std::vector<Ask> asks{};
    std::vector<MockupSite> mockups{};
    std::optional<std::string> view_label{};
    Consent consent{};
    Places allowed_once{};
    Places denied{};
    std::unique_ptr<Counter> changes = std::make_unique<Counter>(0);
    std::unique_ptr<Counter> interrupts = std::make_unique<Counter>(0);
    std::uint64_t next_step = 1;
    bool paused = false;

    static void wake(Counter& counter) { counter.send(counter.current() + 1); }
    [[nodiscard]] Watcher watch(const Counter& counter) const { return Watcher{counter.subscribe()}; }
    [[nodiscard]] nlohmann::ordered_json ask_json(const Ask& ask) const;
};

struct NewOptions {
    std::shared_ptr<ToolsEnv> env;
    std::optional<std::filesystem::path> sites_path;
    rt::Clock* clock = nullptr;         // the system clock when null; outlives the state
    durable::FileOps* ops = nullptr;    // the process's own when null; outlives the state
    rt::Runtime* runtime = nullptr;     // the blocking pool for the sites file; none: written in the task
};

struct Inner {
    explicit Inner(NewOptions options);

    std::optional<std::filesystem::path> sites_path;
    std::shared_ptr<ToolsEnv> env;
    rt::SystemClock system_clock;
    rt::Clock& clock;
    durable::FileOps& ops;
    rt::Runtime* runtime = nullptr;

    std::mutex sessions_mutex;
    std::unordered_map<std::string, Driving> sessions;  // guarded by sessions_mutex

    std::mutex sites_mutex;
    SitesFile sites;              // guarded by sites_mutex
    std::uint64_t sites_seq = 0;  // guarded by sites_mutex; numbers each change

    // Only the newest change's bytes reach the file.
    std::mutex persist_mutex;
    std::uint64_t persisted_seq = 0;  // guarded by persist_mutex

    std::mutex ask_wait_mutex;
    std::chrono::nanoseconds ask_wait{default_ask_wait};  // guarded by ask_wait_mutex
};

class BrowserToolsState;

// One tool call from the gate to the reply. The deadline is the call's
// start plus the ask wait: every wait for the person in the call counts
// against it.
struct Call {
    std::shared_ptr<Inner> inner;
    ViewHost& views;
    std::string sid;
    nlohmann::ordered_json args;
    Tool tool = Tool::status;
    std::optional<std::string> quote{};
    std::optional<Watcher> interrupts{};
    Clock::time_point deadline{};
};

enum class Create : bool { no, yes };

class BrowserToolsState {
public:
    // Reads the sites file (a missing or unreadable one is the empty table)
    // and the ask wait setting.
    explicit BrowserToolsState(NewOptions options);
    explicit BrowserToolsState(std::shared_ptr<Inner> inner) : inner_{std::move(inner)} {}

    [[nodiscard]] const std::shared_ptr<Inner>& inner() const { return inner_; }

    // Runs `op` on the session's record under the lock; refuses when there
    // is none. `op` must not throw, wait or call out.
    template <typename F>
    [[nodiscard]] auto with(std::string_view sid, F&& op) -> std::expected<decltype(op(std::declval<Driving&>())), Reply> {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(std::string{sid});
        if (found == inner_->sessions.end()) return std::unexpected(Reply::refuse(std::string{ended}));
        if constexpr (std::is_void_v<decltype(op(found->second))>) {
            op(found->second);
            return {};
        } else {
            return op(found->second);
        }
    }

    [[nodiscard]] std::expected<void, Reply> ensure(std::string_view sid);
    bool raise_consent(std::string_view sid);
    [[nodiscard]] std::expected<void, Reply> consent_now(std::string_view sid);
    [[nodiscard]] std::expected<void, Reply> still_driving(std::string_view sid);
    [[nodiscard]] Reply interrupted(std::string_view sid);
    // The time to `deadline`, zero once passed; the whole ask wait outside a call.
    [[nodiscard]] std::chrono::nanoseconds wait_left(std::optional<Clock::time_point> deadline) const;
    [[nodiscard]] std::chrono::nanoseconds ask_wait() const;
    // Records a step unless `since` has moved; its number.
    [[nodiscard]] std::expected<std::uint64_t, Reply> commit_step(std::string_view sid, Tool tool, std::string words,
                                                                  std::optional<std::string> quote,
                                                                  std::optional<std::string> url,
                                                                  const Watcher* since);
    [[nodiscard]] boost::asio::awaitable<void> refresh_mockups(std::string sid);
    // Waits until `test` holds for the record, the record goes, or `limit`.
    [[nodiscard]] boost::asio::awaitable<void> wait_for(std::string sid, Clock::time_point limit,
                                                        std::function<bool(const Driving&)> test);

    // Sites.
    [[nodiscard]] std::vector<std::string> always(std::uint64_t gid);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> persist(std::string bytes, std::uint64_t seq);
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> sites(
        std::uint64_t gid, std::string op, std::optional<std::string> place);
    [[nodiscard]] std::expected<Allow, Reply> allow(std::string_view sid, boost::urls::url_view url);
    [[nodiscard]] std::optional<std::pair<boost::urls::url, std::optional<std::string>>> allowed_place(
        std::string_view sid, const std::optional<browser_view::Status>& status);
    [[nodiscard]] std::optional<std::uint64_t> workspace_of(std::string_view sid);
    [[nodiscard]] browser_view::Gate gate_for(std::string sid) const;

    // Opening and site questions.
    [[nodiscard]] boost::asio::awaitable<Reply> go(Call& call, std::string address);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, Reply>> ask_site(Call& call, std::string host_port,
                                                                              boost::urls::url url);
    // The one-time entry address of a workspace mockup site.
    [[nodiscard]] boost::asio::awaitable<std::expected<boost::urls::url, Reply>> mockup_pass(Call& call,
                                                                                           std::uint64_t site,
                                                                                           boost::urls::url url);

    // Acting view (the page tools' module).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, Reply>> view_for(ViewHost& views, std::string sid,
                                                                                     Create create);
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, Reply>> acting_view(Call& call);
    // Page guard: `work` raced against the call's interrupts watcher under `limit`.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<browser_view::Status>, Reply>> guarded_settle(
        Call& call, std::string label, std::optional<browser_view::Status> before);

    // Tool calls. The call's deadline is its start plus the ask wait.
    [[nodiscard]] boost::asio::awaitable<Reply> status_tool(Call& call);
    [[nodiscard]] boost::asio::awaitable<Reply> call_within(ViewHost& views, std::string sid, std::string name,
                                                            nlohmann::ordered_json args);

    // The person's controls; errors are the pages' short phrases.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> answer(std::string sid, std::string ask,
                                                                                  std::string option);
    [[nodiscard]] std::expected<void, std::string> take_over(std::string_view sid);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> hand_back(ViewHost& views, std::string sid);
    [[nodiscard]] std::expected<void, std::string> person_drives(ViewHost& views, std::string_view sid,
                                                                 std::string_view action,
                                                                 std::optional<std::string> address);
    [[nodiscard]] std::expected<void, std::string> stop(ViewHost& views, std::string_view sid);
    void end(ViewHost& views, std::string_view sid);
    void end_all(ViewHost& views);

    // The pages' state of the workspace's session.
    [[nodiscard]] nlohmann::ordered_json state_for(ViewHost& views, std::uint64_t gid);

private:
    std::shared_ptr<Inner> inner_;
};

// Page tools: each runs after the call's gate, with the interrupts watcher
// taken, and answers one reply.
[[nodiscard]] boost::asio::awaitable<Reply> navigate_to(Call& call, std::string to);
[[nodiscard]] boost::asio::awaitable<Reply> click(Call& call);
[[nodiscard]] boost::asio::awaitable<Reply> type(Call& call);
[[nodiscard]] boost::asio::awaitable<Reply> read_page(Call& call);
[[nodiscard]] boost::asio::awaitable<Reply> screenshot(Call& call);
[[nodiscard]] boost::asio::awaitable<Reply> console_errors(Call& call);

}  // namespace corvane::agents::browser_tools
