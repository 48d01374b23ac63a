#include "sim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/usage/usage.h"
#include "agents/commands/session/session_commands.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/commands/sink/sink.h"
#include "agents/commands/sink/sink_waits.h"
#include "agents/commands/launch/handoff/turn_waits.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/launch/spawn/start_spawn.h"
#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/commands/bindings.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/supervisor/beat.h"
#include "machine/reply.h"
#include "agents/connection/acp/acp.h"
#include "agents/connection/acp/core.h"
#include "agents/disk/disk.h"
#include "agents/disk/gitwatch/git.h"
#include "agents/init/init.h"
#include "agents/resources/runner/park/park.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/runtime/state/task_group.h"
#include "agents/runtime/state/state.h"
#include "agents/runtime/tasks/periodic.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "agents/supervisor/ops.h"
#include "agents/supervisor/state.h"
#include "agents/supervisor/stops.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/inbox/call/call.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/inbox/poll/deliver.h"
#include "agents/inbox/poll/poll.h"
#include "agents/inbox/report/report.h"
#include "agents/init/states.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "disk.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/owners.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/git_repo.h"
#include "support/tasks.h"
#include "text/words.h"

namespace corvane::agents::sim {

namespace {

using Json = nlohmann::ordered_json;
using refresh_store::InputState;

constexpr std::string_view reply_path = "/api/corvane/desktop/agent/reply";
constexpr std::string_view failed_path = "/api/corvane/desktop/agent/failed";
constexpr std::string_view turn_path = "/api/corvane/desktop/agent/turn";
constexpr std::string_view reconcile_path = "/api/corvane/desktop/agent/reconcile";
constexpr std::string_view inbox_path = "/api/corvane/desktop/agent/inbox";
// The engine's answer to the person's own turns.
constexpr std::string_view owner_answer = "the person's answer";
constexpr std::uint64_t owner = 7;
constexpr std::uint64_t epoch = 3;
constexpr std::size_t session_count = 3;
// The program's blocking pool, as the program's runtime has it, and the
// acknowledgements the platform holds in flight at a step's end before it
// answers them: a step adds at most one held call for each session and
// the poll's fetch, so the held calls never fill the pool.
constexpr std::size_t blocking_threads = 8;
constexpr std::size_t most_held_acks = 2;
static_assert(most_held_acks + session_count + 1 < blocking_threads);
// Rounds of the drain: enough for restart recovery's ceiling and the
// outbox's longest back-off.
constexpr int drain_rounds = 24;

constexpr auto kind_words = text::words<Kind>({
    {Kind::offer_new, "offer_new"},
    {Kind::offer_again, "offer_again"},
    {Kind::dispatch, "dispatch"},
    {Kind::reply, "reply"},
    {Kind::fail_unstarted, "fail_unstarted"},
    {Kind::cancel, "cancel"},
    {Kind::close, "close"},
    {Kind::drain, "drain"},
    {Kind::supervisor_refuse, "supervisor_refuse"},
    {Kind::update_exit, "update_exit"},
    {Kind::admission_block, "admission_block"},
    {Kind::recovery_settle, "recovery_settle"},
    {Kind::flush, "flush"},
    {Kind::prune_tick, "prune_tick"},
    {Kind::health_tick, "health_tick"},
    {Kind::answers, "answers"},
    {Kind::queue_write_fails, "queue_write_fails"},
    {Kind::outbox_write_fails, "outbox_write_fails"},
    {Kind::disk_full, "disk_full"},
    {Kind::disk_empties, "disk_empties"},
    {Kind::restart, "restart"},
    {Kind::clock_tick, "clock_tick"},
    {Kind::clock_prune, "clock_prune"},
    {Kind::clock_backoff, "clock_backoff"},
    {Kind::clock_day, "clock_day"},
    {Kind::supervisor_restart, "supervisor_restart"},
    {Kind::fsync_fails, "fsync_fails"},
    {Kind::folder_flush_fails, "folder_flush_fails"},
    {Kind::crash, "crash"},
    {Kind::wall_forward, "wall_forward"},
    {Kind::wall_back, "wall_back"},
    {Kind::fetch, "fetch"},
    {Kind::deliver_next, "deliver_next"},
    {Kind::reattempt, "reattempt"},
    {Kind::post_refusals, "post_refusals"},
    {Kind::recovery_answers, "recovery_answers"},
    {Kind::token_lapses, "token_lapses"},
    {Kind::requester_cancel, "requester_cancel"},
    {Kind::engine_error, "engine_error"},
    {Kind::permission_ask, "permission_ask"},
    {Kind::hold_acks, "hold_acks"},
    {Kind::acks_arrive, "acks_arrive"},
    {Kind::engine_deaf, "engine_deaf"},
    {Kind::agent_rows, "agent_rows"},
    {Kind::person_stops, "person_stops"},
    {Kind::person_fixes, "person_fixes"},
    {Kind::engine_exits, "engine_exits"},
    {Kind::disk_low, "disk_low"},
    {Kind::queue_unreadable, "queue_unreadable"},
    {Kind::owner_prompt, "owner_prompt"},
    {Kind::engine_background, "engine_background"},
    {Kind::stop_recovery, "stop_recovery"},
    {Kind::engine_commits, "engine_commits"},
    {Kind::cancel_held, "cancel_held"},
    {Kind::clock_half_hour, "clock_half_hour"},
});
static_assert(text::value_count<Kind> == kind_count, "kind_count counts every step kind");

// How the platform answers a post: 200, 409, 410, 503, it takes the post
// and its answer is lost, or one of its other refusals: 400, 403, 404, 408
// and 429.
enum class Mode : std::uint8_t {
    ok, conflict, gone, unavailable, silent, bad_request, not_here, not_found, timeout, throttled
};
// An answers step's number picks one of the first five; half of them are 200.
constexpr std::array<Mode, 8> modes{Mode::ok,       Mode::ok,   Mode::ok,          Mode::ok,
                                    Mode::conflict, Mode::gone, Mode::unavailable, Mode::silent};
Mode mode_of(std::uint8_t a) { return modes[a % modes.size()]; }
// A post_refusals step's number picks one of the others but 429: the
// machine-wide back-off a 429 starts has the program's tasks (the session
// report's post among them) wait it out on the clock, inside the step,
// which only a later step's time would end.
constexpr std::array<Mode, 4> refusal_modes{Mode::bad_request, Mode::not_here, Mode::not_found, Mode::timeout};
Mode refusal_of(std::uint8_t a) { return refusal_modes[a % refusal_modes.size()]; }
// The status a refusal answers with, and whether the platform closes the
// request with it: 403 says the request is no longer this computer's, and
// it offers it here no more.
int status_of(Mode mode) {
    switch (mode) {
        case Mode::ok:
        case Mode::silent: return 200;
        case Mode::conflict: return 409;
        case Mode::gone: return 410;
        case Mode::unavailable: return 503;
        case Mode::bad_request: return 400;
        case Mode::not_here: return 403;
        case Mode::not_found: return 404;
        case Mode::timeout: return 408;
        case Mode::throttled: return 429;
    }
    return 503;
}
bool closes(Mode mode) { return mode == Mode::conflict || mode == Mode::gone || mode == Mode::not_here; }

// How the platform answers restart recovery's questions, once a
// recovery_answers step chose: from its own books (200), with the answer
// lost, with a refusal, or with a reply that is no receipt. Before any
// such step the questions are answered under the posts' mode.
enum class Recovery : std::uint8_t {
    books, silent, bad_request, not_here, not_found, timeout, throttled, unavailable, conflict, gone, unreadable
};
// Half of them from the books; no 429, as for the posts.
constexpr std::array<Recovery, 18> recoveries{
    Recovery::books,       Recovery::books,       Recovery::books,    Recovery::books,     Recovery::books,
    Recovery::books,       Recovery::books,       Recovery::books,    Recovery::books,     Recovery::silent,
    Recovery::bad_request, Recovery::not_here,    Recovery::not_found, Recovery::timeout,  Recovery::unavailable,
    Recovery::conflict,    Recovery::gone,        Recovery::unreadable};
Recovery recovery_of(std::uint8_t a) { return recoveries[a % recoveries.size()]; }
Recovery recovery_under(Mode mode) {
    switch (mode) {
        case Mode::ok: return Recovery::books;
        case Mode::silent: return Recovery::silent;
        case Mode::conflict: return Recovery::conflict;
        case Mode::gone: return Recovery::gone;
        case Mode::unavailable: return Recovery::unavailable;
        case Mode::bad_request: return Recovery::bad_request;
        case Mode::not_here: return Recovery::not_here;
        case Mode::not_found: return Recovery::not_found;
        case Mode::timeout: return Recovery::timeout;
        case Mode::throttled: return Recovery::throttled;
    }
    return Recovery::books;
}

// Which of the answers its books allow the platform gives, from a
// recovery_answers step's second number (0 before any: moves and cancels
// taken, uncertain reports refused, nothing ended of its own accord).
struct Choice {
    std::uint8_t bits = 0;
    [[nodiscard]] bool refuses_moves() const { return (bits & 1u) != 0; }
    [[nodiscard]] bool takes_uncertain() const { return (bits & 2u) != 0; }
    [[nodiscard]] bool cancel_open() const { return (bits & 4u) != 0; }
    // Of the two open states a request's standing allows, the second.
    [[nodiscard]] bool second() const { return (bits & 8u) != 0; }
    // The final state the platform ends an open request with at a status
    // question, if it does: expired, over its quota, failed, refused, or
    // joined into or steered into another request's turn.
    [[nodiscard]] std::optional<std::string> ends() const {
        switch (bits >> 5) {
            case 5: return second() ? "over_quota" : "expired";
            case 6: return second() ? "refused" : "failed";
            case 7: return second() ? "steered" : "joined";
            default: return std::nullopt;
        }
    }
};

// The program's folders, in memory where the machine has a memory file
// system: a rename over a file on a disk's file system waits for the
// replaced file's data to reach the disk, milliseconds each, which would
// make a search wait rather than compute. The sim's disk decides what a
// stop loses, not the file system.
class Folder {
public:
    explicit Folder(std::string_view prefix) {
        std::error_code error;
        const std::filesystem::path memory{"/dev/shm"};
        // A scratch folder the caller names (a fuzz run's) comes first.
        const bool named = std::getenv("TMPDIR") != nullptr;
        const auto root = !named && std::filesystem::is_directory(memory, error) ? memory
                                                                                 : std::filesystem::temp_directory_path();
        std::string pattern = (root / (std::string{prefix} + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The input queue's notice for an ask its size limit refused, as a
// failure's reason reads.
constexpr std::string_view full_notice = "failed The durable input queue is full.";

std::string attempt_word(unsigned attempt) { return fmt::format("a{}", attempt); }
std::string token_word(unsigned token) { return fmt::format("t{}", token); }

// "reply" or "failed": which post an answer the platform took came by.
std::string kind_of(const std::string& answer) {
    return answer.starts_with(reply_path) ? "reply" : "failed";
}

// What an answer is, for the invariant that a turn's answer is not replaced
// by another: "reply", or "failed" and the failure's reason when it names
// one (a notice always does; a failed turn's reply may not).
std::string answer_kind(const Json& answer) {
    const auto reason = answer.find("reason");
    if (reason != answer.end() && reason->is_string()) return "failed " + reason->get<std::string>();
    return answer.value("stop_reason", std::string{}) == "failed" ? "failed" : "reply";
}
// A failure that names no reason (a cancelled turn's) is matched by any.
bool same_answer(const std::string& saved, const std::string& given) {
    return saved == given || (saved == "failed" && given.starts_with("failed"));
}

// The platform's side: each request it offers, and every answer it took.
struct Oracle {
    struct Request {
        std::string sid;
        std::vector<std::string> answers;  // distinct bodies taken
        bool gone = false;                 // answered 410: the platform offers it no more
        // When the first answer was taken: a fetch the platform answered
        // before it may still be delivering the request, for as long as the
        // poll's fetch may take.
        // A fetch dies with the program that made it: only one of this run.
        std::optional<std::uint64_t> answered_at;
        std::uint64_t answered_run = 0;
        // The attempt the platform offers now: 1 for "a1".
        unsigned attempt = 1;
        // The turn number its acknowledgement gave.
        std::optional<std::uint64_t> turn;
        // The final state it closed the request with ("withdrawn" but for
        // an ending of its own accord), and its record of the interruption
        // recovery told it of (a move, an uncertain turn), shown with the
        // request's standing from then on.
        std::string ended = "withdrawn";
        Json interruption = Json::object();
        // The requester cancelled it: the platform lists it in its beats'
        // cancel_requests, and refuses every answer with 410.
        bool requester_cancelled = false;
    };

    support::FakeReply answer(const support::RecordedRequest& post) {
        std::lock_guard lock{mutex};
        const auto body = Json::parse(post.body, nullptr, false);
        const auto id = body.is_object() ? body.value("request", std::uint64_t{0}) : 0;
        auto& request = requests[id];
        if (request.requester_cancelled) return {.status = 410, .body = "{}"};
        // An answer to an attempt the platform has replaced is refused: it
        // answers nothing.
        const auto attempt = body.is_object() ? body.value("attempt", std::string{}) : std::string{};
        if (!attempt.empty() && attempt != attempt_word(request.attempt)) {
            if (std::getenv("SIM_TRACE") != nullptr)
                std::fprintf(stderr, "  post %s %s: replaced\n", post.path().c_str(), post.body.c_str());
            return {.status = 409, .body = "{}"};
        }
        const bool takes = mode == Mode::ok || mode == Mode::silent;
        if (takes) {
            const auto text = post.path() + " " + body.dump();
            if (std::find(request.answers.begin(), request.answers.end(), text) == request.answers.end()) {
                // A turn's answer the queue's file held is what the request
                // is answered with: anything else first means it was lost.
                const auto held = saved_answers.find({id, attempt});
                const auto given = answer_kind(body);
                if (post.body.find(owner_answer) != std::string::npos && !broken)
                    broken = Failure{.invariant = "the person's turn answers no request",
                                     .cause = "the person's answer posted",
                                     .detail = fmt::format("request {} was answered {}", id, text), .step = 0};
                // So is a reply the engine gave in this run: only a stop of
                // the program may lose it.
                const auto finished = finished_turns.find({id, attempt});
                if (request.answers.empty() && !request.gone && finished != finished_turns.end() &&
                    finished->second == run && given != "reply" && !broken)
                    broken = Failure{.invariant = "a saved answer is its request's answer",
                                     .cause = "failed instead of a reply in memory",
                                     .detail = fmt::format("request {} was answered {} though its turn ended with a "
                                                           "reply in this run",
                                                           id, text),
                                     .step = 0};
                if (request.answers.empty() && held != saved_answers.end() && !same_answer(held->second, given) &&
                    !broken)
                    broken = Failure{.invariant = "a saved answer is its request's answer",
                                     .cause = kind_of(text) + " instead of a saved " +
                                              (held->second == "reply" ? "reply" : "failure"),
                                     .detail = fmt::format("request {} was answered {} though the queue's file held "
                                                           "its turn's answer, {}",
                                                           id, text, held->second),
                                     .step = 0};
                if (request.answers.empty() && !request.gone && !broken)
                    if (auto lost = check_could_run(id, attempt, given)) broken = std::move(lost);
                request.answers.push_back(text);
                if (!request.answered_at) {
                    request.answered_at = session::unix_secs(*clock);
                    request.answered_run = run;
                }
                if (request.answers.size() > 1 && !broken)
                    broken = Failure{.invariant = "one answer per request",
                                     .cause = kind_of(request.answers[0]) + " then " + kind_of(request.answers[1]),
                                     .detail = fmt::format("request {} answered twice:\n  {}\n  {}", id,
                                                           request.answers[0], request.answers[1]),
                                     .step = 0};
            }
        }
        if (std::getenv("SIM_TRACE") != nullptr)
            std::fprintf(stderr, "  post %s %s: %d\n", post.path().c_str(), post.body.c_str(), static_cast<int>(mode));
        // A 410 ends the request; a 403 says it is no longer this
        // computer's: the platform offers it here no more.
        if (mode == Mode::gone || mode == Mode::not_here) request.gone = true;
        switch (mode) {
            case Mode::ok: return {.status = 200, .body = R"({"status":true,"data":null})"};
            case Mode::silent: return {.status = 200, .body = {}, .drop = true};
            default: return {.status = status_of(mode), .body = "{}"};
        }
    }

    // The platform's acknowledgement of a request's turn, under the same
    // mode as the answers: its turn number, the same for an attempt asked
    // again, and never a small one.
    support::FakeReply acknowledge(const support::RecordedRequest& post) {
        std::lock_guard lock{mutex};
        const auto body = Json::parse(post.body, nullptr, false);
        const auto id = body.is_object() ? body.value("request", std::uint64_t{0}) : 0;
        auto& request = requests[id];
        const auto attempt = body.is_object() ? body.value("attempt", std::string{}) : std::string{};
        if (std::getenv("SIM_TRACE") != nullptr)
            std::fprintf(stderr, "  ack %s: %d\n", post.body.c_str(), static_cast<int>(mode));
        if (request.gone || (!attempt.empty() && attempt != attempt_word(request.attempt)))
            return {.status = 409, .body = "{}"};
        if (!request.turn) request.turn = 40'000 + 7 * ++turns;
        switch (mode) {
            case Mode::ok:
            case Mode::silent: {
                Json data{{"request", id}, {"turn", *request.turn}, {"approve_requests", false}, {"state", "running"}};
                return {.status = 200, .body = Json{{"status", true}, {"data", std::move(data)}}.dump(),
                        .drop = mode == Mode::silent};
            }
            // A refused acknowledgement (409, 410, 403): the request is no
            // longer this computer's, and the platform offers it here no
            // more. The others leave it as it stands.
            default:
                if (closes(mode)) request.gone = true;
                return {.status = status_of(mode), .body = "{}"};
        }
    }

    // A request that could run gets its run. Its offer may be refused for
    // the queue's size limit, but once the queue's file held its input open, no
    // later edit refused as full may fail it: the limit holds back new work
    // only.
    std::optional<Failure> check_could_run(std::uint64_t id, const std::string& attempt, const std::string& given) {
        if (!given.starts_with(full_notice) || !held_inputs.contains({id, attempt})) return std::nullopt;
        return Failure{.invariant = "a request that could run gets its run",
                       .cause = "failed as full though queued",
                       .detail = fmt::format("request {} attempt {} was answered {} though the queue's file already "
                                             "held its input",
                                             id, attempt, given),
                       .step = 0};
    }

    // Restart recovery's question about an input, answered from the
    // platform's books: a request it says is answered stays answered, one
    // it closed stays closed with the state it closed it with, and what it
    // takes (a move, a cancel, an uncertain report) changes its books as
    // the receipt says. Each receipt names where the platform holds the
    // request, which may be another session than the one asked from.
    support::FakeReply reconcile(const support::RecordedRequest& post) {
        std::lock_guard lock{mutex};
        const auto body = Json::parse(post.body, nullptr, false);
        if (!body.is_object()) return {.status = 400, .body = "{}"};
        const auto id = body.value("request", std::uint64_t{0});
        auto& request = requests[id];
        const auto action = body.value("action", std::string{});
        const auto sid = body.value("source_sid", std::string{});
        const auto attempt = body.value("attempt", std::string{});
        const auto asked_turn = body.value("turn", std::uint64_t{0});
        const auto answering = recovery.value_or(recovery_under(mode));
        if (std::getenv("SIM_TRACE") != nullptr)
            std::fprintf(stderr, "  reconcile %s: %d %d\n", post.body.c_str(), static_cast<int>(answering),
                         static_cast<int>(choice.bits));
        // A cancel told is never run, whatever the platform makes of it.
        if (action == "cancel") cancels.insert({id, attempt});
        // A question about an attempt the platform replaced closes nothing
        // of the attempt it offers now.
        const bool replaced = attempt != attempt_word(request.attempt);
        const auto refusal = [&](int status, bool close) {
            if (close && !replaced) request.gone = true;
            return support::FakeReply{.status = status, .body = "{}"};
        };
        switch (answering) {
            case Recovery::books:
            case Recovery::silent: break;
            // 400, 403, 409 and 410 refuse the question for good: the
            // platform closes the request, which is never sent here. The
            // others change nothing.
            case Recovery::bad_request: return refusal(400, true);
            case Recovery::not_here: return refusal(403, true);
            case Recovery::conflict: return refusal(409, true);
            case Recovery::gone: return refusal(410, true);
            case Recovery::not_found: return refusal(404, false);
            case Recovery::timeout: return refusal(408, false);
            case Recovery::throttled: return refusal(429, false);
            case Recovery::unavailable: return refusal(503, false);
            case Recovery::unreadable: return {.status = 200, .body = R"({"status":true,"data":{}})"};
        }
        const bool open = !replaced && !request.gone && request.answers.empty();
        const auto receipt = [&](std::string state, std::uint64_t turn, std::string bound, Json interruption) {
            Json data{{"turn", turn},   {"request", id},         {"attempt", attempt},
                      {"state", state}, {"bound_sid", bound}, {"interruption", std::move(interruption)}};
            return support::FakeReply{
                .status = 200, .body = Json{{"status", true}, {"data", {{"recovery", std::move(data)}}}}.dump(),
                .drop = answering == Recovery::silent};
        };
        // The request's standing as the platform holds it: a replaced
        // attempt is withdrawn, an answered request answered, a closed one
        // its final state, an open one queued or delivered until its turn
        // was acknowledged, then running or waiting for the person's
        // approval.
        const auto standing = [&]() -> std::string {
            if (replaced) return "withdrawn";
            if (!request.answers.empty()) return "answered";
            if (request.gone) return request.ended;
            if (request.turn) return choice.second() ? "pending_approval" : "running";
            return choice.second() ? "delivered" : "queued";
        };
        const auto record = [&](const std::string& source, std::uint64_t turn, std::string_view phase,
                                std::string_view dispatch, const std::string& target) {
            Json out{{"version", 1},       {"request", id},        {"attempt", attempt},
                     {"agent", body.value("agent", std::uint64_t{0})},
                     {"ownership_epoch", body.value("ownership_epoch", std::uint64_t{0})},
                     {"source_sid", source}, {"machine", 1},       {"turn", turn},
                     {"phase", phase},     {"dispatch", dispatch}};
            if (!target.empty()) out["target_sid"] = target;
            return out;
        };
        const auto turn_now = request.turn.value_or(0);
        if (action == "status") {
            if (open)
                if (auto ending = choice.ends()) {
                    request.gone = true;
                    request.ended = *ending;
                }
            // Its record of the interruption, where it concerns the session
            // the request is bound to now.
            auto shown = replaced ? Json::object() : request.interruption;
            if (!shown.empty() && shown.value("source_sid", std::string{}) != request.sid &&
                shown.value("target_sid", std::string{}) != request.sid)
                shown = Json::object();
            return receipt(standing(), turn_now, request.sid, std::move(shown));
        }
        if (action == "cancel") {
            // Over already, or held at another session: its standing, which
            // may not be final.
            if (!open || request.sid != sid) return receipt(standing(), asked_turn, request.sid, Json::object());
            // Not taken: the turn stands, and the platform says so.
            if (choice.cancel_open()) return receipt(standing(), asked_turn, request.sid, Json::object());
            request.gone = true;
            request.ended = "withdrawn";
            auto shown = choice.second() ? record(sid, asked_turn, "cancelled", "unsent", {}) : Json::object();
            return receipt("withdrawn", asked_turn, sid, std::move(shown));
        }
        const auto target = body.value("target_sid", std::string{});
        if (action == "unsent" && open && (request.sid == sid || request.sid == target)) {
            // A move of an unsent request to another of this computer's
            // sessions. Taken, the platform binds the request to it and
            // offers it there; the same move asked again (its receipt
            // lost, or the program stopped before it read it) is taken
            // again: the program saves the move before it asks, to ask it
            // again. Refused, the request stays where it is, still live.
            if (choice.refuses_moves() && request.sid == sid) return refusal(409, false);
            const auto turn = asked_turn == 0 ? std::uint64_t{1} : asked_turn;
            request.sid = target;
            if (!request.turn) request.turn = turn;
            request.interruption = record(sid, asked_turn, "rebound", "unsent", target);
            moves[{id, attempt}] = target;
            moved_faults[{id, attempt}] = disk != nullptr ? disk->queue_faults_met.load() : 0;
            return receipt(choice.second() ? "running" : "delivered", turn, target, request.interruption);
        }
        if (action == "uncertain" && open && request.sid == sid && choice.takes_uncertain()) {
            // Told the turn may have reached the engine, the platform ends
            // the request as failed, with the evidence of its dispatch: it
            // waits for no answer from here.
            request.gone = true;
            request.ended = "failed";
            request.interruption = record(sid, asked_turn, "uncertain", "dispatched", {});
            if (!request.turn) request.turn = asked_turn;
            return receipt("failed", asked_turn, sid, request.interruption);
        }
        // A refused uncertain report, or a move of a request the platform
        // no longer holds unsent for that session: refused, and closed.
        return refusal(409, open);
    }

    std::mutex mutex;
    std::uint64_t turns = 0;
    // The access token the platform takes now: "t1", then "t2" once it let
    // the first lapse.
    std::atomic<unsigned> token{1};
    Mode mode = Mode::ok;
    // Restart recovery's answers, once a recovery_answers step chose them.
    std::optional<Recovery> recovery;
    Choice choice;
    const rt::Clock* clock = nullptr;
    // The sim's disk, which counts the queue's writes its faults failed.
    const Disk* disk = nullptr;
    std::uint64_t run = 0;  // the program's runs, one more at each restart
    std::map<std::uint64_t, Request> requests;
    // The turns' answers the queue's file has held, by request and attempt:
    // "reply", or "failed" and the failure's reason.
    std::map<std::pair<std::uint64_t, std::string>, std::string> saved_answers;
    // The turns the engine ended with a reply, by request and attempt: the
    // run they ended in.
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> finished_turns;
    // The attempts whose cancel the queue's file has held, or the platform
    // was asked for: none of them is run from then on.
    std::set<std::pair<std::uint64_t, std::string>> cancels;
    // The attempts whose input the queue's file has held open (queued, or
    // its turn started: a refusal's record is no input that could run),
    // with the world's count of disturbances when it first held it so.
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> held_inputs;
    // The sessions the queue's file has held each such input open at: the
    // platform's binding of the request need not be one of them (an ask
    // offered to a session that had ended is handed on to its agent's next).
    std::map<std::pair<std::uint64_t, std::string>, std::set<std::string>> held_at;
    // The moves of unsent requests the platform took, by request and
    // attempt: the session it bound each to, which is to run it.
    std::map<std::pair<std::uint64_t, std::string>, std::string> moves;
    // The queue's writes a fault had failed when the platform took each
    // move (the last time, for a move taken again).
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> moved_faults;
    // The attempts whose prompt reached the engine, by the session it ran in.
    std::set<std::tuple<std::uint64_t, std::string, std::string>> prompted;
    std::optional<Failure> broken;
    // How many asks the next inbox fetch is answered with, at most, and
    // the asks it is answered with.
    std::size_t fetch_size = 1;
    Json fetch_asks = Json::array();
};

// One of the agents' session slots: a restart of the session or of the
// program starts the agent's next session under a new sid, as the
// supervisor does; the ended one stays in the index as it ended.
struct Slot {
    std::size_t slot = 0;
    unsigned incarnation = 0;
    std::string sid;
    // Until the session ends: the person's close, the supervisor's restart,
    // a blocked admission or the program's stop.
    bool live = true;
    // The program's own session, its sink the program's, and the engine's
    // end of its protocol connection.
    std::shared_ptr<session::Session> object;
    std::shared_ptr<acp::Core> core;
    // The ids of the session's prompts the engine has not answered, oldest
    // first.
    std::deque<std::int64_t> prompts;
    // The engine leaves cancels unanswered (an engine_deaf step), and once
    // one came its prompt hangs: no reply or error step answers it, only
    // the drain's or the connection's end. (An engine that finishes its turn
    // after a stall's cancel is not given: the program then reports the
    // stall, not the engine's reply.)
    bool deaf = false;
    bool hung = false;
    // The clock's time when the session's hold for the engine's own turn
    // was last seen asleep. The hold looks at the session only when the
    // clock wakes it: one that ended meanwhile sleeps on until the clock
    // next moves, and then ends.
    std::optional<std::chrono::steady_clock::time_point> held_at;
    // The clock's time when the session, seen in its hold before, was seen
    // ended still in it: a move of the clock earlier in that step may have
    // woken the hold and sent it back to sleep before a settled check saw
    // it held at the new instant.
    std::optional<std::chrono::steady_clock::time_point> late_hold_at = std::nullopt;
    // The updates and permission asks the engine sent the session's event
    // pump, which counts each it applies among the engine's updates.
    std::uint64_t updates_sent = 0;
};
// The runs of this process: the output holds of known secret values are
// the process's, keyed by sid, so each run names its sessions apart from
// the earlier runs' and no run can meet another's.
std::atomic<unsigned> runs{0};
std::string sid_of(std::size_t slot, unsigned incarnation, unsigned run) {
    const auto base = incarnation == 0 ? fmt::format("s-{}", slot) : fmt::format("s-{}.{}", slot, incarnation);
    return run == 0 ? base : fmt::format("{}-r{}", base, run);
}
// The platform's agent of a slot, and the slot and agent of a session:
// "s-1.2" is slot 1's.
std::uint64_t agent_of(std::size_t slot) { return 41 + slot; }
std::size_t slot_of(const std::string& sid) { return static_cast<std::size_t>(sid.at(2) - '0'); }
std::uint64_t agent_of(const std::string& sid) { return agent_of(slot_of(sid)); }
session::SessionAnchor anchor_of(std::uint64_t agent) {
    return session::SessionAnchor{.kind = session::SessionAnchor::Agent{.group = 1, .agent = agent}};
}

session::TurnOrigin origin_of(std::uint64_t request, const std::string& attempt = "a1") {
    return session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                   .request = request, .attempt = attempt, .action = std::nullopt, .recovery = std::nullopt}};
}

// The file a fault step's number picks.
Disk::File file_of(std::uint8_t a) { return a % 2 == 0 ? Disk::File::queue : Disk::File::outbox; }

// How far a wall clock step's number moves the wall clock.
std::chrono::seconds jump_of(std::uint8_t a) {
    constexpr std::array<std::chrono::seconds, 4> jumps{
        std::chrono::seconds{5}, std::chrono::seconds{outbox::max_backoff_secs + 1}, std::chrono::hours{1},
        std::chrono::seconds{outbox::expiry_secs + 60}};
    return jumps[a % jumps.size()];
}

// An input restart recovery answers for: open, and not one whose reply
// the refill gives back to the outbox.
bool open_input(const refresh_store::Input& in) {
    return !in.cancel_pending && refresh_store::is_open(in) && in.state != InputState::awaiting_reply;
}

std::string line_of(const Json& message) { return message.dump(); }

class World {
public:
    explicit World(const Schedule& schedule) : schedule_{schedule} {
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        repo_.commit("start");
        oracle_.clock = clock_.get();
        oracle_.disk = &disk_;
        for (std::size_t index = 0; index < session_count; ++index)
            sessions_.push_back(Slot{.slot = index, .incarnation = 0, .sid = sid_of(index, 0, run_), .live = true,
                                     .object = nullptr, .core = nullptr, .prompts = {}, .held_at = std::nullopt});
        // A stopped program sends nothing: what it still posts never arrives.
        // A post under an access token the platform let lapse is answered
        // 401, and nothing else is done with it.
        const auto unless_stopped = [this](auto answer) {
            return [this, answer](const support::RecordedRequest& post) {
                if (disk_.crashed()) return support::FakeReply{.status = 503, .body = "{}"};
                if (post.header("Authorization") != "Bearer " + token_word(oracle_.token.load()))
                    return support::FakeReply{.status = 401, .body = "{}"};
                return (oracle_.*answer)(post);
            };
        };
        // The sign-in's refresh buys the token in force.
        platform_.respond("POST", "/api/refresh_token", [this](const support::RecordedRequest&) {
            if (disk_.crashed()) return support::FakeReply{.status = 503, .body = "{}"};
            const Json data{{"access_token", token_word(oracle_.token.load())}};
            return support::FakeReply{.status = 200, .body = Json{{"status", true}, {"data", data}}.dump()};
        });
        for (const auto path : {reply_path, failed_path})
            platform_.respond("POST", std::string{path}, unless_stopped(&Oracle::answer));
        platform_.respond("POST", std::string{reconcile_path}, unless_stopped(&Oracle::reconcile));
        platform_.respond("POST", std::string{turn_path},
                          [this, answer = unless_stopped(&Oracle::acknowledge)](const support::RecordedRequest& post) {
                              return held_ack(answer(post));
                          });
        platform_.respond("GET", std::string{inbox_path}, [this](const support::RecordedRequest& fetch) {
            if (disk_.crashed()) return support::FakeReply{.status = 503, .body = "{}"};
            if (fetch.header("Authorization") != "Bearer " + token_word(oracle_.token.load()))
                return support::FakeReply{.status = 401, .body = "{}"};
            return inbox_answer();
        });
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":null})"});
        // Each agent is bound to its account, as the person set it up; each
        // start reads the bindings from their file.
        profiles::Profiles accounts;
        for (std::size_t slot = 0; slot < session_count; ++slot)
            accounts.agent_bindings.push_back(profiles::AgentBinding{
                .ownership_epoch = epoch, .origin = platform_.origin(), .owner = owner, .group = 1,
                .agent = agent_of(slot), .engine = "claude", .profile = "default", .fallbacks = {},
                .capacity_models = std::nullopt});
        std::filesystem::create_directories(data_.path() / "agents");
        if (!accounts.save(data_.path() / "agents" / "profiles.json")) throw std::runtime_error("no bindings");
        write_attachments();
        start();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World() { stop(); }

    std::optional<Failure> run() {
        const bool trace = std::getenv("SIM_TRACE") != nullptr;
        const bool profile = std::getenv("SIM_PROFILE") != nullptr;
        for (std::size_t index = 0; index < schedule_.steps.size(); ++index) {
            const auto began = std::chrono::steady_clock::now();
            const auto before = before_step();
            step(schedule_.steps[index]);
            settle();
            // A crash chosen earlier stopped the program inside this step.
            if (disk_.crashed()) restart();
            if (disturbances_ != before.disturbances) note_receipt_latches();
            if (profile)
                std::fprintf(stderr, "took %s %.3f ms\n", std::string{kind_words.to_word(schedule_.steps[index].kind)}.c_str(),
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            if (trace) std::fprintf(stderr, "step %zu %s: %s\n  outbox: %s\n", index,
                                    std::string{kind_words.to_word(schedule_.steps[index].kind)}.c_str(),
                                    queue_inputs().c_str(), outbox_entries().c_str());
            if (unsettled_) {
                unsettled_->step = index;
                return unsettled_;
            }
            note_saved_answers();
            if (auto broken = check_answers()) {
                broken->step = index;
                return broken;
            }
            if (auto lost = check_losses(schedule_.steps[index], before)) {
                lost->step = index;
                return lost;
            }
            // What a disturbed step left open in the queue's file may
            // still bear its effects.
            if (disturbances_ != before.disturbances) ++disturbances_;
        }
        auto drained = drain();
        if (drained) drained->step = schedule_.steps.size();
        return drained;
    }

private:
    // ---- The program ----

    void start() {
        connection_lost_ = false;
        // What the stopped program asked for while it stopped was lost with
        // its connection at once: counted as held still, it would excuse as
        // many of the new run's tasks from each step's wait, and the next
        // step would race them.
        forget_held_acks();
        fetch_held_ = false;
        auto created = framework::App::create({});
        if (!created) throw std::runtime_error("no app");
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = blocking_threads, .name = "sim"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        if (!client) throw std::runtime_error("no client");
        app_->manage<auth::AuthState>(platform_.origin(),
                                      auth::AuthDeps{.runtime = &runtime, .client = std::move(*client),
                                                     .store = [] { return auth::CredsStore::file; }});
        app_->manage<report::ReportState>();
        app_->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = "m-1", .name = "Computer", .app_version = {},
                                 .client = machine::shared_client(runtime).value(), .clock = clock_.get()});
        // Start-up as the program's loads it: the index read, the sessions
        // a stop left running marked lost and the index saved so, the input
        // queue (on the sim's disk, with its recovery pass) with its
        // exhausted inputs settled, lost refreshes promoted, its inputs
        // classified and pruned, and the outbox (on the sim's disk)
        // refilled. The volume is the sim's disk, and its banner shows.
        InitOptions options;
        options.identifier = "com.corvane.sim";
        options.data_dir = data_.path();
        options.home = config_.path();
        options.temp_dir = data_.path();
        options.tasks = Tasks::none;
        options.capture = [] { return shellenv::ShellEnv{}; };
        options.read_disk = [this](const std::filesystem::path&) { return volume(); };
        options.banner = [](std::string_view, std::string_view) { return true; };
        options.clock = clock_.get();
        options.queue_ops = &disk_;
        options.queue_limit = schedule_.queue_limit;
        options.outbox_ops = &disk_;
        options.headless = schedule_.headless;
        auto loaded = load_stores(*app_, options);
        if (std::getenv("SIM_TRACE") != nullptr)
            for (const auto& row : loaded.stores.index.sessions)
                std::fprintf(stderr, "  index: %s %s %s\n", row.sid.c_str(),
                             std::string{row.state.word(session::state_words)}.c_str(),
                             row.stop ? row.stop->dump().c_str() : "");
        // The launch catch-up is not run (sim.h says why): dropped, it
        // releases the launch clean-up's hold as its thread's end would.
        loaded.catch_up = nullptr;
        manage_states(*app_, std::move(loaded.stores),
                      StateDeps{.runtime = &runtime, .clock = clock_.get(), .headless = schedule_.headless});
        // The free-space state the supervisor's disk hold reads; its watch
        // is not started (sim.h says why).
        disk::init(*app_, data_.path(), disk::Watch::none, clock_.get(), options.read_disk);
        // A start's hooks above it, as start-up sets them.
        set_start_hooks(*app_, commands::start_services(*app_));
        // The program's turn waits, with the check before a durable turn
        // restart recovery's, as start-up installs them; admission lets
        // every turn go unless a step blocked the session's next one.
        commands::install_sink_waits(*app_, recovery::before_ack);
        app_->state<commands::SinkWaits>().admit = [this](framework::App&, commands::SinkFacts,
                                                           session::SessionSummary summary)
            -> boost::asio::awaitable<commands::SinkWaits::Block> { co_return take_block(summary.sid); };
        // The supervisor's record, each agent's row keeping it ready, with
        // the program's actions; its replan loop is not started: a park's
        // replan runs as the task park spawns, to its end within the step.
        auto record = supervisor::Supervisor::initial(schedule_.headless, 3);
        for (std::size_t slot = 0; slot < session_count; ++slot)
            record.rows.push_back(supervisor::PolicyRow{.agent = agent_of(slot), .group = 1, .ownership_epoch = epoch,
                                                        .policy = supervisor::Policy::keep_ready});
        app_->manage<supervisor::SupervisorState>(std::move(record), clock_.get());
        auto actions = supervisor_actions();
        // The resource runner is not registered: it holds no parks.
        actions.runner_parks = [](framework::App&) { return std::optional<std::vector<resources::runner::ParkSnapshot>>{}; };
        actions.clear_park = [](framework::App&, const std::string&, std::uint64_t) { return false; };
        app_->state<supervisor::SupervisorState>().actions = std::move(actions);
        // Signed in with the token in force, and the stored sign-in its
        // refresh reads.
        auto& auth = app_->state<auth::AuthState>();
        if (!auth::write_stored(auth.creds(), auth::StoredCreds{.refresh_token = "r1", .api_base = platform_.origin(),
                                                                .email = {}}))
            throw std::runtime_error("no stored sign-in");
        auth::set_session(auth, auth::Session{.token = token_word(oracle_.token.load()), .user = {{"id", owner}}});
        // The heartbeat's and the realtime link's entries of the inbox and
        // the supervisor, as the program's setup wires them.
        owners_ = std::make_unique<machine::Owners>();
        inbox::connect(*app_, *owners_);
        supervisor::connect(*app_, *owners_);
        // The record's rows above are the ones the platform's beats give
        // from now, until an agent_rows step changes one.
        rows_.fill(Row::keep_ready);
        woken_.fill(0);
        baseline_ = agents::task_group(runtime).running();
        // The agents' sessions start after start-up, each under its slot's
        // current sid.
        for (auto& one : sessions_)
            if (one.live) open_session(one);
        settle();
        if (std::getenv("SIM_TRACE") != nullptr) std::fprintf(stderr, "  started: %s\n", queue_inputs().c_str());
    }

    void stop() {
        if (!app_) return;
        for (auto& one : sessions_) end_engine(one);
        gui();
        // A fetch answer or an acknowledgement still held is lost with the
        // program's connection, and so is one the stopping program asks
        // for: held, it would keep the runtime's stop waiting for the
        // blocking job that asked, on the machine's clock.
        connection_lost_ = true;
        release_fetch(true);
        release_acks(true);
        app_->state<rt::Runtime>().shutdown();
        // What the stopped run handed to the GUI loop runs while its App
        // still stands.
        gui();
        for (auto& one : sessions_) {
            one.object.reset();
            one.core.reset();
        }
        owners_.reset();
        app_.reset();
        auto next = std::make_unique<rt::ManualClock>(clock_->wall_now());
        std::lock_guard lock{oracle_.mutex};
        oracle_.clock = next.get();
        clock_ = std::move(next);
    }

    // A live session of the slot's agent over the scripted engine's end of
    // the connection: the program's own session object and sink, with the
    // connection's handle and event pump wired as the session's open wires
    // them, and the engine session the start would have made.
    void open_session(Slot& one) {
        // The supervisor's notes of an automatic start, as the program's
        // start gives them before its attempt and after it succeeded.
        auto& notes = *commands::start_services(*app_).start_notes;
        notes.note_start_attempt(agent_of(one.slot), true);
        commands::SinkSetup setup;
        setup.data_dir = data_.path();
        setup.agent_provenance = source();
        setup.recovery_version = 1;
        // No windows and no known secrets here.
        setup.emit = [](const std::string&, const Json&) -> std::expected<void, std::string> { return {}; };
        setup.scrub = [](const std::string&, const std::string&, const Json& value) { return value; };
        // The owner's private lines go to no window here: none waits for
        // the sign-in's commit lock to show one.
        setup.fence_wait = std::chrono::nanoseconds{0};
        // The presence beat, the resource runner, the result share, the
        // session report and the supervisor's usage note reach past the
        // answer path: not run.
        setup.neighbours.kick_heartbeat = [] {};
        setup.neighbours.resources_changed = [](const session::SessionSummary&) {};
        setup.neighbours.share_result = [](const std::string&, const results::ResultKind&) {};
        setup.neighbours.queue_report = [](const session::SessionSummary&) {};
        setup.neighbours.supervisor_usage = [](const session::SessionSummary&) {};
        // Restart recovery's give-up, the refresh trigger and the grant's
        // revocation, as the program's start sets them.
        commands::set_sink_neighbours(*app_, commands::start_services(*app_), setup.neighbours);
        auto sink = std::make_shared<commands::WebViewSink>(*app_, std::move(setup));
        session::SessionSetup made;
        made.anchor = anchor_of(agent_of(one.slot));
        made.sid = one.sid;
        made.profile = "default";
        made.cwd = data_.path();
        // Agent 0 works in a git repository, read with the git the
        // program's start resolves from the session's environment: each
        // turn's end reads the commits the engine made since the last.
        if (one.slot == 0) {
            made.cwd = repo_.path();
            made.git = agents::gitwatch::Git::resolve({{"PATH", "/usr/bin:/bin"}, {"HOME", repo_.root().string()}});
            made.start_head = repo_.must(repo_.path(), {"rev-parse", "HEAD"});
        }
        made.provenance = source();
        made.sink = sink;
        made.clock = std::shared_ptr<rt::Clock>(clock_.get(), [](rt::Clock*) {});
        made.runtime = &app_->state<rt::Runtime>();
        // The resource scopes of the adapter's processes: none here.
        made.enforcer = &no_scopes_;
        // The program's turn limits: a turn the engine leaves silent for the
        // stall limit on the sim's clock is cancelled as the program cancels
        // it.
        auto session = session::Session::create(std::move(made));
        auto core = std::make_shared<acp::Core>(acp::LineObserver{});
        auto [sender, receiver] = acp::event_channel();
        session->inner.with([&](session::Inner& in) {
            in.acp = acp::Handle{core};
            in.events = sender;
            in.acp_session_id = "e-" + one.sid;
            // Whether the engine takes files' text inside the prompt, as its
            // answer to session/new says: one agent in two here.
            in.embedded_context = one.slot % 2 == 0;
        });
        ++pumps_;
        agents::task_group(app_->state<rt::Runtime>())
            .spawn(fmt::format("sim: {} event pump", one.sid),
                   counted_pump(session::pump(session, std::move(receiver), std::make_shared<std::atomic<bool>>(false))));
        session->set_state(session::State::waiting);
        app_->state<SessionsState>().sessions.with(
            [&](auto& map) { map.insert_or_assign(one.sid, session); });
        one.object = std::move(session);
        one.core = std::move(core);
        one.prompts.clear();
        one.deaf = false;
        one.hung = false;
        one.updates_sent = 0;
        register_session(one);
        notes.note_start_succeeded(agent_of(one.slot));
    }

    boost::asio::awaitable<void> counted_pump(boost::asio::awaitable<void> pump) {
        struct Count {
            std::atomic<std::size_t>& pumps;
            ~Count() { --pumps; }
        } count{pumps_};
        co_await std::move(pump);
    }

    // The engine's side of every connection: each prompt is kept for the
    // schedule's reply; a cancel answers the running prompt cancelled; any
    // other request is answered empty.
    void engine() {
        for (auto& one : sessions_) {
            if (!one.core) continue;
            while (auto line = one.core->outgoing.try_receive()) {
                const auto message = Json::parse(*line, nullptr, false);
                if (!message.is_object()) continue;
                const auto method = message.value("method", std::string{});
                const auto id = message.find("id");
                if (std::getenv("SIM_TRACE") != nullptr)
                    std::fprintf(stderr, "  engine %s: %s\n", one.sid.c_str(), line->substr(0, 160).c_str());
                if (method == "session/prompt" && id != message.end() && id->is_number_integer()) {
                    one.prompts.push_back(id->get<std::int64_t>());
                    ran(one);
                } else if (method == "session/cancel") {
                    cancelled(one);
                    if (!one.deaf && !one.prompts.empty()) answer_prompt(one, "cancelled");
                    if (one.deaf && !one.prompts.empty()) one.hung = true;
                } else if (id != message.end() && !message.contains("result") && !message.contains("error")) {
                    dispatch_line(one, Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", Json::object()}});
                }
            }
        }
    }
    // A prompt the engine got runs the session's turn: a request whose
    // cancel was saved or told must never get there.
    void ran(Slot& one) {
        const auto running = one.object->inner.with([](const session::Inner& in) { return in.turn_origin; });
        const auto* request = running ? running->request() : nullptr;
        if (request == nullptr || !request->attempt) return;
        std::lock_guard lock{oracle_.mutex};
        oracle_.prompted.insert({request->request, *request->attempt, one.sid});
        if (oracle_.broken || !oracle_.cancels.contains({request->request, *request->attempt})) return;
        oracle_.broken = Failure{.invariant = "a cancel saved or told is never run",
                                 .cause = "run after its cancel",
                                 .detail = fmt::format("request {} attempt {} was run after its cancel was saved or "
                                                       "told the platform",
                                                       request->request, *request->attempt),
                                 .step = 0};
    }
    // A cancel the engine got for the person's own turn: a request's cancel
    // (its requester's, or the platform's cancel_requests) must never be it.
    void cancelled(Slot& one) {
        if (current_ != Kind::requester_cancel && current_ != Kind::fetch) return;
        const auto running = one.object->inner.with([](const session::Inner& in) { return in.turn_origin; });
        if (!running || running->owner_input() == nullptr) return;
        std::lock_guard lock{oracle_.mutex};
        if (oracle_.broken) return;
        oracle_.broken = Failure{.invariant = "a request's cancel is never the person's",
                                 .cause = "the person's turn cancelled",
                                 .detail = fmt::format("{}'s own turn was cancelled at a {} step", one.sid,
                                                       kind_words.to_word(current_)),
                                 .step = 0};
    }
    void dispatch_line(Slot& one, const Json& message) {
        auto events = one.object->inner.with([](const session::Inner& in) { return in.events; });
        if (!events) {
            auto [sender, receiver] = acp::event_channel();
            one.core->dispatch(line_of(message), sender);
            return;
        }
        const auto method = message.value("method", std::string{});
        if (method == "session/update" || method == "session/request_permission") ++one.updates_sent;
        one.core->dispatch(line_of(message), *events);
    }
    // The engine ends the session's oldest prompt: its text, then the
    // prompt's answer with `stop`.
    void answer_prompt(Slot& one, std::string_view stop) {
        if (one.prompts.empty() || !one.core) return;
        const auto id = one.prompts.front();
        one.prompts.pop_front();
        const auto running = one.object->inner.with([](const session::Inner& in) { return in.turn_origin; });
        const auto* request = running ? running->request() : nullptr;
        if (stop == "end_turn" && request != nullptr) {
            if (request->attempt) {
                std::lock_guard lock{oracle_.mutex};
                oracle_.finished_turns[{request->request, *request->attempt}] = oracle_.run;
            }
            Json update{{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", fmt::format("done {}", request->request)}}}};
            dispatch_line(one, Json{{"jsonrpc", "2.0"}, {"method", "session/update"},
                                    {"params", {{"sessionId", "e-" + one.sid}, {"update", std::move(update)}}}});
        } else if (stop == "end_turn" && running && running->owner_input() != nullptr) {
            // The person's own turn is answered too; its text must reach no
            // request.
            Json update{{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", std::string{owner_answer}}}}};
            dispatch_line(one, Json{{"jsonrpc", "2.0"}, {"method", "session/update"},
                                    {"params", {{"sessionId", "e-" + one.sid}, {"update", std::move(update)}}}});
        }
        dispatch_line(one, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"stopReason", std::string{stop}}}}});
    }
    // A session that ended has its connection closed: a prompt still
    // waiting gets the connection's end.
    void end_engine(Slot& one) {
        if (!one.core) return;
        one.core->end();
        one.prompts.clear();
    }

    // A turn whose end took its outcome and went on into the engine's own
    // hold of the queue (its end still running, asleep on the clock). Once
    // the hold has ended into the next turn, that turn's input is taken for
    // dispatch while the ended turn's flags still stand: the session is
    // then at its dispatch (waiting for an acknowledgement, or stopped by a
    // cancel latched there until the recovery tick), not in the hold.
    static bool in_own_hold(const session::Inner& in) {
        const bool taken =
            !in.turn_origin || (in.turn_origin->request() == nullptr && in.turn_origin->owner_input() == nullptr);
        return in.turn_ending && taken && !in.dispatching && in.absorb.last_origin == session::OriginClass::background;
    }

    // The clock's next wake and each session's turn, for a step that never
    // settles: which of them the task left running waits for.
    std::string unsettled_sessions() {
        std::string out;
        const auto now = clock_->monotonic_now();
        if (const auto wake = clock_->next_wake())
            out += fmt::format(" next wake in {} ms;",
                               std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count());
        for (const auto& one : sessions_) {
            if (!one.object) continue;
            out += one.object->inner.with([&](const session::Inner& in) {
                return fmt::format(" {} live {} state {} busy {} ending {} cancelling {} origin {} last {} held {} "
                                   "dispatching {} latch {} prompts {};",
                                   one.sid, one.live, static_cast<int>(in.state), in.busy, in.turn_ending,
                                   in.cancelling, in.turn_origin.has_value(), static_cast<int>(in.absorb.last_origin),
                                   one.held_at.has_value(), in.dispatching.has_value(), in.cancel_latch.has_value(),
                                   one.prompts.size());
            });
        }
        return out;
    }

    // Runs what the step started to its end: every task of the agent side
    // done but the event pumps and the turns waiting for the engine.
    void settle() {
        if (!app_) return;
        auto& group = agents::task_group(app_->state<rt::Runtime>());
        std::string unquiet;
        const auto quiet = [&] {
            gui();
            engine();
            for (auto& one : sessions_) {
                if (!one.object || !one.live) continue;
                if (session::is_final(one.object->state())) {
                    one.live = false;
                    if (one.held_at &&
                        one.object->inner.with([](const session::Inner& in) { return in_own_hold(in); }))
                        one.late_hold_at = clock_->monotonic_now();
                    end_engine(one);
                }
            }
            // An update the engine sent may still wait in the session's
            // event pump, which the task count cannot tell from one asleep
            // on its channel: a step ended there would leave the update to
            // race the next step (stamped after the clock's move, the quiet
            // an absorbed turn is cancelled by starts later, or not at all).
            for (const auto& one : sessions_)
                if (one.object && one.live &&
                    one.object->inner.with([](const session::Inner& in) { return in.engine_updates; }) < one.updates_sent) {
                    unquiet = fmt::format("an update to {} waits in its event pump", one.sid);
                    return false;
                }
            std::size_t waiting = 0;
            for (const auto& one : sessions_) waiting += one.prompts.size();
            // A turn the engine took into one of its own holds the session's
            // queue after its end, asleep on the clock until the engine has
            // been quiet for the hold's limit. A session that ended in its
            // hold (failed, closed) may leave it asleep until the clock
            // moves, or its end may have cancelled it. A turn is in its hold
            // only once its end took the outcome: the answer the engine just
            // sent may still wait in the event pump, and the turn's wait for
            // it sleeps on the clock too, so a step ended there would leave
            // the answer to race the next step (a stop of the session then
            // fails the request its engine had answered).
            const auto now = clock_->monotonic_now();
            std::vector<bool> holds(sessions_.size(), false);
            std::size_t ended_holds = 0;
            for (std::size_t at = 0; at < sessions_.size(); ++at) {
                const auto& one = sessions_[at];
                if (one.object && one.live)
                    holds[at] = one.prompts.empty() &&
                                one.object->inner.with([](const session::Inner& in) { return in.busy && in_own_hold(in); });
                if (holds[at]) ++waiting;
                if (!one.live && one.held_at == now) ++ended_holds;
            }
            std::erase_if(ended_holds_, [&](auto seen) { return seen != now; });
            ended_holds += ended_holds_.size();
            // A hold seen ended late counts only while a sleep on the clock
            // no waiting turn accounts for is there to be its own: a turn
            // end that had not reached the hold is still at work, and the
            // step waits for it.
            std::size_t late_holds = 0;
            for (const auto& one : sessions_)
                if (!one.live && one.late_hold_at == now && one.held_at != now) ++late_holds;
            const auto sleepers = clock_->sleepers();
            ended_holds += std::min(late_holds, sleepers > waiting ? sleepers - waiting : 0);
            // Seen asleep only once the step has settled.
            const auto asleep = [&] {
                for (std::size_t at = 0; at < sessions_.size(); ++at)
                    if (sessions_[at].live) sessions_[at].held_at = holds[at] ? std::optional{now} : std::nullopt;
                return true;
            };
            // The page's session list is sent to no window here; its
            // emitter's window of 50 ms is not waited for.
            const std::size_t emitter = app_->state<SessionsState>().session_events.is_running() ? 1 : 0;
            // The poll pass whose fetch answer the platform holds in flight,
            // and the blocking job its fetch waits in.
            // So is each turn whose acknowledgement the platform holds.
            const std::size_t polling = (fetch_held_.load() ? 1 : 0) + acks_held_.load();
            // What the step is still waiting for, named in the failure when
            // it never settles.
            unquiet = fmt::format("running {} baseline {} pumps {} waiting {} asleep {} ended {} emitter {} polling {} "
                                  "blocking {}",
                                  group.running(), baseline_, pumps_.load(), waiting, clock_->sleepers(), ended_holds,
                                  emitter, polling, app_->state<rt::Runtime>().blocking_jobs());
            if (std::getenv("SIM_SETTLE") != nullptr) std::fprintf(stderr, "  settle: %s\n", unquiet.c_str());
            // A turn waiting for the engine sleeps on the clock between its
            // checks of the stall: until each has gone back to its sleep, a
            // move of the clock may not have been checked yet, or a turn
            // just sent may not be timed yet, and the next step would race
            // its check.
            if (clock_->sleepers() < waiting) return false;
            // A job posted to the blocking pool (restart recovery's give-up
            // the sink hands there) is part of the step too.
            return group.running() <= baseline_ + pumps_.load() + waiting + ended_holds + emitter + polling &&
                   app_->state<rt::Runtime>().blocking_jobs() <= polling && asleep();
        };
        // Most steps settle within a millisecond, so the checks come far
        // closer together than the kit's wait for a test's outcome: the
        // search's pace is set by them.
        const auto settled = [&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
            while (!quiet()) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(std::chrono::microseconds{50});
            }
            return true;
        };
        // Twice quiet in a row: a task ending may start the next.
        for (int round = 0; round < 2; ++round)
            if (!settled() && !unsettled_)
                unsettled_ = Failure{.invariant = "the program settles after each step", .cause = "tasks still running",
                                     .detail = fmt::format("{} tasks of the agent side still run ({}{})", group.running(),
                                                           unquiet, unsettled_sessions()),
                                     .step = 0};
        // Each held call keeps a thread of the blocking pool waiting for
        // the platform's answer, and a step makes at most a few more: past
        // a few held, the platform answers those it holds, as a platform
        // slow to answer does at last, before the held calls could fill
        // the pool and leave the program's next job waiting for the HTTP
        // client's limit on the machine's clock.
        if (acks_held_.load() > most_held_acks) {
            release_acks();
            settle();
        }
    }

    // The program's ticks, the pruning tick and restart recovery's, run
    // together on the blocking pool as its tick task runs them; each task
    // they start runs to its end.
    void ticks() {
        auto& runtime = app_->state<rt::Runtime>();
        await(rt::blocking(runtime, [this] { run_ticks(*app_); }));
        settle();
    }

    void restart() {
        disk_.stopped = true;
        stop();
        disk_.stopped = false;
        // What the stopped program left in the queue's file, before the
        // next start reads it.
        note_saved_answers();
        {
            std::lock_guard lock{oracle_.mutex};
            ++oracle_.run;
        }
        // Nothing in memory survives: the supervisor's parked asks and the
        // poll's fetch are gone, and each agent's next session starts
        // under a new sid, as the supervisor keeps every agent ready (an
        // ended session stays ended).
        for (auto& one : sessions_) next_session(one);
        // The stopped program's tasks are gone with it.
        ended_holds_.clear();
        blocks_.clear();
        transient_until_.clear();
        start();
    }

    [[nodiscard]] journal::IndexEntry index_entry(const std::string& sid, bool live) const {
        journal::IndexEntry entry;
        entry.sid = sid;
        entry.engine = "claude";
        entry.cwd = "/work/repo";
        entry.anchor = session::to_json(anchor_of(agent_of(sid)));
        entry.state = live ? session::State::running : session::State::exited;
        entry.started = 10;
        entry.agent_provenance = session::to_json(source());
        return entry;
    }
    // A started session's row, as the start registers it; from then on the
    // program's sink writes each change of the session into it.
    void register_session(const Slot& one) {
        auto& sessions = app_->state<SessionsState>();
        sessions.index.with([&](journal::Index& index) {
            if (index.get(one.sid) == nullptr) index.sessions.push_back(index_entry(one.sid, true));
        });
        record(sessions, one.object->summary());
    }
    // The slot's next session, live, with nothing taken yet; the old one is
    // known as it ended.
    void next_session(Slot& one) {
        if (one.held_at) ended_holds_.push_back(*one.held_at);
        one = Slot{.slot = one.slot, .incarnation = one.incarnation + 1, .sid = sid_of(one.slot, one.incarnation + 1, run_),
                   .live = true, .object = nullptr, .core = nullptr, .prompts = {}, .held_at = std::nullopt};
    }

    [[nodiscard]] session::AgentProvenance source() const {
        return session::AgentProvenance{.ownership_epoch = epoch, .origin = platform_.origin(), .owner = owner};
    }
    [[nodiscard]] std::uint64_t now() const { return session::unix_secs(*clock_); }
    [[nodiscard]] inbox::Deliverable ask(const std::string& sid, std::uint64_t request,
                                         const std::string& attempt = "a1") const {
        return inbox::Deliverable{.sid = sid, .id = request, .ownership_epoch = epoch, .attempt = attempt,
                           .prompt = fmt::format("request {}", request)};
    }

    // Runs the task to its end. Meanwhile this thread is the program's GUI
    // thread, as it is in the program: what the task hands to the GUI loop
    // (a question about the windows) is answered.
    template <typename T>
    T await(boost::asio::awaitable<T> task) {
        auto result = support::start(app_->state<rt::Runtime>(), std::move(task));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (result.wait_for(std::chrono::microseconds{100}) != std::future_status::ready) {
            gui();
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the task did not finish");
        }
        return result.get();
    }
    static void gui() {
        while (g_main_context_iteration(nullptr, FALSE) != 0) {
        }
    }
    template <typename Edit>
    auto queue(Edit&& edit) {
        return app_->state<context_refresh::RefreshState>().with_store(std::forward<Edit>(edit));
    }
    // The admission block armed for a session's next turn, taken once.
    std::optional<usage::AvailabilityBlock> take_block(const std::string& sid) {
        std::lock_guard lock{blocks_mutex_};
        const auto found = blocks_.find(sid);
        if (found == blocks_.end()) return std::nullopt;
        auto block = found->second;
        const auto until = transient_until_.find(sid);
        if (until != transient_until_.end() && clock_->monotonic_now() < until->second) return block;
        if (until != transient_until_.end()) {
            transient_until_.erase(until);
            blocks_.erase(found);
            return std::nullopt;
        }
        blocks_.erase(found);
        return block;
    }
    // The block an admission_block step arms, b picks it: odd, a quota
    // block until an hour from now; even, a failed lookup, the platform
    // unreachable or this computer busy (the last two transient).
    usage::AvailabilityBlock block_of(std::uint8_t b) const {
        using usage::AdmissionReason;
        if ((b & 1u) != 0)
            return usage::AvailabilityBlock{
                .reason = AdmissionReason::quota,
                .retry_at = std::optional<std::int64_t>{static_cast<std::int64_t>(now() + 3600)},
                .detail = "blocked", .blocking_windows = {}};
        constexpr std::array<AdmissionReason, 3> even{AdmissionReason::unreachable, AdmissionReason::lookup_failed,
                                                      AdmissionReason::resources};
        return usage::AvailabilityBlock{.reason = even[b % 3], .retry_at = std::nullopt, .detail = "blocked",
                                        .blocking_windows = {}};
    }
    static bool transient(usage::AdmissionReason reason) {
        return reason == usage::AdmissionReason::unreachable || reason == usage::AdmissionReason::resources;
    }

    // ---- The steps ----

    Slot& session_at(std::uint8_t a) { return sessions_[a % sessions_.size()]; }
    // The slot's session while it lives.
    std::shared_ptr<session::Session> live_at(std::uint8_t a) {
        auto& one = session_at(a);
        return one.live ? one.object : nullptr;
    }

    void step(const Step& step) {
        // The person's own acts on a session (and an admission block, or
        // its engine's exit) may end what it was handed without a run.
        switch (step.kind) {
            case Kind::fail_unstarted:
            case Kind::cancel:
            case Kind::cancel_held:
            case Kind::close:
            case Kind::drain:
            case Kind::engine_exits:
            case Kind::admission_block: disturbed_.insert(session_at(step.a).sid); break;
            default: break;
        }
        // A step that brings none of those, no fault (nor meets one armed
        // before), no refusal of the platform's, no stop and no long wait
        // leaves every queued input free to run.
        {
            std::lock_guard lock{oracle_.mutex};
            if (!disk_.healthy() || oracle_.mode != Mode::ok ||
                (oracle_.recovery && *oracle_.recovery != Recovery::books))
                ++disturbances_;
        }
        switch (step.kind) {
            case Kind::offer_new:
            case Kind::offer_again:
            case Kind::dispatch:
            case Kind::reply:
            case Kind::flush:
            case Kind::prune_tick:
            case Kind::health_tick:
            case Kind::recovery_settle:
            case Kind::fetch:
            case Kind::deliver_next:
            case Kind::clock_tick:
            case Kind::clock_prune: break;
            default: ++disturbances_; break;
        }
        current_ = step.kind;
        switch (step.kind) {
            case Kind::offer_new: {
                const auto id = next_request_++;
                const auto& one = session_at(step.a);
                {
                    std::lock_guard lock{oracle_.mutex};
                    oracle_.requests[id].sid = one.sid;
                }
                offered_.push_back(id);
                offer(id);
                return;
            }
            case Kind::offer_again: {
                if (offered_.empty()) return;
                offer(offered_[(step.a * 256u + step.b) % offered_.size()]);
                return;
            }
            case Kind::dispatch: {
                // The paced re-drive of a waiting queue, as the recovery
                // tick runs it.
                if (auto session = live_at(step.a)) session::Session::retry_paced(session, false);
                return;
            }
            case Kind::reply:
                if (!session_at(step.a).hung) answer_prompt(session_at(step.a), "end_turn");
                return;
            case Kind::fail_unstarted: {
                // The session fails: it drops its queued inputs untold, and a
                // durable session's stay in the queue for restart recovery.
                if (auto session = live_at(step.a)) {
                    session->fail("the engine failed");
                    await(session->teardown());
                }
                return;
            }
            case Kind::cancel: {
                if (auto session = live_at(step.a)) static_cast<void>(session->cancel());
                return;
            }
            case Kind::close: {
                if (auto session = live_at(step.a))
                    await(session->close_for(supervisor::StopReason{.kind = supervisor::StopKind::owner, .value = 0}));
                return;
            }
            case Kind::drain: {
                if (auto session = live_at(step.a)) session->set_draining();
                return;
            }
            case Kind::supervisor_refuse: refuse_agent(agent_of(step.a % session_count), step.b); return;
            case Kind::update_exit: update_exit(); return;
            case Kind::admission_block: {
                auto& one = session_at(step.a);
                std::lock_guard lock{blocks_mutex_};
                blocks_[one.sid] = block_of(step.b);
                // A transient block (the platform unreachable, this
                // computer busy) stands for a quarter of an hour on the
                // sim's clock: each admission meanwhile meets it.
                if (transient(blocks_[one.sid].reason))
                    transient_until_[one.sid] = clock_->monotonic_now() + std::chrono::minutes{15};
                else
                    transient_until_.erase(one.sid);
                return;
            }
            case Kind::recovery_settle: ticks(); return;
            case Kind::flush: await(inbox::flush(*app_)); return;
            case Kind::prune_tick: ticks(); return;
            case Kind::health_tick: ticks(); return;
            case Kind::answers: {
                std::lock_guard lock{oracle_.mutex};
                oracle_.mode = mode_of(step.a);
                return;
            }
            case Kind::post_refusals: {
                std::lock_guard lock{oracle_.mutex};
                oracle_.mode = refusal_of(step.a);
                return;
            }
            case Kind::recovery_answers: {
                std::lock_guard lock{oracle_.mutex};
                oracle_.recovery = recovery_of(step.a);
                oracle_.choice = Choice{.bits = step.b};
                return;
            }
            case Kind::token_lapses: ++oracle_.token; return;
            case Kind::queue_write_fails: ++disk_.queue_fails; return;
            case Kind::outbox_write_fails: ++disk_.outbox_fails; return;
            case Kind::disk_full: disk_.full = true; return;
            case Kind::disk_empties: disk_.full = false; return;
            case Kind::restart: restart(); return;
            case Kind::clock_tick: clock_->advance(std::chrono::seconds{1}); return;
            case Kind::clock_prune: clock_->advance(std::chrono::seconds{5}); return;
            case Kind::clock_backoff: clock_->advance(std::chrono::seconds{outbox::max_backoff_secs + 1}); return;
            case Kind::clock_day: clock_->advance(std::chrono::seconds{outbox::expiry_secs + 60}); return;
            case Kind::clock_half_hour: clock_->advance(std::chrono::minutes{31}); return;
            case Kind::supervisor_restart: {
                // The supervisor's restart: its queued inputs are taken with
                // the restart's notice, the session closes, and the agent's
                // next session starts under a new sid.
                auto& one = session_at(step.a);
                if (!one.live) return;
                supervisor::restart_session(*app_, one.object, agent_of(one.slot), epoch);
                settle();
                if (one.live) {
                    one.live = false;
                    end_engine(one);
                }
                next_session(one);
                open_session(one);
                return;
            }
            case Kind::fetch: beat(step.a, step.b); return;
            case Kind::deliver_next: release_fetch(); settle(); return;
            case Kind::requester_cancel: {
                if (offered_.empty()) return;
                const auto id = offered_[(step.a * 256u + step.b) % offered_.size()];
                {
                    std::lock_guard lock{oracle_.mutex};
                    auto& request = oracle_.requests[id];
                    if (request.gone || !request.answers.empty()) return;
                    request.requester_cancelled = true;
                    request.gone = true;
                    request.ended = "withdrawn";
                }
                // The realtime link's notice of the cancel, as its routing
                // hands it to the inbox.
                const Json notice{{"cancel_requests", Json::array({id})}};
                owners_->routes.interrupt_requests(owners_->routes.readers.parse_cancel_requests(notice));
                settle();
                return;
            }
            case Kind::engine_error:
                if (!session_at(step.a).hung) error_prompt(session_at(step.a), step.b);
                return;
            case Kind::permission_ask: ask_permission(session_at(step.a)); return;
            case Kind::hold_acks: acks_holding_ = true; return;
            case Kind::acks_arrive:
                acks_holding_ = false;
                release_acks();
                settle();
                return;
            case Kind::engine_deaf: session_at(step.a).deaf = true; return;
            case Kind::agent_rows: agent_rows(step.a, step.b); return;
            case Kind::person_stops: person_stops(step.a, step.b); return;
            case Kind::person_fixes: person_fixes(step.a, step.b); return;
            case Kind::engine_exits: exit_engine(session_at(step.a)); return;
            case Kind::queue_unreadable:
                disk_.fail_queue_read(step.a % 2 == 1);
                restart();
                return;
            case Kind::disk_low: {
                disk_low_ = step.a % 2 == 1;
                // At no room the watch's floor action would stop agents'
                // processes and clean folders (sim.h says why it is not
                // run): the check runs only while the disk has room.
                if (disk_.full) return;
                SimVolume volume{*this};
                disk::check(*app_, volume);
                return;
            }
            case Kind::owner_prompt: owner_prompt(session_at(step.a), step.b); return;
            case Kind::engine_background: background_turn(session_at(step.a), step.b); return;
            case Kind::stop_recovery: stop_recovery(step.a); return;
            case Kind::engine_commits: repo_.commit(fmt::format("the engine's work {}", ++commits_)); return;
            case Kind::cancel_held: cancel_held(step.a, step.b); return;
            case Kind::reattempt: {
                // The platform issues a new attempt of a request it holds
                // unanswered, and offers it.
                if (offered_.empty()) return;
                const auto id = offered_[(step.a * 256u + step.b) % offered_.size()];
                {
                    std::lock_guard lock{oracle_.mutex};
                    auto& request = oracle_.requests[id];
                    if (request.gone || !request.answers.empty()) return;
                    ++request.attempt;
                }
                offer(id);
                return;
            }
            case Kind::fsync_fails: disk_.fail_fsync(file_of(step.a)); return;
            case Kind::folder_flush_fails: disk_.fail_folder_flush(file_of(step.a)); return;
            case Kind::crash: disk_.crash_at(step.a % 12 + 1); return;
            case Kind::wall_forward: clock_->set_wall(clock_->wall_now() + jump_of(step.a)); return;
            case Kind::wall_back: clock_->set_wall(clock_->wall_now() - jump_of(step.a)); return;
        }
    }

    // The platform offers a request; the program's delivery takes it from
    // there. Only what it holds unanswered: an answered request reaches the
    // program again only in a fetch answered before the answer (fetch, then
    // deliver_next).
    // Every ask reaches the program through the poll's passes, one after
    // the other, and a pass fetches only once the one before delivered its
    // asks: an ask the platform offers while a fetch's answer is in flight
    // is a later pass's, and the held answer, read by the platform before
    // this offer, arrives first. Handed over ahead of it, an older attempt
    // would reach the program after the newer one it never follows there.
    void arrive_before_offer() {
        if (!fetch_held_.load()) return;
        release_fetch();
        settle();
    }

    void offer(std::uint64_t id) {
        arrive_before_offer();
        std::string sid;
        std::string attempt;
        {
            std::lock_guard lock{oracle_.mutex};
            const auto& request = oracle_.requests[id];
            if (request.gone || request.answered_at) return;
            sid = request.sid;
            attempt = attempt_word(request.attempt);
        }
        await(inbox::deliver(*app_, ask(sid, id, attempt), app_->state<auth::AuthState>().context().value()));
    }

    // The platform's answer to the poll's inbox fetch: the asks it held for
    // this computer when the step that made the fetch began. Read then, not
    // when the fetch arrives: the flush the same beat starts may post an
    // answer before or after it, and the same schedule must give the same
    // run. It is held in flight until a deliver_next step lets it arrive;
    // what is answered meanwhile, the poll delivers all the same.
    support::FakeReply inbox_answer() {
        Json asks;
        {
            std::lock_guard lock{oracle_.mutex};
            asks = oracle_.fetch_asks;
        }
        const auto answer = ++fetch_answers_;
        fetch_held_ = true;
        const Json data{{"deliverables", std::move(asks)}};
        return support::FakeReply{.status = 200,
                                  .body = Json{{"status", true}, {"data", data}}.dump(),
                                  .held = [this, answer]() -> std::optional<bool> {
                                      if (connection_lost_.load()) return false;
                                      if (fetch_released_.load() < answer) return std::nullopt;
                                      return answer > fetch_lost_.load();
                                  }};
    }
    // What the platform's fetch answer holds from now: the newest of the
    // requests it holds unanswered, as many as the last heartbeat's fetch
    // asked for, each as the platform offers an ask.
    void note_fetch_asks() {
        std::lock_guard lock{oracle_.mutex};
        std::vector<std::uint64_t> open;
        for (const auto& [id, request] : oracle_.requests)
            if (!request.sid.empty() && !request.gone && request.answers.empty()) open.push_back(id);
        if (open.size() > oracle_.fetch_size)
            open.erase(open.begin(), open.end() - static_cast<std::ptrdiff_t>(oracle_.fetch_size));
        auto asks = Json::array();
        for (const auto id : open) {
            const auto& request = oracle_.requests[id];
            asks.push_back(Json{{"id", id},
                                {"sid", request.sid},
                                {"prompt", fmt::format("request {}", id)},
                                {"attempt", attempt_word(request.attempt)},
                                {"ownership_epoch", epoch}});
        }
        oracle_.fetch_asks = std::move(asks);
    }
    // The held fetch answer arrives; at a stop its answer is lost, as the
    // stopped program's connection is. A pass the gate runs again after it
    // fetches what the platform holds now.
    void release_fetch(bool lost = false) {
        if (!lost) note_fetch_asks();
        fetch_held_ = false;
        if (lost) fetch_lost_ = fetch_answers_.load();
        fetch_released_ = fetch_answers_.load();
    }

    // The platform's answer to a turn's acknowledgement, held in flight
    // while a hold_acks step holds them, as the fetch's answer is held: its
    // books already say what it answered; the program learns it when an
    // acks_arrive step lets it arrive, and a turn stays between its
    // dispatch and its acknowledgement for the steps between.
    support::FakeReply held_ack(support::FakeReply reply) {
        if (!acks_holding_.load()) return reply;
        const auto answer = ++ack_answers_;
        ++acks_held_;
        reply.held = [this, answer]() -> std::optional<bool> {
            if (connection_lost_.load()) return false;
            if (ack_released_.load() < answer) return std::nullopt;
            return answer > ack_lost_.load();
        };
        return reply;
    }
    // The person cancels session a's work (b odd: on a full disk), and the
    // acknowledgements the platform holds arrive while every write fails;
    // then the disk is as it was. A turn of session a whose acknowledgement
    // was in flight cannot save its cancel, and latches it.
    void cancel_held(std::uint8_t a, std::uint8_t b) {
        const bool was_full = disk_.full;
        if (b % 2 == 1) disk_.full = true;
        if (auto session = live_at(a)) static_cast<void>(session->cancel());
        disk_.full = true;
        release_acks();
        settle();
        disk_.full = was_full;
    }

    void forget_held_acks() { acks_held_ = 0; }

    void release_acks(bool lost = false) {
        forget_held_acks();
        if (lost) ack_lost_ = ack_answers_.load();
        ack_released_ = ack_answers_.load();
    }

    // What asks the program to poll, b picks which: a heartbeat's reply,
    // handed out as the program's beat does the inbox's part of it (the
    // requests the requester cancelled, then the marker, the number of
    // requests the platform holds unanswered, which re-drives the sessions
    // and, when it names work, starts the poll pass through its gate), or
    // the realtime link's "inbox" notice (the gate, then the pass) or its
    // "decision" notice (a forced re-drive, then the same).
    void beat(std::uint8_t a, std::uint8_t b) {
        std::uint64_t held = 0;
        auto cancelled = Json::array();
        {
            std::lock_guard lock{oracle_.mutex};
            oracle_.fetch_size = std::size_t{1} + a % 4;
            for (const auto& [id, request] : oracle_.requests) {
                if (!request.sid.empty() && !request.gone && request.answers.empty()) ++held;
                if (request.requester_cancelled) cancelled.push_back(id);
            }
        }
        note_fetch_asks();
        auto& routes = owners_->routes;
        switch (b % 3) {
            case 0: {
                const Json reply{{"inbox", held}, {"cancel_requests", std::move(cancelled)}};
                routes.interrupt_requests(routes.readers.parse_cancel_requests(reply));
                owners_->inbox_marker(reply.at("inbox").get<std::uint64_t>());
                break;
            }
            case 1:
                if (routes.request_poll_gate()) routes.start_poll();
                break;
            default:
                routes.recheck_local(true);
                if (routes.request_poll_gate()) routes.start_poll();
                break;
        }
        settle();
    }

    // The engine answers the session's oldest prompt with a protocol error:
    // an internal error, one that names the account's usage limit, the
    // request cancelled, or a sign-in required.
    void error_prompt(Slot& one, std::uint8_t b) {
        if (one.prompts.empty() || !one.core) return;
        const auto id = one.prompts.front();
        one.prompts.pop_front();
        struct Error {
            int code;
            std::string_view message;
        };
        constexpr std::array<Error, 4> errors{Error{acp::internal_error, "Internal error"},
                                              Error{acp::internal_error, "usage limit reached for this account"},
                                              Error{acp::request_cancelled, "Request cancelled"},
                                              Error{acp::auth_required, "Authentication required"}};
        const auto& error = errors[b % errors.size()];
        dispatch_line(one, Json{{"jsonrpc", "2.0"},
                                {"id", id},
                                {"error", {{"code", error.code}, {"message", std::string{error.message}}}}});
    }

    // The engine's process exits: as the connection's reader does at the
    // end of the engine's output, the connection ends (every request
    // waiting on it fails) and the session's pump is told it closed.
    void exit_engine(Slot& one) {
        if (!one.live || !one.core || !one.object) return;
        auto events = one.object->inner.with([](const session::Inner& in) { return in.events; });
        one.core->end();
        one.prompts.clear();
        if (events) events->send(acp::Closed{.reason = "closed"});
        settle();
    }

    // The engine asks permission for a tool call inside the session's
    // running turn; the program answers it as it answers every such ask.
    void ask_permission(Slot& one) {
        if (one.prompts.empty() || !one.core) return;
        const auto id = ++engine_requests_;
        const Json tool{{"toolCallId", fmt::format("call-{}", id)}, {"title", "Edit a file"}, {"kind", "edit"}};
        const auto options = Json::array({Json{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                          Json{{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}});
        dispatch_line(one, Json{{"jsonrpc", "2.0"},
                                {"id", fmt::format("engine-{}", id)},
                                {"method", "session/request_permission"},
                                {"params", {{"sessionId", "e-" + one.sid}, {"toolCall", tool}, {"options", options}}}});
    }

    // The person types into the session's page and sends it with the files
    // b picks, through the page's command as the page calls it (on the
    // blocking pool: its reply waits for the sign-in's commit lock). The
    // page sends each input under an identity of its own, and sends the
    // same one again when it retries. What the command refuses (a session
    // ended, draining, or the program quitting) the page shows; nothing
    // here reads it.
    void owner_prompt(Slot& one, std::uint8_t b) {
        std::vector<commands::Attachment> files;
        for (std::size_t index = 0; index < attachments_.size(); ++index)
            if (b % 4 == index + 1 || (b % 4 == 0 && (b & 4u) != 0))
                files.push_back(commands::Attachment{.path = attachments_[index]});
        if ((b & 8u) == 0 || owner_inputs_ == 0) ++owner_inputs_;
        const auto input = fmt::format("00000000-0000-4000-8000-{:06x}{:06x}", run_, owner_inputs_);
        const auto text = fmt::format("the person's note {}", owner_inputs_);
        auto& runtime = app_->state<rt::Runtime>();
        static_cast<void>(await(rt::blocking(runtime, [&] {
            return commands::agent_session_prompt(*app_, one.sid, text, files, input);
        })));
        settle();
    }
    // The recoveries that wait for the person's check: an interrupted input
    // the person gave may have acted, so recovery does not run it again, nor
    // what the session queued after it, until the person looks.
    // With `persons_only`, only those whose session holds an input of the
    // person's own.
    std::vector<std::string> waiting_for_person(bool persons_only = false) {
        return queue([&](const refresh_store::Store& store) {
            std::vector<std::string> sids;
            for (const auto& op : store.data().operations) {
                if (!op.recovery || op.phase != refresh_store::Phase::blocked ||
                    op.detail != recovery::may_have_acted_text)
                    continue;
                const bool persons = std::any_of(store.data().inputs.begin(), store.data().inputs.end(),
                                                 [&](const refresh_store::Input& in) {
                                                     return in.sid == op.source_sid && in.origin.owner_input() != nullptr;
                                                 });
                if (persons || !persons_only) sids.push_back(op.source_sid);
            }
            return sids;
        });
    }
    // The person stops such a recovery from its interrupted session's page,
    // through the page's command. That close stops the agent, not the one
    // recovery: what its other recoveries hold, a request held for one's
    // successor too, is withdrawn as the person's stop, in the drain as
    // in a step.
    void stop_recovery(std::uint8_t a, bool persons_only = false) {
        const auto sids = waiting_for_person(persons_only);
        if (sids.empty()) return;
        const auto& sid = sids[a % sids.size()];
        note_agent_stopped(sessions_.at(slot_of(sid)));
        static_cast<void>(await(commands::agent_session_close(*app_, sid)));
        settle();
    }
    // The files a person may attach: a text file whose name needs escaping
    // in its URI, one past the size a prompt embeds, and one that is not
    // UTF-8 text.
    void write_attachments() {
        const auto folder = data_.path() / "page";
        std::filesystem::create_directories(folder);
        attachments_ = {folder / "notes #1 ?.txt", folder / "build.log", folder / "image.png"};
        const std::array<std::string, 3> contents{"a note\n", std::string(70'000, 'x'),
                                                  std::string{"\x89PNG\r\n\x1a\n\xff\xfe", 10}};
        for (std::size_t index = 0; index < attachments_.size(); ++index) {
            std::ofstream file{attachments_[index], std::ios::binary};
            file << contents[index];
        }
    }

    // The engine takes the running turn into a background turn of its own
    // (a task's notice, as the engine marks its turns' origin): the text it
    // gave first, when it gave any, is the turn's last answer, which the
    // session closes the turn with once the engine stays quiet for its
    // limit.
    void background_turn(Slot& one, std::uint8_t b) {
        if (one.prompts.empty() || !one.core) return;
        const auto running = one.object->inner.with([](const session::Inner& in) { return in.turn_origin; });
        const auto* request = running ? running->request() : nullptr;
        const auto update = [&](Json body) {
            dispatch_line(one, Json{{"jsonrpc", "2.0"}, {"method", "session/update"},
                                    {"params", {{"sessionId", "e-" + one.sid}, {"update", std::move(body)}}}});
        };
        if (b % 2 == 0 && request != nullptr)
            update(Json{{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", fmt::format("done {}", request->request)}}}});
        update(Json{{"sessionUpdate", "usage_update"},
                    {"_meta", {{"_claude/origin", {{"kind", "task-notification"}}}}}});
    }

    // The supervisor comes to refuse the agent: a standing refusal noted for
    // it (b picks the reason: the person must fix its folder, binding or
    // setup, it crashed too often, or its account is over its quota), then
    // the program's replan, whose planner fails the agent's parked asks
    // with its reason. The refusal stands until the person's fix releases
    // it (person_fixes) or the agent's next start succeeds.
    void refuse_agent(std::uint64_t agent, std::uint8_t b) {
        using supervisor::Reason;
        constexpr std::array<Reason, 5> reasons{Reason::folder, Reason::binding, Reason::setup_incomplete,
                                                Reason::crashed, Reason::quota};
        const auto reason = reasons[b % reasons.size()];
        if (reason == Reason::quota)
            supervisor::note_admission_refusal(
                *app_, agent,
                usage::AvailabilityBlock{.reason = usage::AdmissionReason::quota,
                                         .retry_at = static_cast<std::int64_t>(now() + 3600),
                                         .detail = "over its quota", .blocking_windows = {}},
                std::nullopt);
        else
            supervisor::note_refusal(*app_, agent, reason, std::nullopt);
        auto& runtime = app_->state<rt::Runtime>();
        await(rt::blocking(runtime, [this] { supervisor::replan(*app_); }));
        settle();
    }

    // The supervisor's part of a heartbeat's reply, read by the program's
    // reader and handed to the supervisor as the beat hands it: the rows
    // of the agents the platform lists for this computer (b picks agent
    // a's: kept ready, sleeping, stopped after the least idle time, or left
    // out of the list) or, with every row as it was, a stop row for agent a
    // that it runs elsewhere. The supervisor notes the rows, applies the
    // stops and replans: its plan stops a sleeping agent's idle session,
    // and one idle for its time, and its stop row closes the agent's
    // sessions.
    // An agent the platform puts to sleep, or stops for elsewhere, is held
    // as the person's stop holds it: the supervisor's gate refuses it, so
    // its interrupted recovery blocks and what that recovery's successor
    // was handed is withdrawn and failed unrun. Every session the slot had
    // so far counts as acted on; the one it starts once woken does not.
    void agent_rows(std::uint8_t a, std::uint8_t b) {
        const auto slot = a % session_count;
        auto stops = Json::array();
        switch (b % 5) {
            case 0: rows_[slot] = Row::keep_ready; break;
            case 1: rows_[slot] = Row::sleeping; break;
            case 2: rows_[slot] = Row::idle_stop; break;
            case 3: rows_[slot] = Row::unlisted; break;
            default:
                stops.push_back(Json{{"agent", agent_of(slot)}, {"reason", "elsewhere"}, {"ownership_epoch", epoch}});
                break;
        }
        if (rows_[slot] == Row::sleeping || !stops.empty()) note_agent_stopped(session_at(a));
        auto agents = Json::array();
        for (std::size_t index = 0; index < session_count; ++index) {
            if (rows_[index] == Row::unlisted) continue;
            Json row{{"agent", agent_of(index)},
                     {"group", 1},
                     {"ownership_epoch", epoch},
                     {"session_policy", rows_[index] == Row::idle_stop ? "idle_stop" : "keep_ready"},
                     {"idle_minutes", 5},
                     {"sleeping", rows_[index] == Row::sleeping}};
            // Waking an agent the platform had asleep comes with its next
            // sleep revision.
            if (rows_[index] != Row::sleeping && woken_[index] != 0) row["sleep_revision"] = woken_[index];
            agents.push_back(std::move(row));
        }
        if (rows_[slot] == Row::sleeping) woken_[slot] = ++sleep_revisions_;
        const auto reply = machine::parse_beat(Json{{"agents", std::move(agents)}, {"stop", std::move(stops)}},
                                               *owners_);
        await(owners_->supervisor_on_beat(reply.agents, reply.stops, reply.park_clears));
        settle();
    }

    // The person closes agent a's session from its page, the program's own
    // command: a live one is closed for its owner, one that only the index
    // holds (b odd: the slot's session before this one) is stopped on
    // record. Either way the agent is stopped with the supervisor, which
    // suppresses its interrupted recovery.
    void person_stops(std::uint8_t a, std::uint8_t b) {
        const auto& one = session_at(a);
        const auto sid = b % 2 == 1 && one.incarnation > 0 ? sid_of(one.slot, one.incarnation - 1, run_) : one.sid;
        note_agent_stopped(one);
        static_cast<void>(await(commands::agent_session_close(*app_, sid)));
        settle();
    }

    // The person's stop is the agent's, not one session's: the supervisor
    // stops the agent and records the stop on the sessions of its
    // interrupted recovery and refresh, whose successor may be the slot's
    // session of now. What any of them holds, or is handed later (a
    // delivery held for a refresh's successor), start-up's classification
    // and the recovery tick withdraw as stopped by the person, and the
    // settlement then fails it unrun. Every session the slot had so far
    // counts as acted on; the one it starts once the person fixes the
    // agent does not.
    void note_agent_stopped(const Slot& one) {
        for (unsigned incarnation = 0; incarnation <= one.incarnation; ++incarnation)
            disturbed_.insert(sid_of(one.slot, incarnation, run_));
    }

    // The person fixes what refuses agent a, as the program's own commands
    // tell the supervisor (b picks): a folder saved, or the agent's accounts
    // saved (the readiness changed, the binding's refusal cleared, the
    // agent's released). The replan that follows runs within the step.
    void person_fixes(std::uint8_t a, std::uint8_t b) {
        if (b % 2 == 0)
            commands::account_neighbours(*app_).clear_page_refusal(*app_, "folder");
        else
            commands::accounts_changed(*app_, 1, {agent_of(a % session_count)});
        settle();
    }

    void update_exit() { quit(supervisor::StopKind::app_update); }

    // The program's orderly stop, then its next start. For the update exit
    // (`app_update`): no new work, the never-started asks of every session
    // and the supervisor given back, each phase within its 2 s on the sim's
    // clock, the outbox flushed, every session closed for the update, its
    // row keeping the stop reason the next start's classification reads.
    // For the person's quit (`quit`): interrupted recovery suppressed and
    // the refreshes cancelled first, then the flush and the closes. The
    // stop blocks its thread, which is not this one: this one is the
    // program's GUI thread and the engine's end of each connection
    // meanwhile. No phase here waits on the clock (no call is answered
    // 429, and a close needs only the engine's answer), so the clock does
    // not move while it runs.
    void quit(supervisor::StopKind kind) {
        auto stopped = std::async(std::launch::async, [this, kind] {
            agents::shutdown(*app_, supervisor::StopReason{.kind = kind, .value = 0},
                             ShutdownOptions{.phase_budget = shutdown_phase_budget, .clock = clock_.get()});
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        auto& tasks = agents::task_group(app_->state<rt::Runtime>());
        while (stopped.wait_for(std::chrono::microseconds{100}) != std::future_status::ready) {
            gui();
            engine();
            // Once the stop has cancelled the agent side's tasks, a fetch
            // answer or an acknowledgement still held is lost with the
            // program's connection, as at any stop; held on, the task that
            // waits for it would keep the stop's last wait for the tasks to
            // its whole 2 s.
            if (tasks.stopped() && !connection_lost_.load()) {
                connection_lost_ = true;
                release_fetch(true);
                release_acks(true);
            }
            if (std::chrono::steady_clock::now() > until) {
                if (!unsettled_)
                    unsettled_ = Failure{.invariant = "the program settles after each step",
                                         .cause = "the stop did not end",
                                         .detail = "the program's orderly stop still runs", .step = 0};
                stopped.wait();
                break;
            }
        }
        stopped.get();
        for (auto& one : sessions_) {
            if (!one.live) continue;
            one.live = false;
            end_engine(one);
        }
        restart();
    }

    // The inputs no live session runs: restart recovery's to settle.
    std::vector<refresh_store::Input> unheld() {
        const auto inputs = queue([](const refresh_store::Store& store) { return store.data().inputs; });
        std::vector<refresh_store::Input> out;
        for (const auto& in : inputs) {
            if (!open_input(in) || !in.origin.request()) continue;
            const bool held = std::any_of(sessions_.begin(), sessions_.end(), [&](const Slot& one) {
                return one.live && one.sid == in.sid;
            });
            if (!held) out.push_back(in);
        }
        return out;
    }

    // The volume of the data folder as the sim's disk holds it: no room
    // while it is full.
    [[nodiscard]] std::optional<disk::Reading> volume() const {
        const std::uint64_t total = std::uint64_t{1} << 40;
        const std::uint64_t room = disk_low_ ? total / 100 * 7 : total / 2;
        return disk::Reading{.free_bytes = disk_.full ? 0 : room, .total_bytes = total};
    }
    // The volume as the free-space watch reads it: the sim's disk, on the
    // sim's wall clock.
    class SimVolume final : public disk::Volume {
    public:
        explicit SimVolume(const World& world) : world_{world} {}
        std::optional<disk::Reading> read() override { return world_.volume(); }
        disk::Thresholds thresholds(const disk::Reading& reading) override {
            return disk::thresholds_for(reading.total_bytes);
        }
        std::uint64_t now() override { return session::unix_secs(*world_.clock_); }

    private:
        const World& world_;
    };

    // ---- The invariants ----

    // The turns' answers the queue's file now holds, as the next start
    // would read them: from then on each is its request's answer.
    void note_saved_answers() {
        const auto loaded = refresh_store::read_file(data_.path() / "agents" / std::string{queue_name});
        std::lock_guard lock{oracle_.mutex};
        for (const auto& in : loaded.data.inputs) {
            const auto* request = in.origin.request();
            if (request == nullptr || !request->attempt) continue;
            if (in.cancel_pending || in.state == InputState::cancelled)
                oracle_.cancels.insert({request->request, *request->attempt});
            if (refresh_store::is_open(in)) {
                oracle_.held_inputs.try_emplace({request->request, *request->attempt}, disturbances_);
                oracle_.held_at[{request->request, *request->attempt}].insert(in.sid);
            }
            if (in.state != InputState::awaiting_reply || !in.reply) continue;
            oracle_.saved_answers.try_emplace({request->request, *request->attempt},
                                              answer_kind(session::to_json(*in.reply)));
        }
    }

    std::optional<Failure> check_answers() {
        std::lock_guard lock{oracle_.mutex};
        return oracle_.broken;
    }

    std::optional<Failure> drain() {
        disk_.clear();
        acks_holding_ = false;
        {
            std::lock_guard lock{oracle_.mutex};
            oracle_.mode = Mode::ok;
            oracle_.recovery = Recovery::books;
            oracle_.choice = Choice{};
        }
        const auto rounds = [&]() -> std::optional<Failure> {
            for (int round = 0; round < drain_rounds; ++round) {
                // The pruning tick runs every 5 s: before anything else moves.
                clock_->advance(std::chrono::seconds{outbox::max_backoff_secs + 1});
                ticks();
                // A fetch answer or an acknowledgement still in flight arrives.
                release_fetch();
                release_acks();
                settle();
                // The supervisor gives up every parked ask.
                if (auto asks = supervisor::drain_parked(*app_); !asks.empty()) {
                    supervisor::fail_parked(*app_, std::nullopt, std::move(asks), std::string{inbox::no_live_session});
                    settle();
                }
                // The person stops each recovery that waits for the check of
                // an input the person gave; the others recovery settles with
                // the platform.
                for (std::size_t left = waiting_for_person(true).size(); left > 0; --left) stop_recovery(0, true);
                // Each live session runs its queue to its end.
                for (auto& one : sessions_) {
                    for (int turn = 0; turn < 64 && one.live && busy(one); ++turn) {
                        session::Session::retry_paced(one.object, false);
                        settle();
                        if (!one.hung) answer_prompt(one, "end_turn");
                        settle();
                    }
                }
                ticks();
                // Every request still unanswered is fetched again.
                for (const auto id : offered_) offer(id);
                note_saved_answers();
                await(inbox::flush(*app_));
                if (auto broken = check_answers()) return broken;
                if (quiet()) break;
            }
            return std::nullopt;
        };
        if (auto broken = rounds()) return broken;
        // The drain brings no fault: what the queue held open with no
        // disturbance since, and the moves the platform took, have run.
        if (auto unrun = check_queued_ran(disturbances_)) return unrun;
        if (auto unrun = check_moves_ran()) return unrun;
        // The program stops and runs again: what waits for restart recovery
        // (the inputs of a session that failed, or was lost) is moved on by
        // the next run's start-up and recovery, and then answered.
        restart();
        if (auto broken = rounds()) return broken;
        if (auto owed = settled()) return owed;
        // The program quits, its sessions closed, and starts again: the
        // start-up pruning and the tick take what the ended sessions kept
        // (within a run the registry keeps every ended session, and the
        // tick keeps its inputs), and the file is back under its limit.
        quit(supervisor::StopKind::quit);
        ticks();
        // The quit cancels the inputs still queued, and a cancelled request
        // the platform may count as handed over stays until the platform
        // confirms the cancel: the next start's recovery tick asks, and the
        // pruning tick after it drops what the answer settled.
        ticks();
        if (auto broken = check_answers()) return broken;
        ticks();
        // A record that still owes an answer to an attempt the platform
        // replaced stays, as its outbox entry does, whatever the limit: its
        // bytes are not the pruning's to take; so does a cancel the platform
        // has not confirmed yet. Nor are those of the refresh operations of
        // every chain of sessions such a record names (its session, its
        // holder, a hand-over's or a cancel's): pruning keeps each operation
        // of a chain any input names, with its saved context.
        const auto replaced = replaced_attempts();
        auto over = queue([&](const refresh_store::Store& store) -> std::optional<std::string> {
            std::uint64_t kept = 0;
            std::set<std::string> named;
            for (const auto& in : store.data().inputs) {
                const auto* request = in.origin.request();
                const bool owes = in.notice_owed || in.state == InputState::awaiting_reply;
                const bool owed_to_replaced =
                    request != nullptr && owes && replaced.holds(request->request, request->attempt);
                // A parked or unconfirmed record answers the next offer with
                // its notice: pruning keeps it for the day the platform may
                // still offer the request, which the drain does not wait out.
                const auto standing = refresh_store::standing_of(in);
                const bool noticing =
                    standing == refresh_store::Standing::parked || standing == refresh_store::Standing::exhausted;
                if (!owed_to_replaced && !in.cancel_pending && !noticing) continue;
                if (const auto record = refresh_store::encode(in)) kept += record->size() + 1;
                named.insert({in.sid, in.holder()});
                if (in.rebind) named.insert({in.rebind->source_sid, in.rebind->target_sid});
                if (in.cancellation) named.insert(in.cancellation->sid);
            }
            const auto& operations = store.data().operations;
            std::vector<bool> chained(operations.size(), false);
            for (bool grew = true; grew;) {
                grew = false;
                for (std::size_t at = 0; at < operations.size(); ++at) {
                    const auto& op = operations[at];
                    if (chained[at] || (!named.contains(op.source_sid) && !named.contains(op.target_sid))) continue;
                    chained[at] = grew = true;
                    named.insert({op.source_sid, op.target_sid});
                    if (const auto record = refresh_store::encode(op)) kept += record->size() + 1;
                }
            }
            if (store.size() <= store.limit() + kept) return std::nullopt;
            return fmt::format("the queue's file is {} bytes after pruning, over its limit of {} ({} of them "
                               "owing answers to replaced attempts, unconfirmed cancels, parked or unconfirmed "
                               "records kept for the next offer, or the operations those keep)",
                               store.size(), store.limit(), kept);
        });
        if (over)
            return Failure{.invariant = "the queue shrinks under its limit", .cause = "over its limit",
                           .detail = *over + "; the queue's inputs: " + queue_inputs(), .step = 0};
        return std::nullopt;
    }

    // ---- What a person loses ----

    // What the checks after a step read from before it.
    struct Before {
        std::uint64_t run = 0;
        // The disk was full and nothing else failed, the platform took
        // posts, and the queue was not frozen for another cause: an ask the
        // program cannot take now is told it is for the full disk, at once.
        bool full_disk = false;
        // The disk had no fault waiting.
        bool healthy = false;
        // The world's count of disturbances before the step.
        std::uint64_t disturbances = 0;
        // The latch of each live session, by its sid.
        std::map<std::string, session::LatchState> latches;
    };
    Before before_step() {
        Before out;
        {
            std::lock_guard lock{oracle_.mutex};
            out.run = oracle_.run;
            out.full_disk = oracle_.mode == Mode::ok;
        }
        const auto freeze = queue([](const refresh_store::Store& store) { return store.freeze(); });
        out.full_disk = out.full_disk && disk_.only_full() &&
                        (!freeze || *freeze == refresh_store::FreezeCause::disk_full);
        out.healthy = disk_.healthy();
        out.disturbances = disturbances_;
        for (const auto& one : sessions_)
            if (one.live && one.object && session::is_live(one.object->state())) {
                out.latches.emplace(one.sid, one.object->store_latch());
                if (std::getenv("SIM_TRACE") != nullptr && out.latches[one.sid] != session::LatchState::none)
                    std::fprintf(stderr, "  latch of %s: %d\n", one.sid.c_str(),
                                 static_cast<int>(out.latches[one.sid]));
            }
        return out;
    }

    std::optional<Failure> check_losses(const Step& step, const Before& before) {
        if (disturbances_ == before.disturbances)
            if (auto unrun = check_queued_ran(before.disturbances)) return unrun;
        if (auto told = check_full_disk_told(step, before)) return told;
        return check_unlatched(step, before);
    }

    // An ask offered anew while the disk is full cannot be taken: unless
    // the supervisor parks it for a draining session, or a refresh or
    // restart recovery holds it for the successor it prepares, the program
    // refuses it at once, while the disk is still full, and says the disk
    // is full where the write refused it. The ask a successor's refresh
    // could not save stays the refresh's: nothing is posted for it, and
    // the platform offers it again.
    std::optional<Failure> check_full_disk_told(const Step& step, const Before& before) {
        if (step.kind != Kind::offer_new || !before.full_disk || !disk_.full) return std::nullopt;
        const auto id = next_request_ - 1;
        const auto parked = supervisor::parked_asks(*app_);
        if (std::any_of(parked.begin(), parked.end(), [&](const auto& ask) { return ask.request == id; }))
            return std::nullopt;
        std::string sid;
        {
            std::lock_guard lock{oracle_.mutex};
            sid = oracle_.requests[id].sid;
        }
        // Held only by an operation left open between its passes: one whose
        // pass still runs once the step has ended is one the step did not
        // wait for.
        auto& refresh = app_->state<context_refresh::RefreshState>();
        const auto open = queue([&](const refresh_store::Store& store) {
            std::vector<std::string> out;
            for (const auto& operation : store.data().operations)
                if (operation.target_sid == sid && !operation.is_closed()) out.push_back(operation.operation);
            return out;
        });
        const bool held = std::any_of(open.begin(), open.end(),
                                      [&](const std::string& operation) { return !refresh.task_running(operation); });
        if (held) return std::nullopt;
        std::lock_guard lock{oracle_.mutex};
        const auto& request = oracle_.requests[id];
        if (request.gone) return std::nullopt;
        const auto fail = [&](std::string cause, std::string detail) {
            return Failure{.invariant = "an ask refused for a full disk is told so while the disk is full",
                           .cause = std::move(cause), .detail = std::move(detail), .step = 0};
        };
        if (request.answers.empty())
            return fail("no notice", fmt::format("request {} offered to {} on the full disk has no answer", id,
                                                 request.sid));
        const auto& first = request.answers.front();
        const auto body = Json::parse(first.substr(first.find(' ') + 1), nullptr, false);
        const auto given = body.is_object() ? answer_kind(body) : std::string{"unreadable"};
        // Refused before anything was written (the queue at its size limit,
        // the session's quota block) it is told its own reason; refused for
        // the write, it is told the disk is full, not that a write failed.
        const auto write_failed = given.starts_with("failed The durable input queue could not") ||
                                  given.starts_with("failed The saved context-refresh queue could not");
        if (write_failed)
            return fail(given, fmt::format("request {} offered on the full disk was answered {}", id, first));
        return std::nullopt;
    }

    // A latch (a cancel, a receipt, a result or cancellations the queue
    // could not save) holds a session's queue until it is saved: on a
    // healthy disk, restart recovery's tick resolves it, or the session
    // moves on to its next latch.
    std::optional<Failure> check_unlatched(const Step& step, const Before& before) {
        if (step.kind != Kind::health_tick && step.kind != Kind::recovery_settle) return std::nullopt;
        if (!before.healthy || !disk_.healthy()) return std::nullopt;
        {
            std::lock_guard lock{oracle_.mutex};
            if (oracle_.run != before.run) return std::nullopt;
        }
        // A frozen queue is written whole again only once its retry is due;
        // until then the tick does nothing more.
        if (queue([](const refresh_store::Store& store) { return store.freeze().has_value(); })) return std::nullopt;
        for (const auto& one : sessions_) {
            if (!one.live || !one.object || !session::is_live(one.object->state())) continue;
            const auto was = before.latches.find(one.sid);
            if (was == before.latches.end() || was->second == session::LatchState::none) continue;
            const auto now = one.object->store_latch();
            if (now != was->second) continue;
            return Failure{.invariant = "no session stays latched once the disk is healthy",
                           .cause = fmt::format("latch {}", static_cast<int>(now)),
                           .detail = fmt::format("session {} kept its latch {} through a tick on a healthy disk; the "
                                                 "queue's inputs: {}",
                                                 one.sid, static_cast<int>(now), queue_inputs()),
                           .step = 0};
        }
        return std::nullopt;
    }

    // A request that could run gets its run: an input the queue's file
    // held open, in a world that has brought no disturbance since (no
    // fault, no act of the person's or the supervisor's, no refusal of
    // the platform's, no stop, no long wait; the drain brings none), is
    // not failed unrun. The queue's size limit
    // refuses new work at its offer; an edit of a queued input refused as
    // full must not end it.
    std::optional<Failure> check_queued_ran(std::uint64_t disturbances) {
        std::lock_guard lock{oracle_.mutex};
        for (const auto& [key, held_at] : oracle_.held_inputs) {
            const auto& [id, attempt] = key;
            const auto& request = oracle_.requests[id];
            if (request.answers.empty() || !judged_.insert(key).second) continue;
            if (held_at != disturbances) continue;
            if (kind_of(request.answers.front()) != "failed" || attempt != attempt_word(request.attempt) ||
                disturbed_.contains(request.sid))
                continue;
            const auto& holders = oracle_.held_at[key];
            if (std::any_of(holders.begin(), holders.end(), [&](const auto& sid) { return disturbed_.contains(sid); }))
                continue;
            const bool ran = std::any_of(oracle_.prompted.begin(), oracle_.prompted.end(), [&](const auto& one) {
                return std::get<0>(one) == id && std::get<1>(one) == attempt;
            });
            if (ran) continue;
            return Failure{.invariant = "a request that could run gets its run", .cause = "a queued input failed unrun",
                           .detail = fmt::format("request {} attempt {}, held open in the queue's file, was answered "
                                                 "{} by a step that brought no fault; the queue's inputs: {}",
                                                 id, attempt, request.answers.front(), queue_inputs()),
                           .step = 0};
        }
        return std::nullopt;
    }

    // A session whose "dispatched" receipt could not be saved holds its
    // queue until restart recovery's tick restarts it, and the restart
    // fails every request queued there with its notice: nothing handed to
    // such a session from then on can run on it, so the session counts as
    // disturbed. Looked at after each disturbed step (only a fault makes
    // the receipt's save fail), as the tick that restarts it clears the
    // latch first.
    void note_receipt_latches() {
        for (const auto& one : sessions_) {
            if (!one.live || !one.object) continue;
            if (one.object->inner.with([](const session::Inner& in) { return in.recovery_required; }))
                disturbed_.insert(one.sid);
        }
    }

    // A recovered input runs where the platform let it move: once the
    // platform took restart recovery's move of an unsent request, the
    // session it bound the request to runs it while that session lives,
    // unless the requester cancelled it, the platform ended it or replaced
    // its attempt, or the person acted on that session. Checked once the
    // drain has run every live session's queue to its end.
    std::optional<Failure> check_moves_ran() {
        std::lock_guard lock{oracle_.mutex};
        for (const auto& [key, target] : oracle_.moves) {
            const auto& [id, attempt] = key;
            const auto& request = oracle_.requests[id];
            if (request.requester_cancelled || request.gone || attempt != attempt_word(request.attempt)) continue;
            if (oracle_.prompted.contains({id, attempt, target}) || disturbed_.contains(target)) continue;
            // A write of the queue's file failed since: the queue cannot
            // save the turn's acknowledgement until it is written whole
            // again, each acknowledgement meanwhile fails, counted, and
            // enough of them give the request up untried.
            if (disk_.queue_faults_met.load() != oracle_.moved_faults[key]) continue;
            const bool live = std::any_of(sessions_.begin(), sessions_.end(), [&](const Slot& one) {
                return one.live && one.sid == target && one.object && session::is_live(one.object->state());
            });
            if (!live) continue;
            return Failure{.invariant = "a request that could run gets its run",
                           .cause = request.answers.empty() ? "a move taken, never run" : "a move taken, failed unrun",
                           .detail = fmt::format("request {} attempt {} was moved to {}, which lives, and never ran "
                                                 "there; its answers: {}; the queue's inputs: {}",
                                                 id, attempt, target, fmt::join(request.answers, " | "),
                                                 queue_inputs()),
                           .step = 0};
        }
        return std::nullopt;
    }

    // A live session with work left: a turn, a queued input, or a result
    // it could not save.
    bool busy(const Slot& one) {
        if (!one.live || !one.object) return false;
        return one.object->inner.with([](const session::Inner& in) {
            return in.busy || !in.queue.empty() || !in.unsaved_results.empty();
        });
    }

    // The attempts the platform has replaced, as it stands now. Its answer
    // to an answer of one is 409, which the outbox tries again until the
    // entry's day ends, as it tries every refused answer again: such an
    // entry, and the queue's record of what it owes, stay past the drain
    // and answer nothing.
    struct Replaced {
        std::map<std::uint64_t, std::string> current;  // request: the attempt offered now
        [[nodiscard]] bool holds(std::uint64_t request, const std::optional<std::string>& attempt) const {
            const auto found = current.find(request);
            return attempt && found != current.end() && *attempt != found->second;
        }
        [[nodiscard]] bool answers(const Json& item) const {
            const auto request = item.value("request", std::uint64_t{0});
            const auto attempt = item.find("attempt");
            if (attempt == item.end() || !attempt->is_string()) return false;
            return holds(request, attempt->get<std::string>());
        }
    };
    Replaced replaced_attempts() {
        std::lock_guard lock{oracle_.mutex};
        Replaced out;
        for (const auto& [id, request] : oracle_.requests) out.current.emplace(id, attempt_word(request.attempt));
        return out;
    }

    // Nothing left for the drain to move: no session work, no input for
    // restart recovery, no outbox entry, and every request answered or
    // withdrawn.
    bool quiet() {
        const bool idle = supervisor::parked_asks(*app_).empty() &&
                          std::none_of(sessions_.begin(), sessions_.end(), [&](const Slot& one) { return busy(one); });
        if (!idle || !unheld().empty()) return false;
        // The health watch still has a save to retry.
        const bool unwritten = queue([](const refresh_store::Store& store) {
            return store.freeze().has_value() || store.has_unsaved_refusals();
        });
        if (unwritten) return false;
        const auto replaced = replaced_attempts();
        const bool empty = app_->state<inbox::InboxState>().outbox.with([&](const outbox::Outbox& box) {
            return std::all_of(box.entries.begin(), box.entries.end(),
                               [&](const outbox::Entry& entry) { return replaced.answers(entry.item); });
        });
        if (!empty) return false;
        std::lock_guard lock{oracle_.mutex};
        return std::all_of(offered_.begin(), offered_.end(), [&](std::uint64_t id) {
            const auto& request = oracle_.requests[id];
            return request.gone || !request.answers.empty();
        });
    }

    std::optional<Failure> settled() {
        {
            std::lock_guard lock{oracle_.mutex};
            for (const auto id : offered_) {
                const auto& request = oracle_.requests[id];
                if (!request.gone && request.answers.empty())
                    return Failure{.invariant = "every request offered ends with an answer", .cause = standing_of(id),
                                   .detail = fmt::format("request {} of {} has none; the queue holds it as {}", id,
                                                         request.sid, standing_of(id)),
                                   .step = 0};
            }
        }
        const auto replaced = replaced_attempts();
        auto entries = app_->state<inbox::InboxState>().outbox.with([](const outbox::Outbox& box) { return box.entries; });
        std::erase_if(entries, [&](const outbox::Entry& entry) { return replaced.answers(entry.item); });
        if (!entries.empty())
            return Failure{.invariant = "nothing owed after the drain", .cause = "an outbox entry",
                           .detail = fmt::format("the outbox still holds {} entries, the first {}", entries.size(),
                                                 entries.front().item.dump()),
                           .step = 0};
        using Owed = std::pair<std::string, std::string>;  // cause, detail
        auto owed = queue([&](const refresh_store::Store& store) -> std::optional<Owed> {
            for (const auto& in : store.data().inputs) {
                const auto* request = in.origin.request();
                if (request != nullptr && replaced.holds(request->request, request->attempt)) continue;
                if (in.notice_owed)
                    return Owed{"a notice", fmt::format("request {} still owes its notice", request ? request->request : 0)};
                if (in.state == InputState::awaiting_reply)
                    return Owed{"a reply", fmt::format("request {} still awaits its reply's post",
                                                       request ? request->request : 0)};
            }
            if (store.has_unsaved_refusals()) return Owed{"refusals in memory", "refusals kept in memory only"};
            if (store.freeze())
                return Owed{"a frozen queue",
                            fmt::format("the queue is frozen: {}", refresh_store::fault_sentence(*store.freeze()))};
            return std::nullopt;
        });
        if (owed)
            return Failure{.invariant = "nothing owed after the drain", .cause = owed->first,
                           .detail = owed->second + "; the queue's inputs: " + queue_inputs(), .step = 0};
        return std::nullopt;
    }

    std::string outbox_entries() {
        return app_->state<inbox::InboxState>().outbox.with([](const outbox::Outbox& box) {
            std::string out;
            for (const auto& entry : box.entries)
                out += fmt::format("[{} {} queued {} next {} tries {}{}] ", entry.id, entry.item.value("kind", ""),
                                   entry.queued_at, entry.next_at, entry.attempts, entry.answered ? " answered" : "");
            return out;
        });
    }

    std::string queue_inputs() {
        return queue([](const refresh_store::Store& store) {
            std::string out;
            for (const auto& in : store.data().inputs)
                if (auto text = refresh_store::encode(in)) out += "\n    " + *text;
            for (const auto& operation : store.data().operations)
                if (auto text = refresh_store::encode(operation)) out += "\n    operation " + *text;
            return out;
        });
    }

    std::string standing_of(std::uint64_t id) {
        const auto asked_by = source();
        // Called with the oracle's lock held: the queue's lock is taken
        // inside it, never the other way round.
        // The attempt the platform offers now is the one an answer counts for.
        const auto attempt = attempt_word(oracle_.requests[id].attempt);
        const auto held =
            queue([&](const refresh_store::Store& store) { return store.held(asked_by, origin_of(id, attempt)); });
        return std::string{refresh_store::standing_words.to_word(held.standing)};
    }

    const Schedule& schedule_;
    const unsigned run_ = runs++;
    Folder config_{"corvane-sim"};
    Folder data_{"corvane-sim"};
    // Agent 0's folder, and how many commits its engine made there.
    support::GitRepo repo_;
    unsigned commits_ = 0;
    Disk disk_;
    Oracle oracle_;
    support::FakePlatform platform_;
    // One clock per run of the program: a stopped run's sleepers must not
    // be woken into the next run. The wall time carries on.
    std::unique_ptr<rt::ManualClock> clock_ = std::make_unique<rt::ManualClock>();
    std::unique_ptr<framework::App> app_;
    resources::Enforcer no_scopes_;
    std::vector<Slot> sessions_;
    std::mutex blocks_mutex_;
    std::map<std::string, usage::AvailabilityBlock> blocks_;
    // Until when each transient block stands.
    std::map<std::string, std::chrono::steady_clock::time_point> transient_until_;
    std::atomic<std::size_t> pumps_{0};
    std::size_t baseline_ = 0;
    std::optional<Failure> unsettled_;
    // When the holds for the engine's own turn of the sessions that slots
    // have since left behind were last seen asleep.
    std::vector<std::chrono::steady_clock::time_point> ended_holds_;
    // The program's owners of the heartbeat's and realtime link's work, the
    // inbox's entries filled by the program's own wiring.
    std::unique_ptr<machine::Owners> owners_;
    // Each agent's row as the platform's beats list it in this run of the
    // program, and the sleep revision it woke with last.
    enum class Row : std::uint8_t { keep_ready, sleeping, idle_stop, unlisted };
    std::array<Row, session_count> rows_{};
    std::array<std::uint64_t, session_count> woken_{};
    std::uint64_t sleep_revisions_ = 0;
    // The inbox fetch answers the platform gave, and how many of them it
    // has let arrive; whether one is held in flight now.
    std::atomic<std::uint64_t> fetch_answers_{0};
    std::atomic<std::uint64_t> fetch_released_{0};
    std::atomic<std::uint64_t> fetch_lost_{0};
    std::atomic<bool> fetch_held_{false};
    // Likewise the acknowledgements: whether the platform holds them now,
    // how many it gave and let arrive, and how many are held in flight.
    std::atomic<bool> acks_holding_{false};
    std::atomic<std::uint64_t> ack_answers_{0};
    std::atomic<std::uint64_t> ack_released_{0};
    std::atomic<std::uint64_t> ack_lost_{0};
    std::atomic<std::size_t> acks_held_{0};
    // The program's connection to the platform is gone: it stops.
    std::atomic<bool> connection_lost_{false};
    // The ids of the engine's own requests (its permission asks).
    std::int64_t engine_requests_ = 0;
    // The step running now.
    Kind current_ = Kind::flush;
    // The files the person attaches, and the inputs the person sent.
    std::vector<std::filesystem::path> attachments_;
    unsigned owner_inputs_ = 0;
    std::vector<std::uint64_t> offered_;
    std::uint64_t next_request_ = 100;
    // The sessions the person acted on (cancel, close, failure, drain, the
    // stop of their agent) or whose turn admission blocked.
    std::set<std::string> disturbed_;
    // The data folder's volume reads low on room (above the floor).
    bool disk_low_ = false;
    // The steps so far that brought a fault, an act of the person's or the
    // supervisor's, a refusal of the platform's, a stop or a long wait; and
    // the attempts whose first answer was judged.
    std::uint64_t disturbances_ = 0;
    std::set<std::pair<std::uint64_t, std::string>> judged_;
};


// Weights of the step kinds drawn from a seed, in Kind's order.
constexpr std::array<unsigned, kind_count> weights{
    10, 8, 8, 8, 2,  // offers, dispatch, reply, fail_unstarted
    2,  2, 1, 2, 1,  // cancel, close, drain, supervisor_refuse, update_exit
    2,  3, 10, 3, 3, // admission_block, recovery_settle, flush, prune_tick, health_tick
    5,  3, 3, 1, 2,  // answers, queue and outbox write fails, disk full and empties
    2,  3, 2, 3, 1,  // restart, clocks
    2,               // supervisor_restart
    2,  2, 2, 1, 1,  // fsync and folder flush fails, crash, wall clock jumps
    4,  4, 1,        // fetch, deliver_next, reattempt
    2,  4, 1,        // post_refusals, recovery_answers, token_lapses
    1,  2, 2,        // requester_cancel, engine_error, permission_ask
    2,  2, 1,        // hold_acks, acks_arrive, engine_deaf
    2,  1, 2,        // agent_rows, person_stops, person_fixes
    1,  1, 1,        // engine_exits, disk_low, queue_unreadable
    3,  3, 1,        // owner_prompt, engine_background, stop_recovery
    1,               // engine_commits
    2,               // cancel_held
    4,               // clock_half_hour
};

Step step_of(std::uint8_t kind, std::uint8_t a, std::uint8_t b) {
    return Step{.kind = static_cast<Kind>(kind % kind_count), .a = a, .b = b};
}

}  // namespace

Schedule from_seed(std::uint64_t seed, std::size_t steps) {
    std::mt19937_64 random{seed};
    std::discrete_distribution<unsigned> kinds(weights.begin(), weights.end());
    Schedule out;
    // A small limit for one seed in two: a few records fill it.
    if (random() % 2 == 0) out.queue_limit = 1'200 + random() % 2'000;
    // The desktop program for one seed in two, from the seed itself: the
    // steps drawn stay those of the same seed before.
    out.headless = (seed >> 7) % 2 == 0;
    for (std::size_t index = 0; index < steps; ++index) {
        const auto kind = static_cast<std::uint8_t>(kinds(random));
        out.steps.push_back(step_of(kind, static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())));
    }
    return out;
}

Schedule from_bytes(std::span<const std::uint8_t> bytes) {
    Schedule out;
    if (bytes.empty()) return out;
    if (bytes[0] % 2 == 1) out.queue_limit = 1'200 + bytes[0] * 8u;
    out.headless = (bytes[0] & 2u) == 0;
    // The kinds a seed never draws (written by hand only) are skipped here too.
    for (std::size_t at = 1; at + 3 <= bytes.size(); at += 3)
        if (weights[bytes[at] % kind_count] != 0) out.steps.push_back(step_of(bytes[at], bytes[at + 1], bytes[at + 2]));
    return out;
}

void prepare() {
    // The program's states are registered in an App, which needs a display:
    // one private display for the whole process, unless it has one.
    static const auto display = std::getenv("DISPLAY") == nullptr ? std::make_unique<support::Display>() : nullptr;
}

std::optional<Failure> run(const Schedule& schedule) {
    prepare();
    // The program's warnings of every fault the schedule makes would drown
    // the one failure printed.
    log::set_max_level(std::getenv("SIM_TRACE") != nullptr ? log::Level::info : log::Level::error);
    World world{schedule};
    return world.run();
}

Schedule shrink(Schedule schedule, const Failure& failure) {
    // A bounded number of replays: a long schedule shrinks in seconds, not
    // minutes, and what is left is printed all the same.
    std::size_t replays = 0;
    const auto still = [&](const Schedule& candidate) {
        if (++replays > 120) return false;
        auto again = run(candidate);
        return again && again->invariant == failure.invariant && again->cause == failure.cause;
    };
    // Only the steps up to the failure matter, unless it came in the drain.
    if (failure.step < schedule.steps.size()) schedule.steps.resize(failure.step + 1);
    for (std::size_t chunk = std::max<std::size_t>(schedule.steps.size() / 2, 1); chunk >= 1; chunk /= 2) {
        for (std::size_t at = 0; at < schedule.steps.size();) {
            auto candidate = schedule;
            const auto end = std::min(at + chunk, candidate.steps.size());
            candidate.steps.erase(candidate.steps.begin() + static_cast<std::ptrdiff_t>(at),
                                  candidate.steps.begin() + static_cast<std::ptrdiff_t>(end));
            if (still(candidate))
                schedule = std::move(candidate);
            else
                at += chunk;
        }
        if (chunk == 1) break;
    }
    return schedule;
}

std::optional<Schedule> parse(std::string_view text) {
    Schedule out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find(';', at);
        if (end == std::string_view::npos) end = text.size();
        std::istringstream words{std::string{text.substr(at, end - at)}};
        at = end + 1;
        std::string word;
        if (!(words >> word)) continue;
        if (word == "desktop") {
            out.headless = false;
            continue;
        }
        if (word == "limit") {
            std::uint64_t limit = 0;
            if (!(words >> limit)) return std::nullopt;
            out.queue_limit = limit;
            continue;
        }
        const auto kind = kind_words.from_word(word);
        if (!kind) return std::nullopt;
        unsigned a = 0;
        unsigned b = 0;
        words >> a >> b;
        out.steps.push_back(Step{.kind = *kind,
                                 .a = static_cast<std::uint8_t>(a), .b = static_cast<std::uint8_t>(b)});
    }
    return out;
}

std::string describe(const Schedule& schedule) {
    std::string out = schedule.queue_limit ? fmt::format("queue limit {} bytes\n", *schedule.queue_limit)
                                           : std::string{"queue limit: the program's\n"};
    if (!schedule.headless) out += "desktop\n";
    for (std::size_t index = 0; index < schedule.steps.size(); ++index) {
        const auto& step = schedule.steps[index];
        out += fmt::format("{:>4} {} {} {}\n", index, kind_words.to_word(step.kind), step.a, step.b);
    }
    return out;
}

}  // namespace corvane::agents::sim
