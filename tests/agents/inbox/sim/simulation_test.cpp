// The answer path's simulation on fixed seeds, each for a fixed number of
// steps; SIM_SEED (one seed, or "first-last") and SIM_STEPS in the
// environment run others. A failing seed prints its schedule, shrunk.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sim.h"

namespace corvane::agents::sim {
namespace {

struct Seeds {
    std::vector<std::uint64_t> seeds;
    std::size_t steps = 0;
};

Seeds chosen(std::vector<std::uint64_t> fixed, std::size_t steps) {
    Seeds out{.seeds = std::move(fixed), .steps = steps};
    if (const char* given = std::getenv("SIM_STEPS")) out.steps = std::stoull(given);
    if (const char* given = std::getenv("SIM_SEED")) {
        const std::string text{given};
        const auto dash = text.find('-');
        const auto first = std::stoull(text.substr(0, dash));
        const auto last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
        out.seeds.clear();
        for (auto seed = first; seed <= last; ++seed) out.seeds.push_back(seed);
    }
    return out;
}

void run_seeds(const Seeds& seeds) {
    const auto began = std::chrono::steady_clock::now();
    for (const auto seed : seeds.seeds) {
        const auto schedule = from_seed(seed, seeds.steps);
        const auto failure = run(schedule);
        if (!failure) continue;
        // SIM_SHRINK=0 skips the shrinking, for a long search over many seeds.
        const char* shrinking = std::getenv("SIM_SHRINK");
        const auto shrunk = shrinking != nullptr && std::string{shrinking} == "0" ? schedule : shrink(schedule, *failure);
        const auto again = run(shrunk);
        ADD_FAILURE() << "seed " << seed << ", " << seeds.steps << " steps: \"" << failure->invariant << "\" ("
                      << failure->cause << ") broken after step " << failure->step << ": " << failure->detail << "\nshrunk to "
                      << shrunk.steps.size() << " steps"
                      << (again ? ": \"" + again->invariant + "\": " + again->detail : std::string{}) << "\n"
                      << describe(shrunk);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    std::printf("%zu seeds of %zu steps in %.1f s\n", seeds.seeds.size(), seeds.steps, took.count());
}

// SIM_SCHEDULE in the environment runs one schedule written by hand, as
// "limit 1300; offer_new 0; restart" (sim.h lists the steps).
TEST(Simulation, AScheduleByHand) {
    const char* given = std::getenv("SIM_SCHEDULE");
    if (given == nullptr) GTEST_SKIP() << "SIM_SCHEDULE is not set";
    const auto schedule = parse(given);
    ASSERT_TRUE(schedule) << "not a schedule: " << given;
    // SIM_REPEAT runs it that many times in this process, as a search's
    // shrinking does.
    const char* repeat = std::getenv("SIM_REPEAT");
    for (int again = repeat != nullptr ? std::stoi(repeat) : 1; again > 1; --again) static_cast<void>(run(*schedule));
    // SIM_FIRST runs another schedule before it in this process.
    if (const char* first = std::getenv("SIM_FIRST"))
        if (const auto before = parse(first)) static_cast<void>(run(*before));
    const auto failure = run(*schedule);
    EXPECT_FALSE(failure) << "\"" << failure->invariant << "\" (" << failure->cause << ") broken after step "
                          << failure->step << ": " << failure->detail << "\n" << describe(*schedule);
}

// Each a short schedule that once took a request to two answers, to none,
// or left the queue wedged or owing.
struct Known {
    std::string_view name;
    std::string_view schedule;
};
constexpr Known known[] = {
    // A turn whose result could not be saved has its reply held by a 503;
    // the supervisor's restart then notes the request refused (the outbox
    // holds the reply, so nothing is sent), and once the reply is posted the
    // next offer gets the restart's notice as well.
    {"an owed notice that nothing clears",
     "offer_new 0; dispatch 0; answers 6; queue_write_fails; reply 0; supervisor_restart 0; health_tick; answers 0; "
     "clock_backoff; flush; offer_again 0 0"},
    // The refusals of asks a full queue could not take are written past
    // its small limit; then a queued input's turn cannot be acknowledged,
    // though the edit does not grow the file.
    {"answers past the size limit wedge the queue", "limit 1300; offer_new 0; offer_new 1; offer_new 1; offer_new 1"},
    // The same queue after a restart: restart recovery cannot count its
    // answers, so the queued input is never settled nor answered. Once the
    // count was mended, the platform took recovery's move of that input,
    // and the target session's acknowledgement of its turn, refused as
    // full, gave it up unrun.
    {"answers past the size limit stop recovery's count",
     "limit 1300; offer_new 0; offer_new 1; offer_new 1; offer_new 1; restart"},
    // A request queued behind a running turn, on a queue past its small
    // limit: its turn's acknowledgement, refused as full, gave it up with a
    // failure notice though the queue already held it.
    {"a queued request's acknowledgement refused as full", "limit 1412; offer_new 2; offer_new 2; offer_new 1"},
    // The program stops with a queued input; restart recovery settles it
    // unconfirmed, with no notice, and its re-offer then gets nothing.
    {"an unconfirmed settle reads as told", "offer_new 0; restart"},
    // A reply accepted while the queue could not record it, loaded at the
    // next start a day later: its one record try fails and it expires in
    // the same flush, while the queue still awaits it.
    {"an answered reply expires when its record fails once",
     "offer_new 0; dispatch 0; answers 6; reply 0; answers 0; clock_backoff; queue_write_fails; flush; clock_day; "
     "restart; queue_write_fails; flush"},
    // The refusal of an ask the queue could not take stays in memory while
    // its notice waits in the outbox; after a restart the re-offer runs as
    // new, and the request gets the notice and the reply.
    {"a refusal in memory and its notice on disk",
     "answers 6; queue_write_fails; queue_write_fails; offer_new 0; restart; answers 0; offer_again 0 0; flush; "
     "dispatch 0; reply 0"},
    // A quota notice whose answer was lost expires after a day; the next
    // offer sends the notice again, without its retry time.
    {"a repeated quota notice keeps its retry time",
     "offer_new 0; answers 7; admission_block 0 1; clock_day; flush; offer_again 0 0"},
    // A refusal a frozen queue wrote through save_refusals, its notice then
    // posted: the notice's settle finds no record in memory, and the file
    // keeps the notice owed for good.
    {"a notice posted while its refusal is written frozen", "queue_write_fails; offer_new 0; restart"},
    // A notice whose post is lost and then expires after a day: nothing
    // settles what the queue owes for it.
    {"a notice that expires unposted", "answers 7; disk_full; offer_new 1; clock_day"},
    // A notice the platform took, though its answer was lost, whose outbox
    // entry was never saved: after a restart the queue owes it for good,
    // since the platform does not offer the request again.
    {"an owed notice without its outbox entry",
     "answers 7; queue_write_fails; outbox_write_fails; outbox_write_fails; offer_new 1; restart"},
    // A notice whose answers were lost for a day, tried once more past the
    // day: the outbox gave it up while the queue still owed it, and the
    // platform, which had taken it, never offered the request again.
    {"an owed notice given up by the outbox", "answers 7; queue_write_fails; offer_new 1; clock_day; flush"},
    // A refusal kept in memory, its notice accepted, and the program stopped
    // before either was written: the next run's outbox kept the accepted
    // notice for good, since nothing wrote the refusal its record waited for.
    {"an accepted notice whose refusal no run writes",
     "queue_write_fails; queue_write_fails; queue_write_fails; offer_new 0; restart"},
    // The same through a full disk, after a cancel.
    {"an accepted notice whose refusal a full disk lost",
     "disk_full; cancel; disk_empties; answers; queue_write_fails; offer_new; disk_full; restart"},
    // An accepted reply whose record met a frozen queue, the clock a day on:
    // its one record try past the day failed, and the outbox gave it up in
    // the same flush while the queue still awaited it.
    {"an accepted reply's record given up on its first try after a clock jump",
     "answers 6; offer_new 0; dispatch 0; reply 0; clock_backoff; queue_write_fails; answers 0; flush; clock_day; "
     "flush"},
    // A turn whose result a frozen queue could not save, its reply accepted
    // and its record failing past a day: the outbox gave the reply up, and
    // the supervisor's restart of the session then sent its notice as well.
    {"an accepted reply given up while its input stays open",
     "offer_new 119; dispatch 203; queue_write_fails; reply 233; clock_day; flush; supervisor_restart 140"},
    // The same before the reply was accepted: its posts lost for a day, the
    // outbox gave the unposted reply up, as the queue (which could not save
    // the turn's result) did not await it, and the restart's notice followed.
    {"an unposted reply given up while its input stays open",
     "limit 2713; offer_new 190; dispatch 106; disk_full; answers 103; reply 115; clock_day; disk_empties; flush; "
     "flush; supervisor_restart 211"},
    // A reply held by 503s whose turn the supervisor's restart then ended:
    // the gate noted the refusal as owing nothing beside the reply, and the
    // outbox gave the reply up after a day, leaving the request no answer.
    {"a held reply given up after a restart's refusal noted beside it",
     "limit 3005; offer_new 197; dispatch 74; queue_write_fails; answers 166; reply 137; supervisor_restart 122; "
     "clock_day; flush"},
    // A notice refused at a small limit whose answer was lost, the clock a
    // day on: the drain's first flush gave it up before trying it again.
    {"a notice given up before its try after a clock jump",
     "limit 3040; answers 175 131; queue_write_fails 165 54; offer_new 233 203; clock_day 151 249"},
    // A reply held only in memory (the outbox's save failed) when the
    // supervisor's restart ended its input: the restart's notice was noted
    // as owing nothing beside the reply, and a stop then lost the reply, so
    // the request had no answer.
    {"a reply in memory beside a restart's notice",
     "offer_new 0; dispatch 0; outbox_write_fails; disk_full; outbox_write_fails; answers 4; offer_new 2; "
     "disk_empties; reply 0; supervisor_restart 0; restart"},
    // The same reply taken by the platform before the restart, whose record
    // the full disk kept from the queue: owed beside it, the restart's
    // notice went out after the next start as a second answer.
    {"a reply the platform took beside a restart's notice",
     "offer_new 0; dispatch 0; disk_full; reply 0; supervisor_restart 0; disk_empties; health_tick; restart"},
    // Two parked copies of one request (the offer and its repeat), the
    // first refused after the session closed: pruning dropped the told
    // refusal, and the update exit's "app_update" for the second copy was a
    // second answer.
    {"a parked copy answered after its refusal was pruned",
     "drain 0; offer_new 0; offer_again 0 0; close 0; supervisor_refuse; prune_tick; update_exit"},
    // The engine's connection ends under a running turn (the person's close,
    // the supervisor's restart): the turn's end saved its result in the
    // queue's file on a runtime worker.
    {"a cut-off turn's result saved on a worker by a close", "offer_new 0; close 0"},
    {"a cut-off turn's result saved on a worker by a restart", "offer_new 0; supervisor_restart 0"},
    // The person stops an agent whose session a restart interrupted: the
    // suppression of its interrupted recovery wrote the queue's file on a
    // runtime worker.
    {"an agent's interrupted recovery suppressed on a worker", "offer_new 0; restart; person_stops 0"},
    // A dispatched input at a small limit, the program stopped: restart
    // recovery's classification records an operation with the turn's
    // checkpoint, which the limit refused, so the input was never marked
    // interrupted nor answered.
    {"restart recovery's classification refused past the limit", "limit 1751; offer_new 1; restart"},
    // Restart recovery's retry times are wall time, a minute ahead: set
    // back a day, the clock left them waiting a day.
    {"a recovery retry after the clock went back",
     "offer_new 220 50; offer_new 106 124; restart 227 1; health_tick 251 41; wall_back 211 250"},
    {"a cancelled input's settlement after the clock went back",
     "limit 1897; offer_new 232 227; answers 36 147; reply 7 213; restart 47 45; recovery_settle 16 32; wall_back 19 12"},
    // The person closes a session under a running turn, the queue's write
    // of the turn's end fails, and the program stops (inside the close, or
    // after it with the reply held in memory): the session's row says the
    // owner stopped it, which ends its recovery, and the request was held as
    // dispatched with nothing to answer it.
    {"a closed session's turn whose answer a stop lost",
     "offer_new 227 153; queue_write_fails 198 168; crash 173 24; close 224 135"},
    {"a closed session's turn whose answer a restart lost",
     "limit 1751; offer_new 98 153; crash 47 251; queue_write_fails 117 50; outbox_write_fails 85 140; close 38 226; "
     "restart 197 113"},
    // A request's ask whose turn acknowledgement met a 503 waits in its
    // session's queue; restart recovery then lets that session adopt an
    // interrupted session's queued inputs, the waiting one among them, and
    // the second copy ended unstarted after the first one's reply.
    {"an adopting session given its own queued input again",
     "offer_new 82 221; offer_new 160 33; restart 163 66; answers 93 117; offer_new 253 75; recovery_settle 110 169; "
     "crash 13 68; queue_write_fails 129 213; answers 94 199; offer_new 58 35; restart 27 250; offer_new 43 68"},
    // The update exit gave a queued input back while the queue could not
    // write it: the stop lost the refusal, its notice stayed in the outbox.
    // Posted in the next run, the notice left the input queued, and the
    // supervisor's restart of the session it was handed to sent a second one.
    {"an earlier run's notice that leaves its input queued",
     "offer_new 143 204; offer_new 110 47; folder_flush_fails 206 143; answers 143 63; reply 215 51; "
     "queue_write_fails 192 236; update_exit 104 19; answers 195 206; wall_forward 194 73; update_exit 73 197; "
     "answers 39 107; recovery_settle 91 55; supervisor_restart 35 210"},
    // An input the person cancelled before it was sent, settled by restart
    // recovery when the platform's receipt still showed the request queued:
    // the refusal was noted as told, though no notice went, so the
    // platform's next offers got nothing.
    {"a cancelled input's refusal noted as told while its request stays open",
     "limit 2896; answers 110 178; offer_new 14 242; outbox_write_fails 104 11; crash 166 104; offer_new 98 175; "
     "cancel 191 209; health_tick 161 245; queue_write_fails 176 106; offer_new 215 77"},
    // The person closes a session under a running turn on a full disk: the
    // turn's reply was posted and taken though the outbox could not save it,
    // and after the next start the queue, which had no record of it either,
    // owed the stopped turn's notice: a second answer.
    {"a reply posted that the outbox could not save", "offer_new 0; disk_full; close 0; restart"},
    // A cancelled input waits for the platform's word while the recovery
    // operation a stop inside the supervisor's restart left keeps the queue
    // over its limit: restart recovery's lease on the input lengthens its
    // record, and refused as full, the input was never settled nor pruned.
    {"a cancelled input's lease refused past the limit",
     "limit 1703; answers 5; offer_new 0; cancel 0; answers 0; offer_new 0; queue_write_fails; crash 5; "
     "supervisor_restart 0"},
    // The platform offers a new attempt of a request whose turn is running;
    // the turn's reply to the replaced attempt is refused with 409 and tried
    // again for its day, and the queue's record, still awaiting it, kept the
    // session's recovery and the file past its limit.
    {"a reply to a replaced attempt kept past the limit", "limit 1405; offer_new 147 178; answers 156 221; reattempt 33 0"},
    // After a stop, a reply to the replaced attempt still awaiting its post
    // held the interrupted session's recovery parked: the next request
    // queued there, or the new attempt itself, was never answered.
    {"a reply to a replaced attempt holds its session's recovery",
     "offer_new 2 0; answers 6; reply 2 0; offer_new 2 0; restart; reattempt 0 0"},
    {"a draining session's new attempt behind a replaced one", "limit 3172; offer_new 184 97; reattempt 246 242; drain 190 58"},
    // A reply whose settle the queue's file never took left its input
    // awaiting the reply at restart: recovery parked the input's operation as
    // one that may have acted, the reply was then posted and settled, and the
    // parked operation kept its checkpoint and the input's record past the limit.
    {"a parked recovery kept after its input's reply settled",
     "limit 1734; offer_new 230 93; folder_flush_fails 10 199; reply 140 16; health_tick 237 151; "
     "wall_back 247 130"},
    // The update exit gives back a queued input while the queue cannot be
    // written: the stop loses the refusal, its notice stays in the outbox
    // untaken. In the next run the session ending the input unstarted found
    // it queued, and its failure report was posted as a second answer.
    {"an earlier run's untaken notice and the session's report of its input",
     "offer_new 5 123; answers 6 198; offer_new 60 106; queue_write_fails 153 48; queue_write_fails 168 55; "
     "update_exit 92 11; disk_full 170 33; offer_new 146 229; health_tick 12 204; wall_forward 133 183; "
     "disk_empties 112 86; health_tick 59 143; cancel 87 108"},
    // A queued request the platform replaced by a new attempt, which the
    // frozen queue refused; the close then ended the first attempt's input
    // unstarted, and its failure report, naming no attempt, was taken as the
    // request's second answer.
    {"a dropped input's report for an attempt the platform replaced",
     "folder_flush_fails 62 98; offer_new 247 62; reattempt 192 167; close 220 89"},
    // A queued request replaced by a new attempt, which a full queue refused,
    // and the refusal then pruned while the first attempt's turn ran: the 409
    // for its reply settled nothing, and after a stop the reply still awaited
    // held its session's recovery, the next request queued behind it unrun.
    {"a replaced attempt's reply that holds its session's queued request",
     "limit 2816; offer_new 222 43; crash 126 87; flush 237 240; flush 61 58; offer_new 40 134; reattempt 145 143; "
     "offer_new 52 246; answers 87 64; reply 253 202; restart 177 163"},
    // A running request's new attempt was refused by the full queue and the
    // told refusal pruned; the first attempt's reply then met 409 with no
    // newer record to show it replaced, so its input stayed owed and held its
    // session's recovery and other records past the limit.
    {"a replaced attempt's reply after the newer attempt's record was pruned",
     "limit 1257; offer_new 46 244; offer_new 130 10; reattempt 245 32; offer_new 130 236"},
    // A request whose input restart recoveries moved along a chain of
    // sessions, the platform offering a new attempt meanwhile: the first
    // attempt's notice, refused with 409, stays owed for its day, and with it
    // the chain's refresh operations its record names, which no limit takes.
    {"the refresh operations a replaced attempt's owed notice keeps",
     "limit 2152; offer_new; offer_new 77; offer_new 107; disk_full; offer_new 77; fail_unstarted 173 255; "
     "disk_empties; reattempt 74 210; restart; crash; recovery_settle 241; offer_again 237 235; health_tick; "
     "clock_backoff; health_tick; crash; supervisor_restart 200; answers 182; recovery_settle; answers 92; "
     "offer_new 215; admission_block 41"},
    // A request's second attempt refused by the full queue, its third offered
    // after a stop: the second's notice, refused with 409, stays owed for its
    // day, and with it the cancelled restart recovery of its session.
    {"a replaced attempt's owed notice keeps its session's cancelled recovery",
     "limit 1391; offer_new 37 111; reply 190 92; offer_new 146 206; offer_new 163 62; answers 46 182; "
     "reattempt 107 201; offer_new 250 215; restart 239 89; offer_new 70 134; fsync_fails 233 39; crash 151 177; "
     "flush 156 184; cancel 107 95; reattempt 186 241"},
    // The person's cancel of a queued request found the disk full: the queue
    // kept the input queued, so the request ran and its reply was posted. The
    // recovery tick then saved the cancel late, marking the answered input
    // cancelled, and the session reported the dropped request failed.
    {"a cancel saved late for a request that ran meanwhile",
     "answers 213 156; offer_new 0 147; answers 179 31; restart 12 235; offer_new 189 38; offer_new 159 172; "
     "disk_full 76 55; cancel 51 117"},
    // A turn ended before an update exit, its reply saved in the queue but
    // not in the outbox: the next start's classification gave back every
    // open input of the sessions closed for the update, the one awaiting its
    // reply too, which dropped the reply before the refill could post it,
    // and the request was told it had no live session.
    {"a reply saved before an update exit, given back with the unstarted inputs",
     "offer_new 0; outbox_write_fails; outbox_write_fails; outbox_write_fails; answers 6; reply 0; update_exit; "
     "answers 0; offer_again 0 0; flush"},
    // The update exit cut a running turn off, and its failure report met
    // 503s for a day: given back at the next start, the record no longer
    // held it once the outbox gave the post up, and the request was told it
    // had no live session.
    {"a cut-off turn's report given back at an update exit",
     "offer_new 0; answers 6; update_exit; clock_day; flush; clock_day; flush; answers 0; flush; offer_again 0 0; "
     "flush"},
    // A turn the update exit's close cut off reported itself "app_update",
    // but the queue's write of its report failed: given back at the next
    // start, the record answered a fetched offer, after the report was
    // posted, with "no live session" as a second answer.
    {"a cut-off turn's unsaved report given back at an update exit",
     "limit 2296; offer_new 175 82; queue_write_fails 157 74; answers 38 16; update_exit 73 227; "
     "clock_backoff 111 200; answers 3 133; fetch 205 52; flush 127 201"},
    // The update exit gave back a queued request whose refusal the queue
    // could not write, and the platform took the notice though its answer
    // was lost. The sessions were not closed for the update, so the next
    // start read them as lost and recovered the input, which was then
    // refused by its admission as a second answer. Closed as the program's
    // stop closes them, their rows say "app_update", and the input is given
    // back, not run.
    {"an update exit's give-back whose refusal the queue could not write",
     "answers 127 67; offer_new 104 128; queue_write_fails 187 153; queue_write_fails 167 95; update_exit 46 244; "
     "queue_write_fails 3 115; clock_backoff 159 111; flush 28 53; clock_day 122 248; flush 215 41; "
     "admission_block 242 242; offer_new 15 14"},
    // The person's cancel of a queued request met a full disk: it lived in
    // the session's memory alone, neither saved nor told the platform, and
    // the stop lost it; after the start, recovery handed the request on and
    // it ran. Nothing the program kept says it was cancelled, so the run is
    // its one answer; a cancel that was saved or told would break "a cancel
    // saved or told is never run".
    {"a cancel the full disk kept from the queue's file, lost at a stop",
     "offer_new 0; offer_new 0; disk_full; cancel 0; disk_empties; restart; health_tick; clock_backoff; health_tick; "
     "clock_backoff; health_tick; clock_backoff; health_tick; dispatch 0; reply 0; flush"},
    // A request queued under its first attempt, the platform's posts refused
    // with 409, and its second attempt refused by the full queue: the 409
    // for that notice was read as the request offered again, since the queue
    // held another attempt, though it held only the older one. The notice's
    // record owed nothing any more, the outbox gave the entry up after its
    // day, and the platform, whose current attempt it was, had no answer.
    {"a 409 for the newest attempt's notice read as a replaced attempt's",
     "limit 1545; answers 87 32; offer_new 173 219; offer_new 192 7; answers 116 120; reattempt 56 120; "
     "clock_day 4 21; flush 107 240"},
    // The same over a long run: a request's new attempt refused on a full
    // disk, its notice posted at once and then refused with 409 for a day
    // while the queue held the older attempt's input; after the stop, the
    // older attempt was moved on by restart recovery and refused, and the
    // newer attempt had no answer.
    {"a full disk's notice of the newest attempt read as a replaced attempt's",
     "offer_again 94 252; reply 154 223; offer_new 195 163; offer_new 15 211; answers 102 205; "
     "dispatch 92 137; offer_new 209 155; supervisor_restart 137 8; reply 64 175; reply 49 92; "
     "offer_new 251 103; restart 56 56; reply 10 97; offer_again 13 8; offer_new 0 246; offer_new 42 73; "
     "clock_tick 138 56; offer_new 31 181; flush 98 92; admission_block 52 196; offer_new 162 19; "
     "clock_tick 7 174; offer_new 165 21; deliver_next 204 54; offer_new 28 212; crash 58 177; "
     "dispatch 37 225; reply 183 89; reply 158 102; offer_new 10 36; flush 81 170; supervisor_refuse 137 66; "
     "offer_new 147 53; offer_new 13 52; reply 116 137; supervisor_restart 233 1; clock_tick 85 170; "
     "offer_new 20 178; reply 63 177; disk_full 185 107; dispatch 153 131; offer_again 85 71; flush 225 140; "
     "offer_new 13 91; reattempt 211 132; dispatch 225 121; flush 252 193; offer_new 204 11; "
     "offer_new 40 250; dispatch 88 75; fetch 239 79; dispatch 39 237; offer_new 243 196; clock_tick 61 109; "
     "reattempt 241 142; offer_new 63 202; offer_new 197 96; wall_forward 251 132; flush 168 159; "
     "offer_again 23 48; close 30 82; fetch 29 88; offer_new 121 121; fail_unstarted 69 173; "
     "offer_new 157 149; fetch 60 118; dispatch 17 95; clock_prune 224 150; disk_empties 155 184; "
     "answers 212 195; cancel 67 117; recovery_settle 96 41; flush 11 214; queue_write_fails 66 34; "
     "flush 230 48; fail_unstarted 28 93; offer_new 114 18; answers 109 65"},
    // A reply awaiting its post, a request queued behind it, and the program
    // stopped; on a full disk the platform's new attempt was refused, its
    // notice posted at once and taken, and the stop lost both the refusal and
    // the entry. The older attempt's reply then met 409 with nothing to show
    // the request was offered again: it stayed owed, and held the recovery
    // of its session's queued request for good.
    {"a newer attempt's notice posted unsaved beside an older attempt's owed reply",
     "offer_new 2 0; answers 6; reply 2 0; offer_new 2 0; restart; answers 0; disk_full; reattempt 0 0; restart"},
    // A refusal kept in memory while the queue could not be written, its
    // notice in the outbox's file, and the program stopped: the next run had
    // no record of the refusal. The notice's posts were taken with their
    // answers lost until its day ended, and the outbox gave it up; an offer
    // of the request fetched meanwhile then ran as new and was refused
    // again, a second answer.
    {"an earlier run's notice given up while nothing else holds its request",
     "answers 94 201; folder_flush_fails 28 1; offer_new 82 216; queue_write_fails 125 66; offer_new 166 115; "
     "disk_full 200 123; disk_empties 90 252; crash 171 63; clock_prune 231 150; queue_write_fails 40 176; "
     "flush 115 18; flush 197 244; fetch 81 121; answers 223 59; wall_forward 55 21; flush 15 188; flush 53 13"},
    // A replaced attempt still queued when the program quits is cancelled
    // for the platform to confirm; its record, and the saved contexts of the
    // hand-overs its sessions name, stay until the next start's tick asks.
    {"a queued attempt cancelled by the quit, confirmed at the next start",
     "limit 1981; offer_new 244 157; offer_new 61 126; answers 197 27; reattempt 240 247; restart 24 21; "
     "offer_new 177 192; offer_new 19 93; fail_unstarted 88 51"},
    {"a cancel at the quit whose input a chain of hand-overs carried",
     "limit 2859; offer_new 9 121; drain 206 53; offer_new 6 210; offer_new 95 178; folder_flush_fails 146 43; "
     "supervisor_restart 149 140; offer_new 236 233; answers 231 245; prune_tick 182 183; restart 12 65; "
     "recovery_settle 135 178; queue_write_fails 254 42; restart 45 47; fail_unstarted 13 60; health_tick 117 88; "
     "clock_backoff 85 54; recovery_settle 196 118; reply 129 211; health_tick 165 197; offer_new 233 106; "
     "answers 154 190; reply 109 17; offer_new 114 219; offer_new 200 53; offer_new 12 47; offer_new 115 203; "
     "dispatch 16 154; reattempt 108 147; fail_unstarted 173 61; offer_again 248 203; reply 12 127"},
    // An admission block gave up a queued request with a notice while the
    // queue could not be written, so its file kept the record queued; the
    // program stopped, and the next run's posts of the notice were taken
    // with their answers lost until its day ended. The outbox gave it up,
    // and restart recovery then answered the queued record again.
    {"an earlier run's notice given up while the queue's file holds its request queued",
     "answers 86 13; offer_new 0 75; queue_write_fails 21 121; answers 151 252; offer_new 37 34; "
     "admission_block 126 226; queue_write_fails 107 151; crash 32 173; dispatch 42 54; flush 186 133; "
     "clock_day 87 94; flush 34 144; flush 186 192; health_tick 137 16; cancel 165 184"},
    // A session failed under a running turn, and restart recovery's question
    // about it was answered 404, which says nothing of the request: the
    // input was settled as refused with the platform told, though the
    // platform still offered the request, and its offers got nothing.
    {"a 404 to restart recovery's question settled as the platform's refusal",
     "recovery_answers 30 250; offer_new 148 250; offer_new 34 45; fail_unstarted 40 21; recovery_settle 141 211"},
    // The person cancelled a request while the platform's acknowledgement
    // of its turn was in flight; when it arrived, the turn's task saved the
    // input's cancellation on the runtime worker it resumed on, a blocking
    // write there.
    {"a cancel met after the acknowledgement writes on a runtime worker",
     "hold_acks; offer_new 0 0; cancel 0 0; acks_arrive; health_tick"},
    // The person's turn, with a request queued behind it, interrupted by a
    // stop: recovery waits for the person, who stops it from the page. The
    // stop saved the suppressed recovery on the runtime worker, blocking it.
    {"the person's stop of an interrupted recovery saved on the runtime worker",
     "owner_prompt 0 0; offer_new 0 0; restart; stop_recovery 0 0"},
    // The engine answered the person's turn "sign in required": the turn's
    // end saved its outcome, and flushed the transcript it needs, on the
    // runtime worker.
    {"the person's turn ended for sign-in saved on the runtime worker", "owner_prompt 0 0; engine_error 0 3"},
    // The person's turn interrupted by a stop, and its recovery stopped by
    // the person: the record of the turn stayed open, and no pruning ever
    // took it.
    {"the person's turn kept open after its recovery was stopped", "limit 1200; owner_prompt 0 4; restart"},
    // The person's turn, handed on by recovery to the agent's next session,
    // whose close by the person could not write the turn's end: the next
    // start read the close as the person's stop and ended what it cut off,
    // but only a request's started turn, so the person's record stayed
    // "dispatched" and no pruning ever took it.
    {"the person's started turn a stop cut off left open",
     "limit 1558; desktop; folder_flush_fails 200 73; owner_prompt 207 129; restart 146 143; prune_tick 97 102; "
     "queue_write_fails 29 63; close 21 19; restart 52 7"},
    // A request's turn and the person's input behind it, the engine deaf to
    // the person's cancel: the session ended under the turn, and restart
    // recovery, waiting for the person's check, reported the turn uncertain,
    // which the platform took and ended the request. The person's stop of
    // the recovery then settled the turn with the stopped turn's notice
    // owed, which no outbox entry held: the platform, offering the request
    // no more, never asked for it, and it stayed owed until the next start.
    {"a stopped turn's notice owed mid-run, of a request the platform no longer offers",
     "desktop; offer_new 211 179; owner_prompt 247 49; engine_deaf 103 137; cancel 151 7"},
    // The platform took restart recovery's move of a queued request to the
    // agent's next session; then a write of the queue's file failed, and
    // until the queue was written whole again every acknowledgement of the
    // request's turn there failed to be saved, counted, until the session
    // gave the request up. The invariant took that for a run given up, as
    // it took no fault since the move for an excuse.
    {"a moved request given up while the queue's file could not be written",
     "desktop; hold_acks 117 131; offer_new 179 223; restart 13 76; prune_tick 143 248; "
     "queue_write_fails 112 244; offer_new 52 201"},
    // A request offered to a session that had ended was handed to the
    // agent's next session, whose admission block then failed it. The
    // invariant looked for the block on the session the platform bound the
    // request to, not on the one the queue's file held it at.
    {"an admission block on the session that held a request handed on",
     "desktop; answers 183 40; offer_new 118 192; answers 45 170; owner_prompt 13 10; crash 140 188; "
     "flush 241 224; clock_day 111 117; offer_new 76 30; prune_tick 100 21; admission_block 121 184"},
    // A turn's reply saved in the queue's file while the outbox could not
    // save it, and a start that could not read the queue's file: the
    // platform's offer of the request again found no session to run it and
    // was told so, and the next start that read the file posted the reply
    // as a second answer.
    {"an offer answered while the queue's file could not be read",
     "offer_new 0; outbox_write_fails; outbox_write_fails; outbox_write_fails; reply 0; queue_unreadable 0; "
     "offer_again 0 0; flush"},
    // The person cancelled a request while the platform's acknowledgement
    // of its turn was in flight, and restart recovery's tick settled the
    // cancel, which the platform confirmed, before the acknowledgement
    // arrived: the turn's stop found the input answered, read that as a
    // cancel not yet saved and latched the session's queue, and every
    // tick's retry found it answered again, so the latch stayed for good.
    {"a cancel whose input another path settled, latched for good",
     "hold_acks; offer_new 0 0; cancel 0 0; health_tick; acks_arrive; health_tick"},
    // The platform held acknowledgements; a crash stopped the program while
    // it asked for two more, lost with its connection, yet still counted
    // as held after the next start. The steps then ended with restart
    // recovery's hand-over of the interrupted queue still running, and an
    // ask offered on the full disk met it half done: held for the successor
    // and refused there, it got no notice, where the hand-over ended within
    // its step tells it "disk_full".
    {"a reply lost at a stop still counted as held after the next start",
     "offer_new 33 236; hold_acks 150 84; crash 42 37; offer_new 197 86; offer_new 180 74; prune_tick 127 98; "
     "flush 147 194; disk_full 9 121; offer_new 5 163; health_tick 0 0"},
    // The engine took a request's turn into one of its own; after the turn
    // ended, the session's hold for that turn slept on the clock, and the
    // session failed while it slept. The hold stays asleep until the clock
    // moves, and the step's end did not count it as settled.
    {"a session that failed in its hold for the engine's own turn",
     "desktop; offer_new 2 206; engine_background 2 186; clock_backoff; fail_unstarted 2"},
    // A beat's stop row for an agent whose interrupted turn restart
    // recovery keeps an operation for: the stop cancelled the agent's
    // refreshes, rewriting the queue's file on the runtime worker the
    // beat's reader ran on.
    {"a beat's stop rewrites the queue on the runtime worker", "offer_new 0; restart; agent_rows 0 4"},
    // Restart recovery's move of a queued request was taken; then a write
    // of the queue's file failed on the full disk, and the queue stayed
    // unwritable until restart recovery's tick wrote it again, so each
    // acknowledgement of the request's turn failed to be saved, counted,
    // until the session gave the request up. The simulation's disk did not
    // take the queue's temporary for the queue's file, so it counted no
    // failed write of it and the invariant found no excuse.
    {"a moved request given up while the full disk kept the queue unwritten",
     "offer_new 33 236; hold_acks 150 84; crash 42 37; offer_new 197 86; offer_new 180 74; prune_tick 127 98; "
     "flush 147 194; disk_full 9 121; offer_new 5 163"},
    {"a cancelled turn's saved failure replaced by the cancel's refusal at the next start",
     "recovery_answers 220 57; hold_acks 29 121; offer_new 147 166; cancel 54 206; outbox_write_fails 227 71; "
     "acks_arrive 140 59; prune_tick 201 190; restart 155 171"},
    // A reply the platform took while the folder's flush failed, so its
    // record in the queue was not written; the next start could not read
    // the queue's file, and the outbox gave the taken reply up after a day,
    // as nothing it knew of needed it. The start after read the request
    // still open, and restart recovery settled its turn, which the person
    // had stopped, with a notice owed, and posted it: a second answer.
    {"a taken reply given up by its age while the queue's file could not be read",
     "offer_new 203 68; folder_flush_fails 86 115; offer_new 126 203; person_stops 170 34; queue_unreadable 32 5; "
     "flush 67 107; clock_day 88 165"},
    // The engine answered a turn it had taken into one of its own, and the
    // step ended before the program read the answer: the turn's wait for
    // it sleeps on the clock as the hold after it does. The supervisor's
    // restart in the next step then closed the session first, and the
    // request the engine had answered was failed as stopped.
    {"an answered turn left unread at a step's end, then stopped by a restart",
     "offer_new 107 9; engine_background 113 77; engine_commits 129 184; admission_block 25 73; fsync_fails 83 224; "
     "reply 218 79; supervisor_restart 137 12"},
    // The person's prompt could not save its "dispatched" receipt, so its
    // session held its queue until restart recovery's tick restarted it;
    // a request offered to that session meanwhile was queued there and
    // failed by the restart, which the invariant took for a request that
    // could have run.
    {"a request queued on a session latched for its restart",
     "limit 2727; desktop; folder_flush_fails 106 29; owner_prompt 210 228; cancel 103 112; offer_new 213 125"},
    {"a request queued on a session latched for its restart, beside a cancel held on the full disk",
     "folder_flush_fails 174 170; owner_prompt 200 247; cancel_held 51 146; offer_new 233 158"},
    // The engine sent a background update, and the step ended while it
    // still waited in the session's event pump, which the step's end took
    // for asleep on its channel. The next step moved the clock: the update
    // was stamped before the move or after it, so the quiet after which an
    // absorbed turn is cancelled started at either time, and the run went
    // one of several ways. In one of them the engine's reply was read only
    // after the supervisor's restart had closed the session, and the
    // request was failed as stopped. Without the step's wait for the pump
    // it fails only when the threads race that way.
    {"an engine's update left in its pump at a step's end",
     "desktop; agent_rows 61 164; offer_again 224 29; recovery_answers 206 22; close 228 141; offer_new 23 94; "
     "offer_new 223 157; reply 187 45; dispatch 42 74; dispatch 194 140; offer_new 169 226; "
     "outbox_write_fails 153 59; flush 212 158; fetch 206 12; reply 109 39; flush 228 177; fsync_fails 8 102; "
     "flush 166 103; offer_new 221 217; outbox_write_fails 27 1; offer_new 135 35; engine_background 230 59; "
     "clock_backoff 74 239; acks_arrive 195 50; offer_again 102 147; reply 212 158; crash 71 138; "
     "requester_cancel 190 131; clock_prune 45 9; dispatch 196 247; disk_empties 19 222; "
     "supervisor_restart 14 131"},
    // The same count met a turn that never reached the engine: a session
    // whose engine had last worked on its own was counted asleep in the
    // hold while the next request's turn, refused by its quota block on the
    // full disk, still waited for its failure notice to be posted. The step
    // ended before the notice, and the ask offered on the full disk was
    // seen with no answer.
    {"an ask's refusal on the full disk posted after its step had ended",
     "limit 2058; desktop; offer_new 13 244; engine_background 217 51; offer_new 171 206; engine_error 103 69; "
     "supervisor_refuse 129 61; flush 167 150; admission_block 96 129; close 114 165; disk_full 14 226; "
     "offer_new 142 193"},
    // The person stopped an agent on record while its interrupted
    // recovery's successor stood ready; after the next start a request
    // offered before the stop was held in the queue for that successor,
    // and the recovery tick withdrew it as stopped by the person: its
    // settlement found it still queued on the platform and failed it
    // unrun, which the invariant took for a request that could have run.
    {"a request held for a successor of an agent the person stopped",
     "limit 1588; fsync_fails 32 48; owner_prompt 99 124; post_refusals 194 31; cancel 141 23; offer_new 190 73; "
     "restart 18 81; drain 185 96; folder_flush_fails 130 38; health_tick 202 210; offer_new 221 0; "
     "outbox_write_fails 233 2; flush 136 9; offer_new 241 217; reply 11 48; person_stops 253 71; "
     "clock_backoff 222 20; queue_write_fails 51 87; post_refusals 192 85; restart 178 228; reply 185 185; "
     "deliver_next 78 179; flush 166 201; agent_rows 205 161; health_tick 3 132; folder_flush_fails 126 244; "
     "answers 174 7"},
    // The drain's person stopped a recovery that waited for the check of
    // the person's own prompt, from its interrupted session's page: that
    // stops the agent, so its other recovery, whose successor held request
    // 101 delivered meanwhile, was stopped too and 101 cancelled unsent.
    // The settlement found it still queued on the platform and failed it
    // unrun, which the invariant took for a request that could have run.
    {"a request held for a successor of an agent the drain's person stopped",
     "hold_acks 17 28; offer_new 86 164; crash 2 19; acks_arrive 134 50; folder_flush_fails 152 106; "
     "recovery_settle 223 172; offer_new 182 92; crash 196 177; flush 164 79; flush 15 147; owner_prompt 188 167; "
     "queue_write_fails 22 85; crash 156 243; offer_again 77 81; close 203 250"},
    // The platform's own order, not the program's: a fetch's answer, read
    // while request 104 was on its first attempt, was held in flight while
    // the platform offered the second attempt straight. The first attempt
    // reached the program after the second, which the poll's one pass at a
    // time never lets happen, so the queue took the second for the older
    // one, and the 409 for its notice as that of a replaced attempt: the
    // request, offered on, had no answer.
    {"a held fetch's older attempt delivered after the newer offer",
     "limit 3010; offer_new 227 69; offer_new 197 153; offer_new 40 171; offer_new 30 35; engine_exits 153 121; "
     "post_refusals 248 14; offer_new 159 250; restart 162 50; fetch 202 92; offer_new 222 204; reattempt 3 118; "
     "deliver_next 207 96; answers 20 129; clock_day 202 222; flush 48 24"},
    // The sim's count, not the program's: a move of the clock woke session
    // s-1.3's hold for the engine's own turn, which went back to its 100 ms
    // sleep; the session then failed in the same step, before a settled
    // check had seen it held at the new instant, so its hold, asleep until
    // the clock's next move, was taken for a task that never ends. Only a
    // loaded machine's order met it, a few runs in a thousand.
    {"a session that fails in its hold after the clock moved",
     "fetch 214 227; engine_background 131 177; close 142 148; deliver_next 32 47; hold_acks 243 83; "
     "reply 192 104; queue_write_fails 143 79; clock_half_hour 154 3; queue_write_fails 233 44; flush 184 182; "
     "deliver_next 232 83; dispatch 83 43; hold_acks 173 242; clock_tick 105 210; offer_again 56 55; "
     "engine_background 198 148; engine_background 55 46; engine_background 46 171; offer_new 206 65; "
     "offer_again 168 11; deliver_next 233 192; clock_backoff 129 226; outbox_write_fails 233 94; "
     "acks_arrive 18 1; reply 27 110; queue_write_fails 216 219; outbox_write_fails 14 96; offer_new 50 153; "
     "disk_empties 57 88; close 31 12; requester_cancel 144 150; owner_prompt 2 141; owner_prompt 8 76; "
     "engine_background 159 79; clock_backoff 66 108; flush 199 41; reply 241 100; engine_background 98 95; "
     "person_fixes 19 122; owner_prompt 39 48; offer_new 75 57; answers 68 168; drain 34 173; reply 115 248; "
     "admission_block 58 178; flush 78 163; answers 166 223; clock_backoff 206 27; disk_low 117 78; "
     "dispatch 132 85; clock_prune 240 175; flush 170 0; disk_empties 153 60; permission_ask 203 165; "
     "drain 141 164; hold_acks 137 166; clock_day 238 20; reply 142 202; offer_again 60 253; "
     "person_fixes 177 242; dispatch 142 209; close 108 40; post_refusals 172 208; engine_deaf 204 172; "
     "admission_block 199 92; offer_again 193 163; offer_again 253 144; clock_backoff 130 8; reply 81 61; "
     "answers 38 235; agent_rows 127 132; recovery_answers 69 82; cancel_held 24 161; supervisor_restart 84 16; "
     "queue_write_fails 180 133; offer_new 112 170; clock_backoff 59 185; permission_ask 185 62; "
     "offer_new 167 180; clock_tick 19 118; supervisor_refuse 250 189; deliver_next 237 220; reply 101 166; "
     "fsync_fails 140 157; clock_tick 50 125; permission_ask 14 96; offer_again 120 32; flush 144 239; "
     "offer_new 11 59; restart 229 201; reply 221 47; engine_deaf 81 50; offer_new 33 109; offer_again 156 250; "
     "acks_arrive 199 8; acks_arrive 93 132; clock_backoff 231 191; hold_acks 62 198; supervisor_refuse 78 195; "
     "fail_unstarted 20 22; offer_new 40 198; post_refusals 51 137; agent_rows 116 245; prune_tick 136 44; "
     "drain 105 161; flush 166 234; agent_rows 188 220; folder_flush_fails 64 13; flush 129 101; crash 24 63; "
     "cancel 74 103; offer_again 135 101; hold_acks 180 220; engine_background 23 99; flush 111 139; "
     "flush 253 231; health_tick 85 155; crash 226 141; fsync_fails 215 117; offer_new 199 147; "
     "health_tick 67 136; offer_again 187 31; clock_half_hour 173 125; folder_flush_fails 167 224; "
     "offer_new 6 15; fetch 182 114; flush 94 78; offer_again 143 63; recovery_settle 85 52; "
     "clock_half_hour 209 48; offer_again 162 71; engine_exits 173 159; cancel_held 49 231; post_refusals 63 27; "
     "clock_day 7 253; answers 14 59; fsync_fails 202 2; engine_commits 239 0; acks_arrive 115 194; "
     "fetch 201 159; supervisor_restart 12 138; permission_ask 102 146; offer_new 155 189; reattempt 233 66; "
     "post_refusals 151 100; clock_half_hour 87 149; disk_empties 36 224; offer_new 124 97; engine_error 83 240; "
     "acks_arrive 167 180; clock_backoff 58 254; prune_tick 108 127; clock_backoff 238 6; token_lapses 75 107; "
     "reply 123 5; recovery_settle 48 13; deliver_next 251 46; answers 203 36; reply 121 147; flush 52 43; "
     "hold_acks 200 16; offer_new 7 50; close 135 141; acks_arrive 153 15; offer_new 117 140; flush 2 79; "
     "flush 91 46; recovery_answers 142 222; owner_prompt 189 58; recovery_answers 254 147; "
     "engine_background 253 89; reply 70 52; answers 247 94; flush 239 129; close 48 44; owner_prompt 35 202; "
     "dispatch 138 252; drain 51 84; offer_new 7 41; fsync_fails 71 205; engine_exits 220 46; cancel 66 139; "
     "hold_acks 214 24; answers 21 136; wall_back 63 139; clock_tick 179 155"},
    // The sim's count, not the program's: a session's hold for its
    // engine's own turn had ended into the next turn, whose acknowledgement
    // the platform held; the hold's flags still stood, so the step waited
    // for a sleep on the clock that never came, until the program's HTTP
    // client gave the held acknowledgement up on the machine's clock, and
    // the count of held acknowledgements then excused the refusal notice
    // of the next step's ask on the full disk.
    {"a hold gone on to a turn whose acknowledgement the platform holds",
     "limit 1582; desktop; offer_new 122 126; engine_background 197 3; engine_error 183 17; offer_new 200 59; "
     "hold_acks 131 199; clock_half_hour 21 26; dispatch 180 45; supervisor_refuse 51 169; "
     "queue_write_fails 85 49; cancel_held 100 74; clock_tick 80 221; disk_full 27 54; offer_new 68 46; "
     "close 243 53; clock_backoff 170 205; offer_new 24 53"},
    // The platform put the agent to sleep while its restart recovery was
    // under way: the supervisor's gate refused the recovery's launch, and
    // the request the platform then offered, held for the recovery's
    // successor, was withdrawn and failed unrun. The agent was held, as a
    // person's stop holds it.
    {"a request held for the successor of an agent the platform put to sleep",
     "desktop; post_refusals 137 107; restart 194 4; clock_backoff 119 82; crash 220 117; flush 189 89; "
     "permission_ask 104 226; flush 237 0; offer_new 142 142; restart 94 224; folder_flush_fails 128 24; "
     "recovery_settle 115 120; clock_prune 168 147; agent_rows 175 31; offer_new 82 43"},
    // The person's cancel on a full disk kept a queued request's
    // cancellation unsaved, and the session's close left it queued in the
    // file; restart recovery's classification cancelled it, its settlement
    // answered the platform's offer with a notice, and pruning took the
    // ended session's record. The recovery tick then saved the session's
    // late cancel, found no record, and reported the request failed: a
    // second answer.
    // The sim's count, not the program's: a session's hold for its
    // engine's own turn had ended into the next turn, whose cancel on the
    // full disk latched at its dispatch once the platform let its
    // acknowledgement arrive; the ended turn's flags still stood, so the
    // step waited for the hold's sleep on the clock, which never came.
    {"a hold gone on to a turn whose cancel latched at its dispatch",
     "offer_new 104 75; engine_background 80 173; cancel 239 227; hold_acks 88 156; clock_prune 71 124; "
     "answers 151 80; offer_new 167 19; cancel_held 45 13; cancel_held 68 179"},
    {"a cancel saved after pruning took its settled input",
     "desktop; hold_acks 11 38; offer_new 193 22; offer_new 217 210; cancel_held 181 83; close 31 89; "
     "fetch 195 50"},
    // A session whose engine ignores the person's cancel holds a request
    // queued behind its running turn; the engine's process then exits, and
    // the failure's drop of the queue wrote that request's cancel receipt on
    // a runtime worker (the blocking guard aborts the run).
    {"a failure's drop of a cancelled queue writes on a runtime worker",
     "engine_deaf 0; offer_new 0; cancel 0; offer_new 0; engine_exits 0"},
};

TEST(Simulation, KnownFaultsStayMended) {
    for (const auto& one : known) {
        SCOPED_TRACE(one.name);
        const auto schedule = parse(one.schedule);
        ASSERT_TRUE(schedule) << one.schedule;
        const auto failure = run(*schedule);
        EXPECT_FALSE(failure) << "\"" << failure->invariant << "\" (" << failure->cause << ") broken after step "
                              << failure->step << ": " << failure->detail << "\n" << describe(*schedule);
    }
}

// Seeds whose runs met, before these faults were mended: a refusal in
// memory lost at a stop and its request run again (33, 62, 65), a queue
// over its limit that no longer counts recovery's answers (106), an
// unconfirmed settle read as told (8), notices owed for good (1), and a
// closed session's turn whose answer a stop lost (3, 203).
TEST(Simulation, FixedSeedsKeepOneAnswerPerRequest) { run_seeds(chosen({1, 3, 8, 33, 62, 65, 106, 203}, 400)); }

}  // namespace
}  // namespace corvane::agents::sim
