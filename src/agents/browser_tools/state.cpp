/*
 * Holds each session's record and the steps by which a tool call gets permission, waits and is
 * logged. `ensure` has to create the record first; the other look-ups refuse or do nothing without
 * it. `raise_consent` opens the question and moves the record's change counter, `wait_for` sleeps
 * on that counter until its test holds, and `consent_now` and `still_driving` turn the result into
 * a go-ahead or a refusal. `commit_step` then records the action, unless the given watcher saw an
 * interruption. Journal events are built under sessions_mutex but sent after it is released.
 */
#include "agents/browser_tools/state.h"

#include <cstdlib>
#include <limits>

#include "agents/browser_tools/words.h"
#include "durable/durable.h"
#include "durable/file_ops.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/timeout.h"

namespace corvane::agents::browser_tools {

namespace {

constexpr std::string_view state_log = "corvane::agents::browser";

}  // namespace

std::chrono::nanoseconds ask_wait_from(const char* text) {
    if (text == nullptr) return default_ask_wait;
    std::string_view digits{text};
    // One leading plus sign is accepted, so "+500" means 500 ms; a plus alone leaves no digits and
    // gives the default.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return default_ask_wait;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return default_ask_wait;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks for room before multiplying, as unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 just fits in 64 bits, while a 6 gives
        // the default.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return default_ask_wait;
        value = value * 10 + digit;
    }
    // Saturates rather than wraps, so a huge wait means "until answered".
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
    // Nanoseconds in 64 bits hold at most 9223372036854 whole milliseconds, so 10000000000000 is a
    // valid setting but becomes the longest duration.
    if (value > most) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds{static_cast<std::int64_t>(value)};
}

Clock::time_point deadline_after(Clock::time_point now, std::chrono::nanoseconds wait) {
    // A zero or negative wait is already over, and returning here keeps the subtraction below
    // about future instants only.
    if (wait <= std::chrono::nanoseconds::zero()) return now;
    // Compares the wait with the room left on the clock instead of adding first, because `now`
    // plus the longest duration would overflow.
    const auto room = Clock::time_point::max() - now;
    if (wait >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(wait);
}

std::string_view Consent::wire() const {
    switch (state) {
        case State::none: return "none";
        case State::asked: return "asked";
        case State::granted: return "granted";
        case State::refused: return "refused";
        case State::stopped: return "stopped";
    }
    return "none";
}

nlohmann::ordered_json Step::json() const {
    nlohmann::ordered_json value;
    value["n"] = n;
    value["tool"] = name_of(tool);
    value["words"] = words;
    // An absent quote or url is written as null, not left out, so a step has the same keys each
    // time.
    value["quote"] = quote ? nlohmann::ordered_json(*quote) : nlohmann::ordered_json(nullptr);
    value["url"] = url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr);
    value["at"] = at;
    return value;
}

nlohmann::ordered_json Driving::ask_json(const Ask& ask) const {
    nlohmann::ordered_json value;
    value["id"] = ask.id;
    value["agent"] = agent;
    value["workspace"] = workspace;
    value["at"] = ask.at;
    // The kind follows from whether a site is attached; a consent ask carries no host or address
    // fields.
    value["kind"] = ask.site ? "site" : "consent";
    if (ask.site) {
        value["host"] = ask.site->host;
        value["host_port"] = ask.site->host_port;
        value["url"] = ask.site->url;
    }
    return value;
}

boost::asio::awaitable<void> Watcher::wait() {
    // A copy waits, so the move stays unseen for `moved` and commit_step.
    auto probe = receiver_;
    static_cast<void>(co_await probe.changed());
}

// `clock` may refer to this object's own `system_clock`, which is why that member is declared
// first and why an Inner has to stay where it was built.
Inner::Inner(NewOptions options)
    : sites_path{std::move(options.sites_path)},
      env{std::move(options.env)},
      clock{options.clock != nullptr ? *options.clock : system_clock},
      ops{options.ops != nullptr ? *options.ops : durable::system_ops()},
      runtime{options.runtime} {}

BrowserToolsState::BrowserToolsState(NewOptions options)
    : inner_{std::make_shared<Inner>(std::move(options))} {
    if (inner_->sites_path) {
        // No lock is needed here, since no other handle can reach this Inner yet.
        if (auto bytes = durable::read(*inner_->sites_path, inner_->ops)) inner_->sites = SitesFile::read(*bytes);
    }
    inner_->ask_wait = ask_wait_from(std::getenv(std::string{ask_wait_variable}.c_str()));
}

// The lock is released while the environment is asked for the session's facts. Two callers can
// therefore both get this far; try_emplace keeps the record that was entered first, with whatever
// consent or steps it has gained, and drops the second set of facts.
std::expected<void, Reply> BrowserToolsState::ensure(std::string_view sid) {
    const std::string key{sid};
    {
        std::lock_guard lock{inner_->sessions_mutex};
        if (inner_->sessions.contains(key)) return {};
    }
    auto facts = inner_->env->session(sid);
    if (!facts) return std::unexpected(Reply::refuse(std::string{not_running}));
    std::lock_guard lock{inner_->sessions_mutex};
    inner_->sessions.try_emplace(key, std::move(*facts));
    return {};
}

// True only for the call that actually raised the question. The state is tested and changed under
// one lock, so concurrent first calls ask the person once, and a refused or stopped session is not
// asked again.
bool BrowserToolsState::raise_consent(std::string_view sid) {
    nlohmann::ordered_json event;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(std::string{sid});
        if (found == inner_->sessions.end()) return false;
        auto& record = found->second;
        if (record.consent.state != Consent::State::none) return false;
        Ask ask{.id = new_id(), .at = now_secs(inner_->clock.wall_now())};
        // The id ties the consent state to its entry in `asks`.
        record.consent = Consent{.state = Consent::State::asked, .ask = ask.id};
        event["event"] = "ask";
        // Serialised before the ask is moved into the list on the next line.
        event["ask"] = record.ask_json(ask);
        record.asks.push_back(std::move(ask));
        Driving::wake(*record.changes);
    }
    // Sent after the lock is released, because the journal must not be called while sessions_mutex
    // is held.
    inner_->env->journal(sid, std::move(event));
    return true;
}

// Maps the consent state to a go-ahead or a refusal without waiting. A question not yet raised and
// one still open get the same reply, marked as asked but unanswered, so the agent can tell it from
// a final refusal.
std::expected<void, Reply> BrowserToolsState::consent_now(std::string_view sid) {
    auto state = with(sid, [](Driving& record) { return record.consent.state; });
    if (!state) return std::unexpected(std::move(state.error()));
    switch (*state) {
        case Consent::State::none:
        case Consent::State::asked: {
            nlohmann::ordered_json fields;
            fields["asked"] = true;
            fields["answered"] = false;
            return std::unexpected(Reply::refuse_with(std::string{not_answered}, std::move(fields)));
        }
        case Consent::State::granted: return {};
        case Consent::State::refused: return std::unexpected(Reply::refuse(std::string{consent_refused}));
        case Consent::State::stopped: return std::unexpected(Reply::refuse(std::string{consent_stopped}));
    }
    return {};
}

std::expected<void, Reply> BrowserToolsState::still_driving(std::string_view sid) {
    // Consent is checked before the pause, so a session that was stopped during a take-over hears
    // that it was stopped, not that it should wait.
    if (auto consent = consent_now(sid); !consent) return consent;
    auto paused = with(sid, [](Driving& record) { return record.paused; });
    if (!paused) return std::unexpected(std::move(paused.error()));
    if (*paused) return std::unexpected(Reply::refuse(std::string{taken_over}));
    return {};
}

// Finds the reason for an interruption after the fact. The cause may have passed by then, for
// instance when the person has already handed the browser back; the action was still cut short, so
// the reply falls back to the take-over words.
Reply BrowserToolsState::interrupted(std::string_view sid) {
    if (auto driving = still_driving(sid); !driving) return std::move(driving.error());
    return Reply::refuse(std::string{taken_over});
}

std::chrono::nanoseconds BrowserToolsState::ask_wait() const {
    std::lock_guard lock{inner_->ask_wait_mutex};
    return inner_->ask_wait;
}

std::chrono::nanoseconds BrowserToolsState::wait_left(std::optional<Clock::time_point> deadline) const {
    // Without a call there is no deadline to count down.
    if (!deadline) return ask_wait();
    const auto now = inner_->clock.monotonic_now();
    if (*deadline <= now) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
}

std::expected<std::uint64_t, Reply> BrowserToolsState::commit_step(std::string_view sid, Tool tool, std::string words,
                                                                   std::optional<std::string> quote,
                                                                   std::optional<std::string> url,
                                                                   const Watcher* since) {
    nlohmann::ordered_json event;
    std::uint64_t number = 0;
    {
        std::lock_guard lock{inner_->sessions_mutex};
        auto found = inner_->sessions.find(std::string{sid});
        if (found == inner_->sessions.end()) return std::unexpected(Reply::refuse(std::string{ended}));
        auto& record = found->second;
        // The watcher is tested under the same lock that guards the step list, immediately before
        // the number is taken. A null `since` records without this test.
        if (since == nullptr || !since->moved()) {
            // Numbers start at 1, which leaves 0 free to mean that nothing was recorded.
            number = record.next_step++;
            Step step{.words = std::move(words),
                      .quote = std::move(quote),
                      .url = std::move(url),
                      .tool = tool,
                      .n = number,
                      .at = now_secs(inner_->clock.wall_now())};
            event["event"] = "step";
            event["step"] = step.json();
            // The list is trimmed from the front but numbers are not reused: step 201 pushes out
            // step 1 and keeps n = 201.
            record.steps.push_back(std::move(step));
            while (record.steps.size() > max_steps) record.steps.pop_front();
        }
    }
    // Must stay outside the block above: `interrupted` takes sessions_mutex again, and the mutex
    // is not recursive.
    if (number == 0) return std::unexpected(interrupted(sid));
    inner_->env->journal(sid, std::move(event));
    return number;
}

boost::asio::awaitable<void> BrowserToolsState::refresh_mockups(std::string sid) {
    auto gid = with(sid, [](Driving& record) { return record.gid; });
    if (!gid) co_return;
    auto read = co_await inner_->env->mockup_sites(*gid);
    if (!read) log::info(state_log, "agents: browser: the workspace's mockups could not be read ({}); every host asks",
                         read.error());
    // A failed read stores an empty list over the old one, so mockups known earlier are no longer
    // let through as mockups until a later read succeeds.
    auto rows = read ? std::move(*read) : std::vector<MockupSite>{};
    // The session may have ended during the read; then there is nothing to update and the refusal
    // is dropped.
    static_cast<void>(with(sid, [&](Driving& record) { record.mockups = std::move(rows); }));
}

// Gives no result: a true test, a missing record and the time limit all just end the wait, so the
// caller has to look at the record again to learn which it was.
boost::asio::awaitable<void> BrowserToolsState::wait_for(std::string sid, Clock::time_point limit,
                                                         std::function<bool(const Driving&)> test) {
    for (;;) {
        std::optional<Watcher> watcher;
        {
            std::lock_guard lock{inner_->sessions_mutex};
            auto found = inner_->sessions.find(sid);
            // The test runs under sessions_mutex, so it may only look at the record it is given
            // and must not call back into the state.
            if (found == inner_->sessions.end() || test(found->second)) co_return;
            // Subscribed under the same lock as the test. A change made after the lock is released
            // then counts as new to this watcher, so it cannot slip by between the test and the
            // wait.
            watcher.emplace(found->second.watch(*found->second.changes));
        }
        const auto now = inner_->clock.monotonic_now();
        if (limit <= now) co_return;
        // Worked out from the fixed limit in each round, so repeated wake-ups do not lengthen the
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - now);
        // Waking means only that something in the record changed, so the loop goes back to test
        // again. A removed record closes its counter, which also ends this wait, and the next
        // look-up then finds nothing.
        auto woke = co_await rt::timeout(inner_->clock, left, watcher->wait());
        if (!woke) co_return;
    }
}

}  // namespace corvane::agents::browser_tools
