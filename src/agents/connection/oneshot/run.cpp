/*
 * Takes a helper job from its first checks to an answer or a failure word. `run` gathers a Place
 * from the application, `run_at` refuses paused jobs and books the outcome, and `run_job` owns the
 * child process. Within `run_job`, one coroutine writes the request, one drains stderr, and
 * `watch` feeds stdout line by line into a Reading. The evidence is then weighed in a fixed order:
 * forbidden tool, result, timeout, read error, exit code, stderr.
 */
#include "agents/connection/oneshot/run.h"

#include <fcntl.h>

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/google/gemini_use/gemini_use.h"
#include "agents/engines/state.h"
#include "agents/runtime/state/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/connection/process/process.h"
#include "durable/durable.h"
#include "framework/app.h"
#include "flags/flags.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/off_worker.h"
#include "rt/oneshot.h"
#include "rt/random_id.h"
#include "rt/timeout.h"

namespace corvane::agents::oneshot {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::string_view log_target = "agents::oneshot";
// Shared as a constant because `run_job` both returns this word and later compares against it to
// decide on a second look at stderr.
constexpr std::string_view job_failed = "job_failed";

// Whole seconds, cut toward zero; a wall clock set before its epoch reads as 0, so callers never
// get a negative time.
std::int64_t unix_now(const rt::Clock& clock) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return std::max<std::int64_t>(seconds, 0);
}

// The scratch folder and its schema file, removed together.
class Scratch {
public:
    // The folder must already have been made by this run, since destruction deletes whatever is at
    // the path.
    explicit Scratch(fs::path path) : path_{std::move(path)} {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // Errors are dropped, since a destructor must not throw and the schema file may never have
    // been written.
    ~Scratch() {
        std::error_code error;
        fs::remove_all(path_, error);
        fs::remove(schema_path(path_), error);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The bytes as text, invalid UTF-8 replaced.
std::string lossy(const std::string& bytes) {
    using Json = nlohmann::ordered_json;
    // Dumping with `replace` turns invalid bytes into U+FFFD, and parsing back takes off the
    // quotes and escapes: the bytes "a", 0xFF, "b" come out as "a", U+FFFD, "b". The default
    // handler would throw instead.
    const auto quoted = Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

// How watching stopped.
struct Ended {
    // Each return in `watch` fills in just one of these three fields.
    std::optional<process::ExitStatus> exited{};
    std::optional<std::string> tool{};
    std::optional<std::string> error{};
};

// Reads to the end of the output, then waits for the exit. An early return, on a tool or a read
// error, leaves the child running, and `run_job` ends its group. The referenced child, reading and
// clock must outlive the coroutine, which holds because `run_job` awaits it.
asio::awaitable<Ended> watch(std::shared_ptr<Descriptor> out, process::OwnedChild& child, Reading& reading,
                             rt::Clock& clock, std::chrono::nanoseconds exit_bound) {
    // The 8 MiB limit keeps one endless line from growing memory without bound.
    asio::streambuf buffer{8 * 1024 * 1024};
    for (;;) {
        // The error comes back as a value because end of file is a normal way to finish here, not
        // an exception.
        auto [error, length] = co_await asio::async_read_until(*out, buffer, '\n', asio::as_tuple(asio::use_awaitable));
        // A line past the buffer's limit is a read error too.
        if (error && error != asio::error::eof) co_return Ended{.error = error.message()};
        std::string line;
        if (length > 0) {
            // The read may have fetched more than one line, so only `length` bytes are taken: from
            // "a\nbc" the length is 2, the line is "a\n", and "bc" waits for the next round.
            line.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<long>(length));
            buffer.consume(length);
        } else if (error == asio::error::eof && buffer.size() > 0) {
            // At end of file `length` is 0 and an unfinished last line is still in the buffer;
            // without this branch a result printed without a closing newline would be lost.
            line.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            buffer.consume(buffer.size());
        }
        if (!line.empty()) {
            if (auto stop = reading.feed(lossy(line))) co_return Ended{.tool = std::move(*stop)};
        }
        // Tested after the feed, so that the last line is read before the loop ends.
        if (error == asio::error::eof) break;
    }
    // End of output is not yet an exit, as the child can close stdout and run on, hence a bounded
    // wait.
    auto status = co_await child.wait_bounded(exit_bound, clock);
    if (!status) co_return Ended{.error = status.error()};
    co_return Ended{.exited = *status};
}

// Runs detached, so it takes the line by value: the bytes being written must live in its own
// frame. A failed write is ignored, because the job is judged by the child's output and exit.
asio::awaitable<void> write_request(std::shared_ptr<Descriptor> in, std::string line) {
    auto [error, written] = co_await asio::async_write(*in, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    static_cast<void>(error);
    static_cast<void>(written);
    boost::system::error_code ignored;
    // Closing gives the child its end of input; a reader that waits for it would otherwise hang.
    in->close(ignored);
}

// Keeps the first `cap` bytes and reads the rest away, so the child never
// blocks on a full pipe.
asio::awaitable<void> read_capped(std::shared_ptr<Descriptor> err, std::size_t cap,
                                  rt::OneshotSender<std::string> done) {
    std::string kept;
    std::array<char, 4096> chunk{};
    for (;;) {
        auto [error, length] = co_await err->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // With a cap of 16384 and 16000 bytes kept, a chunk of 4096 adds only 384.
        if (length > 0 && kept.size() < cap) kept.append(chunk.data(), std::min(length, cap - kept.size()));
        // End of file also arrives as an error, as does the cancellation when `run_job` closes the
        // descriptor. Either way the kept text is sent, and not before, so a receiver may have to
        // wait for it.
        if (error) break;
    }
    static_cast<void>(done.send(std::move(kept)));
}

// The answer goes to the caller, the detail is the text a failure was read from, and the last two
// fields are for the bookkeeping in `run_at`.
struct Ran {
    Answer answer;
    std::optional<std::string> detail{};
    std::optional<gemini_use::Tokens> tokens{};
    std::optional<gemini_use::Exhausted> exhausted{};
};

std::optional<gemini_use::Tokens> tokens_of(const std::optional<acp::JsonBox>& result) {
    if (!result || !(*result)->is_object()) return std::nullopt;
    const auto usage = (*result)->find("usage");
    if (usage == (*result)->end() || !usage->is_object()) return std::nullopt;
    const auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const auto found = usage->find(key);
        // A negative, fractional or textual count is treated as absent and does not spoil the
        // other one: a usage with only "input_tokens": 12 gives input 12 and no output.
        if (found == usage->end() || !found->is_number_unsigned()) return std::nullopt;
        return found->get<std::uint64_t>();
    };
    gemini_use::Tokens tokens{count("input_tokens"), count("output_tokens")};
    if (!tokens.input && !tokens.output) return std::nullopt;
    return tokens;
}

// The wait is bounded because the text is sent only once stderr ends, and a process that still
// holds the pipe can delay that. Nothing is returned when the time runs out or no text was
// delivered.
asio::awaitable<std::optional<std::string>> stderr_bytes(rt::OneshotReceiver<std::string>& receiver,
                                                        rt::Clock& clock) {
    auto ready = co_await rt::timeout(clock, stderr_wait, receiver.ready());
    if (!ready) co_return std::nullopt;
    auto bytes = co_await receiver.receive();
    if (!bytes) co_return std::nullopt;
    co_return std::move(*bytes);
}

asio::awaitable<Ran> run_job(const Job& job, const Place& place, const fs::path& tool) {
    rt::Clock& clock = *place.clock;
    const auto failed = [] { return Ran{std::string{job_failed}}; };
    // Checked before anything is created on disk and before the command line is built from the
    // job.
    if (!plain_word(job.setting.model) || !plain_word(job.setting.effort)) co_return failed();
    const auto prompt_blank = job.prompt.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (prompt_blank) co_return failed();

    // An existing folder is fine here, so only the error code is tested.
    const auto jobs = place.data_dir / "google" / "jobs";
    std::error_code error;
    fs::create_directories(jobs, error);
    if (error) co_return failed();
    const auto folder = jobs / rt::random_hex();
    // A folder that already exists gives false without an error. Refusing it keeps two jobs from
    // sharing a folder and keeps Scratch from deleting one it did not make.
    if (!fs::create_directory(folder, error) || error) co_return failed();
    // From here on, each return removes the folder and the schema.
    Scratch scratch{folder};
    // Captures by reference, which holds because the write is awaited before `job` or `folder` can
    // go away.
    auto write_schema = [&job, &folder] {
        return durable::write_atomic(schema_path(folder), job.schema->dump(), durable::Private::no).has_value();
    };
    if (!co_await rt::off_worker(std::move(write_schema))) co_return failed();

    // The child sees only `place.env`, and files it writes by relative path land in the scratch
    // folder and go with it.
    process::Command command{
        .program = tool.string(),
        .args = argv(job, folder),
        .clear_env = true,
        .env = place.env,
        .cwd = folder,
        .stdin_mode = process::Stdio::piped,
        .stdout_mode = process::Stdio::piped,
        .stderr_mode = process::Stdio::piped,
    };
    auto child = process::platform::spawn(command);
    if (!child) co_return failed();
    auto in_fd = child->take_stdin();
    auto out_fd = child->take_stdout();
    auto err_fd = child->take_stderr();
    if (!in_fd || !out_fd || !err_fd) co_return failed();

    auto executor = co_await asio::this_coro::executor;
    // `release` gives up the number so that only the Descriptor closes it. The pointers are shared
    // because the detached coroutines can outlive this function.
    auto in = std::make_shared<Descriptor>(executor, in_fd->release());
    auto out = std::make_shared<Descriptor>(executor, out_fd->release());
    auto err = std::make_shared<Descriptor>(executor, err_fd->release());
    // Writing runs beside reading: if the child filled its output pipe before taking all its
    // input, doing one after the other could block both sides.
    asio::co_spawn(executor, write_request(in, stdin_line(job)), asio::detached);
    auto [stderr_sender, stderr_receiver] = rt::oneshot<std::string>();
    asio::co_spawn(executor, read_capped(err, stderr_cap, std::move(stderr_sender)), asio::detached);

    const auto watched_at = clock.monotonic_now();
    // Lives outside `watch`, so a result already seen survives when the timeout drops that
    // coroutine.
    Reading reading;
    const auto watch_limit = job.limit + watch_margin;
    auto ended = co_await rt::timeout(clock, watch_limit, watch(out, *child, reading, clock, watch_limit));

    boost::system::error_code ignored;
    in->close(ignored);
    // The whole group is killed before the wait, so helpers of the tool end too and let go of the
    // stderr pipe.
    static_cast<void>(child->tree().terminate());
    static_cast<void>(co_await child->wait_bounded(reap_wait, clock));

    Ran ran{std::string{job_failed}};
    ran.tokens = tokens_of(reading.result);
    bool stderr_read = false;
    // Comes first: a forbidden tool spoils the job even when a result was also seen.
    if (ended && ended->tool) {
        log::warn(log_target, "google jobs: a background job reached for {}; stopped", *ended->tool);
        ran.answer = std::string{"tool_refused"};
    } else if (reading.result) {
        // A result that arrived is judged even if the watch then ran out or the child exited
        // badly.
        ran.detail = error_text(**reading.result);
        ran.answer = answer(**reading.result, *job.schema);
    } else if (!ended) {
        ran.answer = std::string{"timeout"};
    } else if (ended->error) {
        ran.answer = std::string{job_failed};
    } else if (ended->exited && ended->exited->code == 0) {
        ran.answer = std::string{"bad_answer"};
    } else if (clock.monotonic_now() - watched_at >= job.limit) {
        // Measured against the bare limit, not the watch limit: with a limit of 60 s the watch
        // ends at 62 s, and a failing exit at 61 s still counts as a timeout.
        ran.answer = std::string{"timeout"};
    } else {
        // The receiver's one text is used up here, so the second look below must not ask for it
        // again.
        stderr_read = true;
        auto bytes = co_await stderr_bytes(stderr_receiver, clock);
        ran.detail = lossy(bytes.value_or(std::string{}));
        ran.answer = failure_of(*ran.detail);
    }
    auto* word = std::get_if<std::string>(&ran.answer);
    // A plain failure that was not read from stderr may still be an exhausted plan, so stderr is
    // checked for that before the word stands.
    if (word != nullptr && *word == job_failed && !stderr_read) {
        auto bytes = co_await stderr_bytes(stderr_receiver, clock);
        if (bytes && gemini_use::quota_of(*bytes)) {
            ran.detail = lossy(*bytes);
            ran.answer = std::string{"quota"};
        }
    }
    // Fetched again because the answer may have been replaced just above.
    word = std::get_if<std::string>(&ran.answer);
    if (word != nullptr && *word == "quota") ran.exhausted = gemini_use::quota_of(ran.detail.value_or(std::string{}));

    // Closing cancels the reads still pending, which lets the detached stderr reader finish and
    // drop its descriptor.
    err->close(ignored);
    out->close(ignored);
    static_cast<void>(child->tree().terminate());
    static_cast<void>(child->kill());
    co_return ran;
}

// Words without a case of their own, such as "bad_answer" or "tool_refused", count as failed.
gemini_use::Outcome outcome_of(const Answer& answer) {
    const auto* word = std::get_if<std::string>(&answer);
    if (word == nullptr) return gemini_use::Outcome::ok;
    if (*word == "timeout") return gemini_use::Outcome::timeout;
    if (*word == "quota") return gemini_use::Outcome::quota;
    return gemini_use::Outcome::failed;
}

}  // namespace

std::expected<fs::path, std::string> helper_cli(const std::vector<engines::EngineReadiness>& rows) {
    const std::string refused = "not_signed_in";
    const auto row = std::ranges::find_if(rows, [](const auto& r) { return r.id == engines::EngineId::gemini; });
    if (row == rows.end() || !row->cli) return std::unexpected(refused);
    const auto account = std::ranges::find_if(row->profiles, [](const auto& p) { return p.id == "default"; });
    // The default account's own state decides; the row's state stands in only when there is no
    // such account.
    const auto& state = account != row->profiles.end() ? account->signed_in.state : row->signed_in.state;
    // Only a definite "no" refuses; any other state lets the job try.
    if (state == engines::SignedIn::State::no) return std::unexpected(refused);
    return row->cli->path;
}

std::expected<fs::path, std::string> helper_cli(framework::App& app) {
    return app.state<engines::EnginesState>().engines.with([](const std::vector<engines::EngineReadiness>& rows) {
        return helper_cli(rows);
    });
}

// The early refusals return before the log and the record, so they leave no trace there.
// Parameters are taken by value because they must last across the suspensions.
asio::awaitable<Answer> run_at(Job job, Place place, RecordScope scope) {
    rt::Clock& clock = *place.clock;
    if (place.headless) co_return std::string{"headless"};
    if (gemini_use::paused(gemini_use::quota_file(place.data_dir), unix_now(clock))) co_return std::string{"quota"};
    if (!place.tool) co_return place.tool.error();
    const auto started = clock.monotonic_now();
    auto ran = co_await run_job(job, place, *place.tool);
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - started).count());
    if (const auto* word = std::get_if<std::string>(&ran.answer)) {
        log::warn(log_target, "google jobs: a background job at {} {} ended without an answer ({}) after {}s",
                  job.setting.model, job.setting.effort, *word, seconds);
    } else {
        log::info(log_target, "google jobs: a background job at {} {} answered in {}s", job.setting.model,
                  job.setting.effort, seconds);
    }
    // Runs off the worker because it writes files. It refers to `ran`, so it must be awaited
    // before the answer is moved out.
    auto keep = [&] {
        // The pause is stored even when the scope asks for no record, since it concerns every
        // later job.
        if (ran.exhausted)
            gemini_use::exhausted(gemini_use::quota_file(place.data_dir), *ran.exhausted, unix_now(clock));
        if (scope.record)
            gemini_use::record(gemini_use::runs_file(place.data_dir),
                               gemini_use::Run::make(job.purpose, job.setting.model, job.setting.effort, seconds,
                                                     outcome_of(ran.answer), unix_now(clock), ran.tokens, scope.origin,
                                                     scope.owner));
    };
    co_await rt::off_worker(std::move(keep));
    co_return std::move(ran.answer);
}

// Makes the same first checks as `run_at`, so a headless or paused program does not look up the
// tool or gather the login shell's environment for nothing.
asio::awaitable<Answer> run(Job job, framework::App& app, RecordScope scope) {
    auto& agents = app.state<AgentsState>();
    Place place{.headless = headless::flags().headless, .data_dir = agents.data_dir(), .clock = &agents.clock()};
    if (place.headless) co_return std::string{"headless"};
    if (gemini_use::paused(gemini_use::quota_file(place.data_dir), unix_now(*place.clock)))
        co_return std::string{"quota"};
    place.tool = helper_cli(app);
    if (!place.tool) co_return place.tool.error();
    auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    place.env = env.child_env({});
    auto answered = co_await run_at(std::move(job), std::move(place), std::move(scope));
    co_return answered;
}

}  // namespace corvane::agents::oneshot
