#pragma once

// A simulation of the answer path: the program's own parts, in one process
// against the kit's fake platform, which also counts every answer it
// receives. A schedule of steps (from a seed or from a fuzzer's bytes)
// drives it under a manual clock; every step runs to its end (each task it
// started done but the event pumps, each with every update the engine sent
// it applied, the turns waiting for the engine, each
// asleep again on the clock, a poll pass whose fetch answer the platform
// holds in flight, and a turn whose acknowledgement it holds: one the
// stopped program asked for was lost with its connection and holds no
// task of the next start) before the next, so the same schedule always
// gives the same run.
//
// What runs is the program's: the gate, the outbox and its flush, the input
// queue and its limit, the poll (a heartbeat's cancel_requests handed to
// `interrupt_requests` and its inbox marker to `dispatch_heartbeat_work` by
// the inbox's own wiring, `connect`; the poll gate, `poll_once`: no fetch
// while the queue is frozen, the open fetch, the fetch under the sign-in's
// refresh, the sign-in fence before each ask, the recheck and flush after),
// start-up's loading (`load_stores`: the index read, the sessions a stop
// left running marked lost and the index saved so, the input queue with
// its recovery pass, exhausted inputs settled, lost refreshes promoted,
// classification, the start-up pruning, the outbox's refill), the states
// registered (`manage_states`, `disk::init`, the
// start's hooks by `set_start_hooks`), headless for one seed in two and
// the desktop program for the other; the tick task's pair, the pruning
// tick and restart recovery's, run together (`run_ticks`) on the blocking
// pool; delivery (`deliver`, the
// re-offer check, a live session's `prompt_from`, the supervisor's `park`
// for a draining one, the refusal notice), the agents' sessions themselves
// (`Session::create` with the program's sink, `WebViewSink`, as a start
// builds it, its give-up, refresh trigger and grant revocation set by the
// start's own `set_sink_neighbours`, registered as the start registers
// them, their rows written by the sink): the turn's admission, `turn_ack`
// with its recovery check, retries and the platform's turn numbers,
// dispatch with its receipt, the
// event pump, the turn's end, its result and reply; the person's `cancel`
// and close, `drop_pending`, `retry_paced`; the supervisor's record with
// `park`, `take_parked`, `fail_parked` (its `fail_task`), the planner's
// refusal of parked asks (`note_refusal` or `note_admission_refusal`, then
// `replan`: its refusal fails them with its reason, or its block),
// `drain_parked` and `restart_session` (`take_for_restart`, the restart's notices, the
// close); the supervisor's part of a heartbeat's reply, wired by its own
// `connect` and read by the beat's reader (`on_beat`: the agents' rows
// noted, a parked ask of an agent left out dropped, its stop rows applied
// by `apply_stops`, the replan whose stop rows `stop_session` runs for a
// sleeping agent's idle session and one idle past its time); the person's
// close from a session's page (`agent_session_close`: `mark_stopped`, which
// suppresses the agent's interrupted recovery, then the close, or for a
// session only the index holds, the stop on record); the person's fixes of
// a refusal as the folder and account commands tell the supervisor
// (`clear_page_refusal`, `accounts_changed`: the readiness changed, the
// binding's refusal cleared, `release_for_accounts`); the start's notes to
// the supervisor (`note_start_attempt`, `note_start_succeeded`); the program's turn waits (a blocked session's hand-off); the
// update exit, the program's `shutdown` with the reason "app_update" (no
// new work, `AgentsState::stopping` set, the never-started asks given back
// and their notices, the flush, every session closed for the update, each
// phase within its 2 s on the sim's clock, the final reports), after which
// the program ends and the next start classifies the sessions it closed;
// the quit that ends the drain, the same `shutdown` with the reason "quit"
// (interrupted recovery suppressed, the refreshes cancelled first);
// restart recovery's tick (its classification again, the notices a stop
// left owed put in the outbox, `watch_health`, the sessions' latches and unsaved results, the settlement
// of cancelled inputs, the recovery of interrupted operations with their
// reconcile questions, `give_up`); the turn's end on the engine's protocol
// errors, the session's answer to the engine's permission asks (the
// permission refresh against the platform's acknowledgement), and the
// stall's cancel at the program's own turn limits on the sim's clock; a
// turn the engine took into one of its own closed at the quiet limit with
// its last answer, and the hold for the engine's own turn after it; the
// person's own prompts through the page's command
// (`agent_session_prompt`: the prompt's blocks with files attached,
// embedded where the engine takes them, else linked, and the page's retry
// of an input), sharing the session's queue with the platform's requests,
// and the person's stop of a recovery that waits for the person's check
// (`agent_session_close` of its interrupted session).
//
// What still stands in, and why:
// - The engine. Each session's connection is a protocol core whose other
//   end is the sim: a prompt waits until a `reply` step answers it (its
//   text, then "end_turn"), an `engine_background` step marks its next
//   work as a background turn of the engine's own (a task's notice), or an
//   `engine_error` step answers it with a protocol error (an internal
//   error, one naming a usage limit, the request cancelled, sign-in
//   required); a cancel, the stall's among them, answers the running
//   prompt "cancelled" at once, unless an `engine_deaf` step made the
//   session's engine leave cancels unanswered: once a cancel came its
//   prompt hangs (no reply or error step, nor the drain, answers it), so
//   the stall fails the turn after the cancel's limit on the sim's clock.
//   An engine that finishes its turn with "end_turn" after a stall's
//   cancel is not given: the program then reports the stall's failure, not
//   the engine's reply, which the invariant on a reply the engine gave
//   does not allow (a question for the rule, not settled here). A
//   `permission_ask` step asks permission inside the running turn, and
//   what the session answers is read by no one; other requests are
//   answered empty. An `engine_exits` step is the engine's process ending:
//   as the connection's reader does at the end of the engine's output, the
//   sim ends the connection (every request waiting on it fails) and tells
//   the session's pump it closed. A scripted adapter (a Node.js child) per
//   session would cost a process start per session and run, far too slow
//   for a search, and the answer path only needs the prompt's answer. The
//   session's start (spawn, initialize, session/new) does not run: the
//   session is made live as the start leaves it, taking files' text inside
//   a prompt for one agent in two, as the engine's answer to session/new
//   would say. Agent 0's sessions work in a real git repository, read by
//   the program's own git runs at each turn's end (its head taken at the
//   session's making, as the start takes it); an `engine_commits` step is
//   the engine committing there. The engine never calls the program's own tools (the broker
//   is not registered), so a turn it absorbed is closed with the text it
//   gave, never with an answer it posted through the tool. The hold for
//   the engine's own turn after such a turn looks at its session only
//   when the clock wakes it: a session that fails or is closed in its hold
//   leaves it asleep until the clock next moves (also when a move earlier
//   in the same step woke it and it went back to sleep), which the step's
//   end counts as settled. The hold is counted asleep only once the turn's end
//   took the engine's answer, so an answer never waits in the event pump
//   past its step, and not once it has gone on to the next turn, whose
//   input is then taken for dispatch (it waits for an acknowledgement the
//   platform may hold, or for a cancel latched there to be saved).
// - The windows. There are none: the sink's page events go nowhere, the
//   private lines wait for no commit lock, the session-list emitter is not
//   waited for; this thread answers what is handed to the GUI loop.
// - The presence beat, the resource runner and its scopes, the result
//   share, the session report and the supervisor's usage note reach past
//   the answer path: their sink neighbours do nothing, the supervisor's
//   runner actions hold no parks, sessions get no resource scope. The
//   engine sends no usage, so the refresh trigger never fires, nor does the
//   supervisor's stop of a session whose context is full. So the
//   context refresh's hand-off (`successor`, `hold_delivery`, run at every
//   delivery) meets only restart recovery's operations, never a refresh
//   with a successor being prepared: that needs the successor's start, a
//   launch of an engine the sim does not run.
// - Start-up past its loading: the periodic tasks (the usage probe, the
//   tick task, the free-space watch, the start-up, report and daily
//   passes) and the supervisor's `init`, which starts its replan loop, are
//   not started. Each is a loop in the agent side's task group that waits on
//   the clock and then acts; a step cannot tell such a loop about to act
//   from one asleep, so the same schedule would not give the same run. The
//   sim runs their work as steps instead: the ticks as `run_ticks` at the
//   schedule's tick steps. The broker, the browser tools, the local
//   secrets, the lane starter and the resource runner `init` registers
//   reach past the answer path and are not registered (the update exit's
//   revocation of grants finds none). The launch catch-up start-up makes
//   is dropped, which releases its hold on launches: it reads this
//   machine's process table (slow on a busy machine, and no seam gives it
//   another) to stop servers a past run left, and the sim's sessions leave
//   none.
// - The free-space state is registered, and its watch's check
//   (`disk::check`, on the sim's disk as its volume and the sim's clock)
//   runs at a disk_low step while the disk has room: the volume low on
//   room (above the clean-up's and the floor's marks) raises the disk
//   notice each agent's next prompt carries, and roomy again it clears it.
//   The check does not run at no room: its floor action and low-disk
//   clean-up pass stop agents' processes and clear folders from the
//   machine's process listings, far past the answer path. So the
//   supervisor's disk hold stays off; a full disk holds new work through
//   the input queue's own freeze, which the recovery tick watches with the
//   sim's disk as its volume (no room while it is full) and a banner that
//   always shows.
// - The desktop program opens no window: the seeds that run it differ from
//   the headless ones only in what the program's start-up reads of the
//   mode (the supervisor's start-up choice, the sign-in's).
// - The update exit's phases never wait on the clock here: no call is
//   answered 429 and a session's close needs only the engine's answer, so
//   each phase ends before its 2 s, and the sim's clock does not move while
//   the exit runs. A phase that waited would show as a step that does not
//   settle.
// - The supervisor's record is registered by the sim with the program's
//   actions; its replan loop and beat do not run on their own; the
//   replans that `park`, the restart schedule, a beat, a release and a
//   `supervisor_refuse` step run to their end within their step. A refusal
//   noted stands until the person's fix releases it (a `person_fixes` step)
//   or the agent's next session starts (the start's notes); the planner
//   refuses only an agent with no live session, so what a draining session
//   parked waits for the drain, which gives up what is still parked with
//   the delivery's text. The agents' rows are the sim's at each start of
//   the program (each kept ready, none a home row), as the platform would
//   have set them, and an `agent_rows` step's beat changes one for the rest
//   of that run. With no home row the planner wakes no agent: a wake holds
//   a deferred replan asleep on the clock, which a step cannot tell from a
//   task that never ends, and the wake's start is the page's. So after a
//   release the parked asks of an agent with no live session still wait
//   for the drain; those of one with a live session are handed to it. The
//   account bindings are written once, as the person would have set them,
//   and each start reads them.
// - Admission lets every turn go unless an `admission_block` step armed a
//   block for the session: a quota block or a failed lookup for its next
//   turn, or a transient block (the platform unreachable, this computer
//   busy) that every admission meets for 15 minutes on the sim's clock,
//   which the session defers, retries on the clock and gives up after 10
//   minutes. The usage and capacity checks read accounts the sim does not
//   have; the sim's asks are all the platform's requests, so the warning an
//   owner's input gets for those blocks is not given.
// - A session's start is the sim's: at each start of the program every
//   agent's next session opens at once under a new sid, and after the
//   supervisor's restart the agent's next one, where the supervisor would
//   start them on its own time; an agent whose session the person closed
//   or the supervisor stopped, or that failed, gets its next one only at
//   the program's next start.
//   Recovery never starts a session for an interrupted operation (it parks
//   it, as it does while no launch fits); it hands queued inputs to the
//   agent's live session.
// - The poll is the program's but for what feeds it: a `fetch` step is a
//   heartbeat whose reply carries only the inbox marker (the number of
//   requests the platform holds unanswered) and cancel_requests, or the
//   realtime link's "inbox" or "decision" notice as its routing applies
//   them; the platform holds the fetch's answer in flight, whole, until a
//   `deliver_next` step (or the drain, or the program's stop, which loses
//   it), so its asks are delivered one after the other with no step
//   between them; the steering fetch finds no steers and the private lanes
//   have no jobs. No session has a personal lane: a lane's session is a
//   private job's, started by the lane starter for the platform's private
//   jobs, and its inputs' custody (the lane's receipts and completions)
//   belongs to those jobs, past the answer path; so the person's prompts
//   run only in agents' sessions, whose queue is the durable one. offer_new, offer_again and reattempt still hand their
//   ask to `deliver` straight, as one ask of a fetch without the pass
//   around it; a fetch answer held in flight arrives first, as the
//   earlier pass's asks are delivered before a later pass fetches. The realtime link gives no other notice but the
//   requester's cancel.
// - The platform is the kit's fake, its books the sim's: the requests it
//   offers, the attempt it offers now, the session each is bound to, the
//   turn its acknowledgement gave, whether it is answered or closed (and
//   with which final state), whether its requester cancelled it (every
//   answer to it is then refused with 410, and every beat lists it in
//   cancel_requests), and its record of an interruption. It answers the
//   inbox fetch from those books: the newest of the requests it holds
//   unanswered, each with the attempt it offers now. It
//   answers restart recovery's questions from those books, so what it
//   says stays true: an answered request stays "answered", a closed one
//   keeps its final state, a replaced attempt is "withdrawn"; an open one
//   is "queued" or "delivered" until its turn was acknowledged, then
//   "running" or "pending_approval"; each receipt names the session the
//   request is bound to, which may not be the one asked from (the program
//   then reads no receipt). A recovery_answers step picks, from then on,
//   whether it answers from its books or with the answer lost, 400, 403,
//   404, 408, 503, 409, 410 or a reply that is no receipt (400, 403,
//   409 and 410 close the request: it is never sent here), and which of
//   the answers its books allow it gives: a move of an unsent request
//   taken (the request is bound to the target and offered there, with the
//   "rebound" record, "delivered" or "running") or refused with 409 (the
//   request stays live where it is); an uncertain report taken (the
//   platform ends the request "failed" with the record of its dispatch)
//   or refused and closed; a cancel taken ("withdrawn", with or without
//   its "cancelled" record) or answered with the open standing, which no
//   cancel may end; and at a status question an ending of its own
//   ("expired", "over_quota", "failed", "refused", "joined", "steered").
//   Before any such step it answers under the posts' mode, from its
//   books. Still not given: the "reconnecting" record, an interruption
//   that names another machine, and a status whose record names a third
//   session; a receipt that does not echo the question is only the reply
//   "{"status":true,"data":{}}", the program's reader treats every such
//   reply alike.
// - Posts and acknowledgements are answered 200, 409, 410, 503, taken with
//   the answer lost (answers), or 400, 403, 404, 408 (post_refusals);
//   403 and 410 close the request, and so does a 409 to an
//   acknowledgement. A
//   token_lapses step lets the access token lapse: every call the platform
//   answers is then 401 until the sign-in's refresh (the program's, against
//   the platform's refresh answer) buys the next one; a refused refresh,
//   a 401 after the refresh and a changed sign-in are not given. Nor is
//   429, to any call: the machine-wide back-off it starts (on the sim's
//   clock) has the program's tasks wait it out, the session report's post
//   among them, inside the step that met it, which only a later step's
//   time would end; a step never ends. The acknowledgement is always "running"
//   and never carries a prompt or approve_requests true; from a `hold_acks`
//   step on, the platform holds its answer in flight (its books already
//   changed) until an `acks_arrive` step, the drain or the program's stop
//   (which loses it), so a cancel, a requester's cancel, a close, a drain or
//   a restart can come between a turn's dispatch and its acknowledgement;
//   with more than two held at a step's end they arrive then, as a slow
//   platform answers at last: each held call keeps a thread of the
//   program's blocking pool (its eight, as the program's runtime has them),
//   and a pool full of held calls would leave the program's next job
//   waiting for the HTTP client's limit on the machine's clock; a
//   `cancel_held` step cancels and has the held answers arrive while every
//   write fails, so the turn's stop cannot save its cancel and latches it,
//   which restart recovery's tick resolves once the disk is healthy. Every other call
//   (the session report among them) is answered 200 with no data, under
//   any token.
// - The disk is a file-call table (disk.h) that fails chosen writes, file
//   flushes and folder flushes, the queue file's read at a start (EIO at
//   its open or its read), stops the program at a chosen file call
//   inside a step, and loses what a stopped program would still have
//   written; the program's folders are in memory, so a rename does not
//   wait for a disk.
//
// What the search does not reach, by file, and why (the coverage build's
// report, scripts/simulate.sh --coverage, names each function never
// entered):
// - The context refresh (a successor session prepared while its source
//   runs): edits.cpp's `open_refresh`, `retry_preparation`, the promotion
//   of a lost refresh and an operation's phases (`retry_later`,
//   `set_lease`, `set_checkpoint`, `record_restart_cancellation`,
//   `resume_promoted`, `bridge_committed`); inputs.cpp's `uncertain`,
//   `cancel_queued` for a refresh, `handoff_queued`, `promote`; file.cpp's
//   `Operation::wire`; start.cpp's lineage through refresh operations and
//   the acknowledgement check's look-up of a successor's summary; run.cpp's
//   cancel of a refresh at a hand-over; stop_session's "context" case;
//   cancels.cpp's own-turn hold. A refresh starts from
//   the engine's usage, which the engine never sends, and needs the
//   successor's launch, which the sim does not run.
// - The private lanes and steering: intake.cpp's, dispatch.cpp's and
//   unstarted.cpp's lane proofs, policy prefixes and steering holds,
//   `interrupt_owner_input` and `remove_origin`, queue.cpp's
//   `take_request`, posts.cpp's and outbox.cpp's steer facts and
//   `release_steering`. The lanes' jobs and the platform's steers reach
//   past the answer path (above).
// - A session's start and the supervisor's start notes: ops.cpp's
//   `clear_refusal_detail`, `refusal_noted`, `note_transient`,
//   `note_start_refused`, `note_page_refusal`, `policy_home`,
//   `release_signed_out_naming` and a manual start's release of workers;
//   suppress.cpp's owner filter; intake.cpp's refusals for a session not
//   running, preparing, quitting or holding continuations, and
//   `Session::prompt` with `random_input_id` (the recovery continuation's).
//   The sim's starts never fail and are all automatic; sign-out and the
//   page's start refusals are not given.
// - The engine's own doings: turn_end.cpp's slow or failing event drain,
//   the Gemini engine's refusal, `collect_commits` reading no commit line
//   or failing (the sim's repository is sound), the sink's slowness
//   warning (the sim's clock does not move inside a call); cancels.cpp's
//   `send_failure` (the sim's connection never refuses a notification).
// - One turn's awaits: dispatch.cpp's `put_back` and
//   `end_unconnected_turn`, a commit refused or failing after the prompt
//   was sent, unstarted.cpp's cancel of an acknowledged turn met in the
//   same window: only the acknowledgement is held between steps
//   (`hold_acks`), the turn's other awaits end inside their step.
// - The queue's file: file.cpp's garbled record or file (the program's
//   writes are atomic, so the sim's disk cannot tear them);
//   `Data::sids` and `encode` (the low-disk clean-up and a whole set's
//   encoding, past the answer path); inputs.cpp's reuse of an identity
//   with another prompt (the platform never changes a request's prompt)
//   and `clear_exhausted` at a start (the tenth counted answer settles the
//   input at once since, so a start rarely finds one).
// - Rare or unmet turns of the search: gate.cpp's reply to a request
//   already answered or answered by its notice, posts.cpp's reply owed
//   past its 24 h, recovery.cpp's worker bindings
//   (the sim's agents have no workers), the resource holds at
//   classification, `decorate` (the session list's rows, for windows)
//   and the dispatch evidence of a receipt's interruption record.
// - Past the answer path's files: posts.cpp's reply_dropped line (the
//   journal's folder is not the sim's disk), outbox.cpp's file of another
//   version, tick.cpp's banner of the desktop program and `pass`, kept
//   for a test fixture.
//
// The invariants, checked after every step and once more after the drain
// (faults stopped, every post answered 200, time run on, every recovery
// that waits for the person's check stopped by the person):
// - a request gets at most one distinct answer (the same answer twice is
//   allowed: a post whose reply was lost is posted again; an answer to an
//   attempt the platform replaced is refused with 409 and counts for none);
// - every request the platform still offers ends with an answer;
// - a turn's answer the queue's file held (awaiting its post), or a reply
//   the engine gave in this run of the program, is its request's answer:
//   the platform takes no other for that attempt first;
// - the person's own turn answers no request, and no request's cancel (its
//   requester's, or a beat's cancel_requests) cancels it;
// - a cancel the queue's file held, or the platform was asked for, is never
//   run: the engine gets no prompt of that attempt from then on;
// - a request that could run gets its run: an input the queue's file held
//   open (queued, or its turn started) is never failed with the queue
//   limit's notice, and in a world that brought no disturbance since it
//   was first held so (no fault armed or met, no act of the person's or
//   the supervisor's, no admission block on its session (the one the
//   platform bound it to, or one the queue's file held it at), no stop by
//   the person of that session's agent, even one before the input was
//   held (the stop ends the agent's sessions so far, and what they are
//   handed later, a delivery held for a refresh's successor too, is
//   withdrawn as the person's stop; the close of an interrupted session
//   from its page, the drain's too, is such a stop, and so is the
//   platform's sleep or stop row for the agent), no receipt
//   latch on that session (a fault's: its restart fails what it queued),
//   no refusal of the platform's, no stop, no long wait of the clock; the
//   drain brings none)
//   it is not failed unless its prompt reached the engine: the limit holds
//   back new work at its offer, never an edit of queued work; and once the
//   platform took restart recovery's move of an unsent request, the
//   session it bound it to runs it (its prompt reaches the engine there)
//   while that session lives and the person has not acted on it, unless
//   the requester cancelled it, the platform ended or replaced it, or a
//   write of the queue's file failed since (the queue cannot save the
//   turn's acknowledgement until it is written whole again: each
//   acknowledgement meanwhile fails, counted, and enough of them give the
//   request up) (checked once the drain has run every live session's
//   queue);
// - an ask offered while the disk is full (and nothing else fails, and the
//   platform takes posts) is answered at once, before the disk has room,
//   unless the supervisor parks it or an open operation of restart
//   recovery holds it for its successor (a hold the full disk refuses
//   posts nothing: the platform offers the ask again); refused for the
//   write, it is told "disk_full", not that the queue's write failed
//   (refused before any write, for the queue's size limit or a quota
//   block, it is told that);
// - no session stays latched once the disk is healthy: restart recovery's
//   tick, with no fault waiting and the queue not frozen, resolves each
//   live session's latch (a cancel, a receipt, a result or cancellations
//   the queue could not save) or moves it on to the next;
// - once the faults stop, pruning brings the queue's file back under its
//   size limit, but for a record that owes an answer to an attempt the
//   platform replaced (below), a cancel the platform has not confirmed, a
//   parked or unconfirmed record pruning keeps a day for the notice of
//   the request's next offer, and the refresh operations those keep;
// - nothing stays owed: no outbox entry, no reply or notice the queue
//   still owes, but for an answer to an attempt the platform replaced,
//   which it refuses with 409 and the outbox tries again until the entry's
//   day ends, as it tries every refused answer again.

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
    dispatch,          // session a's paced re-drive: its next queued input starts if it may
    reply,             // the engine answers session a's running prompt: the turn ends with a reply
    fail_unstarted,    // session a fails: its queued inputs are dropped untold
    cancel,            // the person cancels session a's work
    close,             // the person closes session a
    drain,             // session a stops taking work: new asks park with the supervisor
    supervisor_refuse, // the supervisor notes a standing refusal of agent a (b picks its reason) and
                       // replans: its planner fails the agent's parked asks with that reason
    update_exit,       // the update exit returns every queued and parked ask and closes every session
                       // for the update; the program restarts
    admission_block,   // admission blocks session a's next turn (b odd: a quota block; even, b % 3 picks the
                       // platform unreachable, a failed lookup or this computer busy: the first and last
                       // transient, every admission meets them for 15 min on the clock)
    recovery_settle,   // the program's ticks (as prune_tick)
    flush,             // the outbox flush
    prune_tick,        // the program's ticks together: the pruning tick, then restart recovery's
    health_tick,       // the program's ticks (as prune_tick): restart recovery's is the health watch, latches,
                       // settlements, recoveries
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
    supervisor_restart,// the supervisor restarts session a (restart_session); the agent's next session starts
    fsync_fails,       // one more of the next flushes of a file fails (a even: the queue's, odd: the outbox's)
    folder_flush_fails,// one more of the folder flushes after a file's next renames fails (a as above)
    crash,             // the program stops at its (a % 12 + 1)-th file call from now, inside a step, and
                       // starts again from its files
    wall_forward,      // the wall clock alone jumps forward (a picks 5 s, 5 min, 1 h or a day and a minute)
    wall_back,         // the wall clock alone jumps back (a as above)
    fetch,             // a heartbeat (its reply's cancel_requests and inbox marker) or the realtime link's
                       // "inbox" or "decision" notice (b picks), then the program's poll pass, whose fetch
                       // the platform answers with up to a%4+1 of the requests it holds unanswered, its
                       // answer held in flight
    deliver_next,      // the held fetch answer arrives: the poll delivers its asks, answered meanwhile or not
    reattempt,         // the platform offers a new attempt of unanswered request a·256+b
    post_refusals,     // the platform answers posts from now on with a refusal a picks (400, 403, 404, 408)
    recovery_answers,  // the platform answers recovery's questions from now on as a picks (from its books
                       // half the time, else lost, 400, 403, 404, 408, 503, 409, 410 or unreadable), and
                       // b picks among the answers its books allow (moves and uncertain reports taken or
                       // refused, cancels taken or answered open, open states, an ending of its own)
    token_lapses,      // the platform lets the access token lapse: the next call is answered 401, and the
                       // sign-in's refresh buys the next token
    requester_cancel,  // the requester cancels unanswered request a·256+b: the platform ends it, tells the
                       // program by its realtime notice, and lists it in every beat's cancel_requests
    engine_error,      // the engine answers session a's oldest prompt with a protocol error (b picks it)
    permission_ask,    // the engine asks session a for permission inside its running turn
    hold_acks,         // the platform holds its answers to turn acknowledgements in flight from now, each
                       // until an acks_arrive step (or the program's stop, which loses it, or a step's end
                       // with more than two held)
    acks_arrive,       // the held acknowledgements arrive, and the platform answers the next ones at once
    engine_deaf,       // session a's engine leaves cancels unanswered from now: its running prompt stays
                       // unanswered after "session/cancel"
    agent_rows,        // a heartbeat's reply carries the agents' rows and stop rows: b picks agent a's row (kept
                       // ready, sleeping, stopped when idle, left out) or a stop row for it ("elsewhere"), and
                       // the supervisor replans on it
    person_stops,      // the person closes agent a's session from its page (b odd: the slot's session before it,
                       // as the index keeps it): the agent is stopped, its interrupted recovery suppressed
    person_fixes,      // the person fixes what refuses agent a (b picks: saves a folder, or the agent's
                       // accounts): the refusal is released, and an agent the replan wakes starts its next session
    engine_exits,      // session a's engine process exits: its connection ends under whatever it runs
    disk_low,          // the data folder's volume reads low on room (a odd) or roomy again (a even), and the
                       // free-space watch's check runs (not while the disk is full)
    queue_unreadable,  // the program stops and starts again, and the start's read of the queue's file fails
                       // with EIO (at its open, a odd: at its read), as a failing sector's does: for that
                       // run the answer gate neither runs an offer nor sends a notice (the file may hold the
                       // request's answer), and the next start reads the file
    owner_prompt,      // the person types into session a's page; b picks the files attached (none, a text
                       // file, one too large to embed, one that is not text, all three) and whether the
                       // page sends the last input's identity again (its retry)
    engine_background, // the engine takes session a's running turn into a background turn of its own (b
                       // even: after the answer's text): at the quiet limit the session closes the turn
                       // with its last answer
    stop_recovery,     // the person stops the a-th recovery that waits for the person's check (an input the
                       // person gave may have acted), from its interrupted session's page
    engine_commits,    // the engine commits in agent 0's folder, a git repository: that session's next turn
                       // end reads the commits since the last it read, and reports them
    cancel_held,       // the person cancels session a's work (b odd: on a full disk), and the acknowledgements
                       // the platform holds arrive while every write fails; then the disk is as it was
    clock_half_hour,   // the clock moves 31 min: past the half hour after which a session gives up a recovered
                       // input whose transfer the platform keeps refusing
};
inline constexpr std::size_t kind_count = static_cast<std::size_t>(Kind::clock_half_hour) + 1;

struct Step {
    Kind kind = Kind::flush;
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Step&, const Step&) = default;
};

struct Schedule {
    // The input queue's size limit; none for the program's own.
    std::optional<std::uint64_t> queue_limit;
    // Whether the program runs headless, or as the desktop program (whose
    // windows the sim still does not open).
    bool headless = true;
    std::vector<Step> steps;
};

// A schedule of `steps` steps drawn from `seed` alone.
[[nodiscard]] Schedule from_seed(std::uint64_t seed, std::size_t steps);
// A schedule read from bytes: the first picks the limit, then three bytes a
// step; a step of a kind no seed draws is left out.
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
// A schedule written by hand: "limit 2000;" and "desktop;" first or not,
// then steps as "offer_new 0 0; close 0 0; ..." (a step's numbers may be
// left out).
// None when a word is not a step's.
[[nodiscard]] std::optional<Schedule> parse(std::string_view text);

}  // namespace corvane::agents::sim
