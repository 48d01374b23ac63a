#pragma once

// The GitHub report this computer shows the platform, and the process's one
// GitHub job slot. Depends only on the process groups, so the agent side's
// stop paths can end the job.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agents/connection/process/process.h"
#include "rt/locked.h"
#include "text/words.h"

namespace corvane::auth {
struct AuthContext;
}

namespace corvane::headless::github {

// The device login's progress, as the platform sees it.
struct Login {
    enum class State : std::uint8_t { idle, starting, device_code, signed_in, failed, abandoned };
    State state = State::idle;
    std::optional<std::string> verification_url{};
    std::optional<std::string> user_code{};
    friend bool operator==(const Login&, const Login&) = default;
};

// GitHub's state on this computer, as the platform sees it.
struct Report {
    bool installed = false;
    std::optional<std::string> version{};
    enum class State : std::uint8_t { unknown, missing, signed_in, signed_out };
    State state = State::unknown;
    std::optional<std::string> username{};
    std::optional<std::uint64_t> checked_at{};  // Unix seconds; none only before any check
    Login login{};
    friend bool operator==(const Report&, const Report&) = default;
};

inline constexpr auto login_words = text::words<Login::State>({
    {Login::State::idle, "idle"},
    {Login::State::starting, "starting"},
    {Login::State::device_code, "device_code"},
    {Login::State::signed_in, "signed_in"},
    {Login::State::failed, "failed"},
    {Login::State::abandoned, "abandoned"},
});

inline constexpr auto report_words = text::words<Report::State>({
    {Report::State::unknown, "unknown"},
    {Report::State::missing, "missing"},
    {Report::State::signed_in, "signed_in"},
    {Report::State::signed_out, "signed_out"},
});

// Whom a GitHub job acts for. Any sign-in change (another generation,
// person or origin) gives another authority.
struct Authority {
    std::string api_origin;
    std::uint64_t user_id = 0;
    std::uint64_t sign_in_generation = 0;
    friend bool operator==(const Authority&, const Authority&) = default;

    // "not_owner" when the context has no numeric user id.
    [[nodiscard]] static std::expected<Authority, std::string> of(const auth::AuthContext& context);
};

enum class Force { no, yes };

// What the slot holds. Every claim and reset moves the ticket on and kills
// the group of the newest `gh` child, so a superseded job can neither start
// children nor publish, and a login waiting for the person ends with it.
struct Runtime {
    Report report{};  // the last published report
    std::optional<Authority> authority{};
    std::uint64_t ticket = 0;
    std::optional<agents::process::ProcessTree> child{};
    bool busy = false;

    // A new job's ticket, the login progress of the report cleared; another
    // authority resets the slot first. "github_busy" while a job holds the
    // slot and the claim is not forced.
    [[nodiscard]] std::expected<std::uint64_t, std::string> claim(const Authority& claimant, Force force);
    // Ends whatever the slot holds; the default report, serving `serving`.
    void reset(std::optional<Authority> serving);
};

// The slot behind a blocking mutex, held only for bookkeeping: never across
// a wait for a child or the network. Lock order: the sign-in commit fence
// first. An exception while it is held ends the process.
using Slot = rt::Locked<Runtime>;

// The process's one slot, created on first use.
[[nodiscard]] Slot& runtime();

// The agent side's shutdown: the job ends and the slot serves nobody.
void cancel();

}  // namespace corvane::headless::github
