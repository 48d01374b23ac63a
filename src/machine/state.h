#pragma once

// Machine presence's one state: this install's id, the shared HTTP client of
// the platform calls, the platform's id and name for this computer, the
// presence the pages show, the beat interval and the realtime socket
// contract, the heartbeat loop's generation, the process-wide back-off after
// HTTP 429, and the flags the loop, the beat and the realtime link share.
// Built once at start-up (machine::init); never replaced.
//
// Threads: every method may be called from any thread. Each mutex is held
// only to copy a value in or out, and no two are held together.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "machine/owners.h"
#include "net/http_client.h"
#include "realtime/routing.h"
#include "rt/notify.h"

namespace corvane::rt {
class Clock;
class Runtime;
}

namespace corvane::machine {

// The beat interval at start, and the least any store keeps.
inline constexpr std::uint64_t start_interval_secs = 60;
inline constexpr std::uint64_t least_interval_secs = 5;
// An interval agreed under the socket contract outlives a realtime outage
// this long.
inline constexpr std::chrono::seconds contract_grace{90};
// The back-off after HTTP 429: Retry-After clamped to 1..120 s, else 30 s.
inline constexpr std::uint64_t shortest_backoff_secs = 1;
inline constexpr std::uint64_t longest_backoff_secs = 120;
inline constexpr std::uint64_t default_backoff_secs = 30;
// The shared client reads no longer reply body.
inline constexpr std::size_t reply_body_limit = 4'194'304;

// Since when the realtime link has been down; none while it is up.
using DownSince = std::optional<std::chrono::system_clock::time_point>;

// The back-off a 429 answer asks for, from its Retry-After value.
[[nodiscard]] std::uint64_t backoff_secs(std::optional<std::string_view> retry_after);

// The interval the loop waits: the one agreed while the realtime link was
// up, for the first 90 s of an outage under a contract; else the platform's
// latest. At least 5 s.
[[nodiscard]] std::chrono::seconds effective_interval(std::uint64_t interval_secs, std::uint64_t socket_contract,
                                                      std::uint64_t socket_interval, DownSince link_down,
                                                      std::chrono::system_clock::time_point now);

// How a burst of kicks is gathered into one beat: quiet time after the last
// kick, longest delay after the first, least gap after the last beat began.
struct KickTiming {
    std::chrono::milliseconds quiet;
    std::chrono::milliseconds longest;
    std::chrono::milliseconds after_beat;
};
inline constexpr KickTiming fast_timing{std::chrono::milliseconds{1500}, std::chrono::seconds{5}, std::chrono::seconds{5}};
inline constexpr KickTiming slow_timing{std::chrono::milliseconds{1500}, std::chrono::seconds{5}, std::chrono::seconds{30}};

// How much longer the settle window lasts; none when it is over.
[[nodiscard]] std::optional<std::chrono::nanoseconds> kick_wait(
    const KickTiming& timing, std::chrono::steady_clock::time_point first_kick,
    std::chrono::steady_clock::time_point last_kick, std::optional<std::chrono::steady_clock::time_point> last_beat,
    std::chrono::steady_clock::time_point now);

enum class ActivityState : std::uint8_t { unknown = 0, idle = 1, active = 2 };

struct MachineDeps {
    std::string machine_uid{};  // empty: a fresh id for this run only
    std::string name = "Computer";  // the host name
    std::string app_version{};      // sent at registration
    // The shared client: the program's user agent and the reply-body limit.
    // None fails every platform call as unreachable.
    std::optional<net::HttpClient> client{};
    // Times the back-off, the loop and the beat; the computer's clocks when
    // null. Outlives the state.
    rt::Clock* clock = nullptr;
    // Since when the realtime link is down; empty reads as down since the epoch.
    std::function<DownSince()> link{};
    Owners owners{};
};

// The shared client: the program's user agent and a reply-body limit, the
// program's own unless a test holds a smaller one.
[[nodiscard]] std::expected<net::HttpClient, net::HttpError> shared_client(rt::Runtime& runtime,
                                                                         std::size_t body_limit = reply_body_limit);

class MachineState : public realtime::MachinePresence {
public:
    explicit MachineState(MachineDeps deps = {});
    ~MachineState() override;
    MachineState(const MachineState&) = delete;
    MachineState& operator=(const MachineState&) = delete;

    // The per-install id; never empty, never changes during a run.
    [[nodiscard]] const std::string& machine_uid() const override { return machine_uid_; }
    [[nodiscard]] const std::string& app_version() const { return app_version_; }
    [[nodiscard]] const net::HttpClient* client() const { return client_ ? &*client_ : nullptr; }
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }
    [[nodiscard]] const Owners& owners() const { return owners_; }
    [[nodiscard]] DownSince link() const;

    // The heartbeat loop's wake-up; one stored permit at most.
    [[nodiscard]] rt::Notify& kick_notifier() { return kick_; }

    // The platform's id for this computer under the current loop run.
    [[nodiscard]] std::optional<std::uint64_t> current_machine_id() const;
    // Stores the registration of run `run`, only while a loop runs and `run`
    // is current; answers whether it was stored.
    bool store_registration(std::uint64_t run, std::optional<std::uint64_t> id);
    void forget_registration();

    [[nodiscard]] std::string name() const;
    void set_name(std::string name);
    [[nodiscard]] std::string presence() const;
    // Answers whether the presence changed.
    bool swap_presence(std::string_view presence);

    [[nodiscard]] std::uint64_t interval_secs() const { return interval_secs_.load(); }
    // Stores at least 5 s.
    void store_interval(std::uint64_t secs);
    // Stores the interval and answers whether the effective one changed.
    bool set_interval(std::uint64_t secs, DownSince link_down);
    [[nodiscard]] std::chrono::seconds effective_interval(DownSince link_down) const;

    [[nodiscard]] std::uint64_t socket_contract() const override { return socket_contract_.load(); }
    void set_socket_contract(std::uint64_t contract) { socket_contract_.store(contract); }
    [[nodiscard]] std::uint64_t socket_interval() const { return socket_interval_.load(); }
    void set_socket_interval(std::uint64_t secs) { socket_interval_.store(secs); }

    // True exactly for HTTP 429, after which the back-off is recorded: it
    // only ever ends later, and only its start is logged.
    bool note_status(int status, const net::ResponseHeaders& headers);
    // Left of the back-off; none when there is none or it has passed.
    [[nodiscard]] std::optional<std::chrono::nanoseconds> throttled_for() const;

    // A beat at once: raises the beat-now flag and wakes the loop.
    void kick_now() override;
    [[nodiscard]] bool take_kick_now() { return beat_now_.exchange(false); }
    // The realtime link came up, or stayed down past its grace: the next
    // kick settles with the fast timing; wakes the loop.
    void signal_link_changed() override;
    [[nodiscard]] bool take_link_changed() { return kick_fast_.exchange(false); }
    // Wakes the loop without a flag.
    void wake() { kick_.notify_one(); }

    // Raised by one at every start and stop of the loop; every wait of a run
    // is followed by a comparison with it.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> registered{false};  // the current run registered
    std::atomic<bool> running{false};     // a loop runs for a signed-in person
    std::atomic<bool> goodbye_sent{false};
    std::atomic<bool> focused{false};         // as last reported
    std::atomic<std::uint8_t> activity{0};    // an ActivityState, as last seen
    std::atomic<bool> socket_reported{false};  // the last beat said the link was up

private:
    const std::string machine_uid_;
    const std::string app_version_;
    const std::optional<net::HttpClient> client_;
    rt::Clock* const clock_;
    const std::function<DownSince()> link_;
    const Owners owners_;
    rt::Notify kick_;

    struct Registration {
        bool known = false;
        std::uint64_t generation = 0;
        std::uint64_t id = 0;
    };
    mutable std::mutex registration_mutex_;
    Registration registration_;  // guarded by registration_mutex_
    mutable std::mutex name_mutex_;
    std::string name_;  // guarded by name_mutex_
    mutable std::mutex presence_mutex_;
    std::string presence_{"reconnecting"};  // guarded by presence_mutex_
    mutable std::mutex throttle_mutex_;
    std::optional<std::chrono::steady_clock::time_point> throttle_until_;  // guarded by throttle_mutex_

    std::atomic<std::uint64_t> interval_secs_{start_interval_secs};
    std::atomic<std::uint64_t> socket_contract_{0};
    std::atomic<std::uint64_t> socket_interval_{0};
    std::atomic<bool> beat_now_{false};
    std::atomic<bool> kick_fast_{false};
};

}  // namespace corvane::machine
