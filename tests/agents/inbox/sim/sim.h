#pragma once

// A simulation of the answer path: the program's real gate, input queue,
// outbox, flush, delivery, start-up refill, restart recovery's settles,
// supervisor refusals, update exit, admission blocks and pruning, in one
// process against the kit's fake platform, which also counts every answer
// it receives. A schedule of steps (from a seed or from a fuzzer's bytes)
// drives it under a manual clock; every step runs to its end before the
// next, so the same schedule always gives the same run.
//
// What stands in for the rest: the platform is the kit's fake over HTTP;
// a session is its sink's calls on the queue (accept, the dispatch and
// cancel receipts, the acknowledgement, the result) in the order a session
// makes them, and its replies through the gate; the disk is a file-call
// table that fails chosen writes and loses what a stopped program would
// still have written; restart recovery's exchange with the platform is its
// answer handed to the settle (status_refused) directly.
//
// The invariants, checked after every step and once more after the drain
// (faults stopped, every post answered 200, time run on):
// - a request gets at most one distinct answer (the same answer twice is
//   allowed: a post whose reply was lost is posted again);
// - every request the platform still offers ends with an answer;
// - no queue edit is refused once the faults stop, and pruning brings the
//   queue's file back under its size limit;
// - nothing stays owed: no outbox entry, no reply or notice the queue
//   still owes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agents::sim {

enum class Kind : std::uint8_t {
    offer_new,         // the platform offers a new request to session a
    offer_again,       // the platform offers request a·256+b again (answered or not)
    dispatch,          // session a starts its oldest queued input
    reply,             // session a's running turn ends with a reply
    fail_unstarted,    // session a fails its queued inputs
    cancel,            // the person cancels session a's queued inputs
    close,             // session a ends (its queued inputs fail)
    drain,             // session a stops taking work: new asks park with the supervisor
    supervisor_refuse, // the supervisor refuses its oldest parked ask
    update_exit,       // the update exit returns every queued and parked ask; the program restarts
    admission_block,   // admission blocks session a's oldest queued input (b odd: a quota block)
    recovery_settle,   // restart recovery answers for an input no session runs (b odd: refused, else unconfirmed)
    flush,             // the outbox flush
    prune_tick,        // the pruning tick
    health_tick,       // the queue's health watch retries a frozen queue's save
    answers,           // the platform answers posts from now on with mode a (200, 409, 410, 503, none)
    queue_write_fails, // one more of the queue's next writes fails
    outbox_write_fails,// one more of the outbox's next writes fails
    disk_full,         // every write fails with ENOSPC
    disk_empties,      // writes succeed again
    restart,           // the program stops and starts again from its files
    clock_tick,        // the clock moves 1 s
    clock_prune,       // the clock moves 5 s
    clock_backoff,     // the clock moves 5 min
    clock_day,         // the clock moves 24 h and a minute
    supervisor_restart,// the supervisor restarts session a, taking its running input from its turn
    fsync_fails,       // one more of the next flushes of a file fails (a even: the queue's, odd: the outbox's)
    folder_flush_fails,// one more of the folder flushes after a file's next renames fails (a as above)
    crash,             // the program stops at its (a % 12 + 1)-th file call from now, inside a step, and
                       // starts again from its files
    wall_forward,      // the wall clock alone jumps forward (a picks 5 s, 5 min, 1 h or a day and a minute)
    wall_back,         // the wall clock alone jumps back (a as above)
};
inline constexpr std::size_t kind_count = static_cast<std::size_t>(Kind::wall_back) + 1;

struct Step {
    Kind kind = Kind::flush;
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Step&, const Step&) = default;
};

struct Schedule {
    // The input queue's size limit; none for the program's own.
    std::optional<std::uint64_t> queue_limit;
    std::vector<Step> steps;
};

// A schedule of `steps` steps drawn from `seed` alone.
[[nodiscard]] Schedule from_seed(std::uint64_t seed, std::size_t steps);
// A schedule read from bytes: the first picks the limit, then three bytes a
// step.
[[nodiscard]] Schedule from_bytes(std::span<const std::uint8_t> bytes);

struct Failure {
    std::string invariant;
    // What broke it, in a few words (the kinds of the two answers, the
    // standing of an unanswered request, what is owed): the shrinker keeps
    // a schedule only while both stay the same.
    std::string cause;
    std::string detail;
    // The step after which it was seen; the schedule's size for the drain.
    std::size_t step = 0;
};

// The process's private display, which the program's states need, started
// once; run() starts it itself when needed. A fuzzer calls it before it
// forks its runs, so they share one display.
void prepare();
// Runs the schedule, then the drain; the first invariant broken, if any.
[[nodiscard]] std::optional<Failure> run(const Schedule& schedule);
// A shorter schedule that still breaks the same invariant: halves, then
// quarters and so on, then single steps dropped while the failure stays.
[[nodiscard]] Schedule shrink(Schedule schedule, const Failure& failure);
// One line per step, as "12 offer_again 0 3".
[[nodiscard]] std::string describe(const Schedule& schedule);
// A schedule written by hand: "limit 2000;" first or not, then steps as
// "offer_new 0 0; close 0 0; ..." (a step's numbers may be left out).
// None when a word is not a step's.
[[nodiscard]] std::optional<Schedule> parse(std::string_view text);

}  // namespace corvane::agents::sim
