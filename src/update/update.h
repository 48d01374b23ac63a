#pragma once

// Self-update: the background check loop, one check with its offer rules,
// the install and restart, the page actions, the closing note of an offer
// and the app info.
//
// Threads: every function may be called from any thread; the coroutines run
// on the runtime. The state's fields sit behind their own mutexes, each held
// for one copy or swap, never across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/http_client.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "shutdown/exit_plan.h"
#include "update/release_notes.h"
#include "update/status.h"
#include "updater/updater.h"

namespace corvane::framework {
class App;
}

namespace corvane::update {

inline constexpr std::string_view changed_event = "update:changed";

// Plain durations on the monotonic timer; suspended time does not count.
struct LoopTimings {
    std::chrono::milliseconds first{30'000};
    std::chrono::milliseconds between{21'600'000};
};

// Live sessions whose turn is in progress: (anchored to a platform agent, others).
struct Tally {
    std::uint64_t agent = 0;
    std::uint64_t other = 0;
};

struct UpdateDeps {
    rt::Runtime* runtime = nullptr;
    std::optional<net::HttpClient> client{};  // reads the feed
    // The built-in feed addresses; the update host is the first one's host.
    std::vector<std::string> feed_endpoints{};
    std::string pubkey{};           // minisign public key, Base64 of the key file
    std::string running_version{};  // "0.63.1"
    std::string user_agent{};       // sent as User-Agent with the feed and the download
    bool headless = false;
    LoopTimings timings{};
    updater::DownloadOptions download{};
    std::vector<std::string> package_command{"pkexec", "dpkg", "-i"};

    // None of the functions below may block for long; init() fills the
    // empty ones that have a production default.
    std::function<std::optional<std::filesystem::path>()> appimage_path{};  // default: $APPIMAGE
    std::function<shutdown::ExitPlan()> exit_plan{};                       // the watchdog's plan for an update
    std::function<void(shutdown::ExitPlan)> request_exit{};                // default: the orderly quit
    std::function<Tally()> busy_tally{};                                   // none: nothing busy
    std::function<std::uint64_t()> live_sessions{};                        // none: zero
    std::function<std::vector<std::string>()> window_labels{};             // open windows
    std::function<void(nlohmann::ordered_json)> emit{};                    // "update:changed" to all windows
};

struct Failure {
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// Success: the version this check newly published, or none.
using CheckOutcome = std::expected<std::optional<std::string>, Failure>;
using StatusOutcome = std::expected<UpdateStatus, Failure>;

// An accepted offer with the updater that found it, which installs it.
struct HeldOffer {
    updater::Updater updater;
    updater::Offer offer;
};

class UpdateState {
public:
    explicit UpdateState(UpdateDeps deps);
    UpdateState(const UpdateState&) = delete;
    UpdateState& operator=(const UpdateState&) = delete;

    [[nodiscard]] const UpdateDeps& deps() const { return deps_; }
    [[nodiscard]] const std::string& update_host() const { return update_host_; }

    [[nodiscard]] UpdateStatus status() const;
    // Marks it manual while the manual mark is set, stores it and emits it.
    UpdateStatus set_status(UpdateStatus status);
    // Sets the progress in place while the status is "downloading" and emits
    // the result; nothing otherwise.
    void set_download_progress(std::uint8_t percent);

    [[nodiscard]] std::optional<std::string> put_off_version() const;
    void set_put_off_version(std::optional<std::string> version);

    [[nodiscard]] std::optional<HeldOffer> held_offer() const;
    void hold(HeldOffer offer);
    void clear_held_offer();

    std::uint64_t next_loop_generation() { return ++loop_generation_; }
    [[nodiscard]] std::uint64_t loop_generation() const { return loop_generation_.load(); }

    // Answers false when an install already runs.
    bool begin_install() { return !installing_.exchange(true); }
    // Clears the mark, then tells every install's end: its outcome, none
    // when it was cut off.
    void end_install(std::optional<StatusOutcome> outcome);
    [[nodiscard]] bool is_installing() const { return installing_.load(); }
    // Sees the ends told after this call.
    [[nodiscard]] rt::WatchReceiver<std::optional<StatusOutcome>> install_ends() const { return ends_.subscribe(); }

    void set_manual(bool on) { manual_.store(on); }

private:
    void emit(const UpdateStatus& status) const;

    UpdateDeps deps_;
    std::string update_host_;
    mutable std::mutex status_mutex_;
    UpdateStatus status_{};  // guarded by status_mutex_
    mutable std::mutex put_off_mutex_;
    std::optional<std::string> put_off_{};  // guarded by put_off_mutex_
    mutable std::mutex offer_mutex_;
    std::optional<HeldOffer> held_{};  // guarded by offer_mutex_
    std::atomic<std::uint64_t> loop_generation_{0};
    std::atomic<bool> installing_{false};
    rt::Watch<std::optional<StatusOutcome>> ends_{std::nullopt};
    std::atomic<bool> manual_{false};
};

// Registers the state (a second call keeps the first) and starts the check
// loop unless updates are off.
void init(framework::App& app, UpdateDeps deps);
// The loop start of init(), for a state registered elsewhere; answers
// whether a loop was started.
bool start_loop(UpdateState& state);

// "MY_CORVANE_URL is set" while that variable holds non-blank text.
[[nodiscard]] std::optional<std::string> inert_reason();

[[nodiscard]] std::expected<void, std::string> accept(std::string_view offered, std::string_view running);
// https, exactly the update host, no port of its own, a path under "/downloads/".
[[nodiscard]] bool artifact_url_allowed(std::string_view url, std::string_view update_host);

enum class CheckRole { plain, install_own };
[[nodiscard]] boost::asio::awaitable<CheckOutcome> check(UpdateState& state, CheckRole role = CheckRole::plain);
[[nodiscard]] boost::asio::awaitable<CheckOutcome> check(framework::App& app);

[[nodiscard]] boost::asio::awaitable<StatusOutcome> install(UpdateState& state);
[[nodiscard]] boost::asio::awaitable<StatusOutcome> install(framework::App& app);

// The install that was under way when another was asked for.
class UnderWay {
public:
    explicit UnderWay(rt::WatchReceiver<std::optional<StatusOutcome>> ends) : ends_{std::move(ends)} {}
    // Its outcome once it has ended; none when it was cut off or the state
    // is gone.
    [[nodiscard]] boost::asio::awaitable<std::optional<StatusOutcome>> end();

private:
    rt::WatchReceiver<std::optional<StatusOutcome>> ends_;
};

// install() for a caller that must learn how the install ends: one that
// finds another under way gets that one to wait for instead of the status.
[[nodiscard]] boost::asio::awaitable<std::variant<StatusOutcome, UnderWay>> install_or_join(UpdateState& state);

// "check", "auto", "install" or "later".
[[nodiscard]] boost::asio::awaitable<StatusOutcome> update_apply(UpdateState& state, std::string action);
[[nodiscard]] boost::asio::awaitable<StatusOutcome> update_apply(framework::App& app, std::string action);

// While "available": its version (itself possibly none); else none, also
// when the state is not registered.
[[nodiscard]] std::optional<std::optional<std::string>> offered(framework::App& app);
[[nodiscard]] std::optional<std::optional<std::string>> offered(const UpdateState& state);

[[nodiscard]] std::string running_version(framework::App& app);
[[nodiscard]] UpdateStatus current_status(framework::App& app);
[[nodiscard]] UpdateStatus update_status(const UpdateState& state);

// What applying an update now would stop or close, or none.
[[nodiscard]] std::optional<std::string> closing_note(const UpdateState& state);
[[nodiscard]] std::optional<std::string> closing_note(framework::App& app);
// Follows the agent side: recomputes the note of a shown offer.
void refresh_note(UpdateState& state);
void refresh_note(framework::App& app);

struct AppInfo {
    std::string version;
    std::vector<release_notes::ReleaseNote> releases;
    std::string platform = "linux";
    std::string arch = "x86_64";
    std::string build = "release";
};
[[nodiscard]] nlohmann::ordered_json to_json(const AppInfo& info);
[[nodiscard]] AppInfo app_info(const UpdateState& state);
[[nodiscard]] AppInfo app_info(framework::App& app);

// The loop's body; ends at its first pass after a later start.
[[nodiscard]] boost::asio::awaitable<void> run_loop(UpdateState& state, std::uint64_t generation);

}  // namespace corvane::update
