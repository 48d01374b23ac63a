/*
 * Keeps the timing rules of the heartbeat and the state its threads share. The free functions work
 * out the back-off, the beat interval and the settle window from values and times passed in, and
 * MachineState feeds the first two from its clock, headers and atomics. Strings, the registration
 * and the back-off's end sit behind one mutex each, while single numbers and flags are atomics. A
 * stored registration counts only for the loop generation that stored it.
 */
#include "machine/state.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "log/log.h"
#include "rt/clock.h"
#include "rt/random_id.h"
#include "text/case.h"
#include "text/trim.h"
#include "ua/ua.h"

namespace corvane::machine {

namespace {

constexpr std::string_view log_target = "corvane::machine";

// Stateless, so one instance serves every state and thread.
rt::SystemClock system_clock;

// A header value as HTTP reads it as text: visible ASCII, blanks and tabs.
bool header_text(std::string_view value) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they miss the
    // lower bound, as positive ones the upper.
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The first matching header wins. The view points into headers, so it must be used while they
// live, as note_status does.
std::optional<std::string_view> retry_after_of(const net::ResponseHeaders& headers) {
    constexpr std::string_view name = "retry-after";
    for (const auto& [key, value] : headers) {
        if (text::equal_ignoring_case(key, name)) return std::string_view{value};
    }
    return std::nullopt;
}

}  // namespace

// Only whole seconds count: " 45 " gives 45, "0" gives 1 and "600" gives 120. An empty value,
// "-5", "1.5" or a date in words gives the default of 30.
std::uint64_t backoff_secs(std::optional<std::string_view> retry_after) {
    if (!retry_after || !header_text(*retry_after)) return default_backoff_secs;
    std::string_view digits = text::trim(*retry_after, " \t");
    // std::from_chars accepts no plus sign, so one is taken off here. "+5" gives 5; "++5" still
    // fails the digit check and gives 30.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return default_backoff_secs;
    std::uint64_t secs = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // A number too large for 64 bits, such as twenty nines, ends here with 30 and never reaches
    // the clamp to 120.
    if (error != std::errc{} || end != digits.data() + digits.size()) return default_backoff_secs;
    return std::clamp(secs, shortest_backoff_secs, longest_backoff_secs);
}

std::chrono::seconds effective_interval(std::uint64_t interval_secs, std::uint64_t socket_contract,
                                        std::uint64_t socket_interval, DownSince link_down,
                                        std::chrono::system_clock::time_point now) {
    // With a contract, 300 agreed and 60 as the latest, a link down for 20 s gives 300, and at
    // exactly 90 s it gives 60. The wall clock can be set back, so a now earlier than the start of
    // the outage counts as inside the grace.
    const bool agreed_holds = socket_contract != 0 && link_down && socket_interval != 0 &&
                              (now < *link_down || now - *link_down < contract_grace);
    const std::uint64_t secs = std::max(least_interval_secs, agreed_holds ? socket_interval : interval_secs);
    return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(secs)};
}

// With slow_timing, a first kick at 0 s, the last at 1 s and a beat begun at -10 s, the kicks
// alone would end the window at 2.5 s, but the beat gap moves it to 20 s. With fast_timing the gap
// ends at -5 s, so 2.5 s stands.
std::optional<std::chrono::nanoseconds> kick_wait(const KickTiming& timing,
                                                  std::chrono::steady_clock::time_point first_kick,
                                                  std::chrono::steady_clock::time_point last_kick,
                                                  std::optional<std::chrono::steady_clock::time_point> last_beat,
                                                  std::chrono::steady_clock::time_point now) {
    auto deadline = std::min(last_kick + timing.quiet, first_kick + timing.longest);
    // Applied after the cap on the longest delay, so the gap between beats wins over it.
    if (last_beat) deadline = std::max(deadline, *last_beat + timing.after_beat);
    if (deadline <= now) return std::nullopt;
    return deadline - now;
}

std::expected<net::HttpClient, net::HttpError> shared_client(rt::Runtime& runtime, std::size_t body_limit) {
    return net::HttpClient::create(runtime,
                                   net::HttpClientOptions{.user_agent = std::string{ua::ua()}, .max_body = body_limit});
}

// An empty id is replaced here, once, and the parts kept const can be handed out by reference
// without a lock. The name can change later and so has its own mutex.
MachineState::MachineState(MachineDeps deps)
    : machine_uid_{deps.machine_uid.empty() ? rt::random_uuid() : std::move(deps.machine_uid)},
      app_version_{std::move(deps.app_version)},
      client_{std::move(deps.client)},
      clock_{deps.clock != nullptr ? deps.clock : &system_clock},
      link_{std::move(deps.link)},
      owners_{std::move(deps.owners)},
      name_{std::move(deps.name)} {}

MachineState::~MachineState() = default;

DownSince MachineState::link() const {
    // Without a link function the outage dates from the epoch, so its grace is long over and the
    // agreed interval is not used.
    if (!link_) return std::chrono::system_clock::time_point{};
    return link_();
}

std::optional<std::uint64_t> MachineState::current_machine_id() const {
    const std::lock_guard lock{registration_mutex_};
    // Raising generation is enough to make an old id invalid: one stored under run 3 reads as none
    // once the generation is 4.
    if (!registration_.known || registration_.generation != generation.load()) return std::nullopt;
    return registration_.id;
}

// Keeps a late answer of an ended run from replacing the current registration. If the generation
// moves just after the check, the entry still carries its own run and current_machine_id ignores
// it. An id of none is stored too and clears what was known.
bool MachineState::store_registration(std::uint64_t run, std::optional<std::uint64_t> id) {
    const std::lock_guard lock{registration_mutex_};
    if (!running.load() || generation.load() != run) return false;
    registration_ = Registration{.known = id.has_value(), .generation = run, .id = id.value_or(0)};
    return true;
}

void MachineState::forget_registration() {
    const std::lock_guard lock{registration_mutex_};
    registration_.known = false;
}

std::string MachineState::name() const {
    const std::lock_guard lock{name_mutex_};
    return name_;
}

void MachineState::set_name(std::string name) {
    const std::lock_guard lock{name_mutex_};
    name_ = std::move(name);
}

std::string MachineState::presence() const {
    const std::lock_guard lock{presence_mutex_};
    return presence_;
}

// Comparing and writing under one lock means that, of two threads bringing the same new value,
// only one is told it changed.
bool MachineState::swap_presence(std::string_view presence) {
    const std::lock_guard lock{presence_mutex_};
    if (presence_ == presence) return false;
    presence_ = std::string{presence};
    return true;
}

void MachineState::store_interval(std::uint64_t secs) { interval_secs_.store(std::max(secs, least_interval_secs)); }

// Compares what the loop would wait, not what is stored: while an agreed 300 holds in an outage,
// storing 60 answers false.
bool MachineState::set_interval(std::uint64_t secs, DownSince link_down) {
    const auto before = effective_interval(link_down);
    store_interval(secs);
    return effective_interval(link_down) != before;
}

std::chrono::seconds MachineState::effective_interval(DownSince link_down) const {
    return machine::effective_interval(interval_secs_.load(), socket_contract_.load(), socket_interval_.load(),
                                       link_down, clock_->wall_now());
}

bool MachineState::note_status(int status, const net::ResponseHeaders& headers) {
    if (status != 429) return false;
    const std::uint64_t secs = backoff_secs(retry_after_of(headers));
    // Monotonic time, so setting the computer's clock neither stretches nor shortens the back-off.
    const auto now = clock_->monotonic_now();
    const auto end = now + std::chrono::seconds{static_cast<std::chrono::seconds::rep>(secs)};
    bool started = false;
    {
        const std::lock_guard lock{throttle_mutex_};
        // Must be worked out before the end is moved. With a back-off until 30 s, a 429 at 10 s
        // asking for 5 s leaves 30, and one at 25 s asking for 30 s moves it to 55; neither counts
        // as a start.
        started = !throttle_until_ || *throttle_until_ <= now;
        if (!throttle_until_ || *throttle_until_ < end) throttle_until_ = end;
    }
    if (started)
        log::warn(log_target, "machine: Corvane asked this computer to slow down (HTTP 429) — its own requests wait {}s",
                  secs);
    return true;
}

std::optional<std::chrono::nanoseconds> MachineState::throttled_for() const {
    const auto now = clock_->monotonic_now();
    const std::lock_guard lock{throttle_mutex_};
    if (!throttle_until_ || *throttle_until_ <= now) return std::nullopt;
    return *throttle_until_ - now;
}

void MachineState::kick_now() {
    // Raised before the wake-up, so the woken loop always finds it.
    beat_now_.store(true);
    kick_.notify_one();
}

// Leaves the beat-now flag alone, so this asks for a faster settle, not for a beat at once. The
// flag goes up before the wake-up, as in kick_now.
void MachineState::signal_link_changed() {
    kick_fast_.store(true);
    kick_.notify_one();
}

}  // namespace corvane::machine
