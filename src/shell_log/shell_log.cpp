/*
 * Takes a record from the facade through Handle to the shared Sink, which rewrites the text, forms
 * one line and either writes it to the file descriptor or queues it. attach opens the file and
 * drains the queue under the lock that log takes, so held lines land before newer ones. write_line
 * rotates first when a line would not fit, and falls back to standard error when a write fails. A
 * descriptor of -1 means that no file is open. install has to come before open, or there is no
 * sink to attach.
 */
#include "shell_log/shell_log.h"

#include "durable/durable.h"
#include "durable/write_warn.h"
#include "flags/flags.h"
#include "text/case.h"
#include "text/utf8.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace corvane::shell_log {

namespace {

constexpr std::string_view target = "corvane::shell_log";

// The process sink, created by install(). The facade's handle shares it, so
// it lives until the process exits.
struct ProcessSink {
    std::mutex mutex;
    std::shared_ptr<Sink> sink;  // guarded by mutex
};
// constinit makes the compiler refuse run-time initialisation, so the object is ready before
// static constructors elsewhere run.
constinit ProcessSink process_sink;

// write may take part of the bytes, so the view advances by what went out and the rest is tried
// again.
void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report it
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::size_t find_scheme(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] != 'h' && text[i] != 'H') continue;
        const auto rest = text.substr(i);
        if (text::starts_with_ignoring_case(rest, "http://") || text::starts_with_ignoring_case(rest, "https://"))
            return i;
    }
    return std::string_view::npos;
}

// The delimiter that closes an address opened by `opener`, if it is one.
std::optional<char> closer_for(char opener) {
    switch (opener) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    case '"':
    case '\'':
    case '`': return opener;
    default: return std::nullopt;
    }
}

// `from` must not be empty: find would match at `copied` again and again and the loop would not
// end. The Sink constructor drops an empty home before it can get here.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, copied)) {
        out.append(text.substr(copied, at - copied)).append(to);
        copied = at + from.size();
    }
    out.append(text.substr(copied));
    return out;
}

// The descriptor belongs to whoever receives this; `length` is where the count towards rotation
// starts.
struct Opened {
    int fd;
    std::uint64_t length;
};

// The log holds addresses, paths and account names: the person's alone. A
// file left readable by an earlier version is narrowed too.
std::expected<Opened, durable::IoError> open_append(durable::FileOps& ops, const std::filesystem::path& path) {
    // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out
    // of programs this process starts. The mode counts for a newly created file alone, hence the
    // fchmod.
    const int fd = ops.open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(durable::IoError::from_errno(errno));
    if (ops.fchmod(fd, 0600) != 0) {
        // Read before close, which may overwrite errno.
        const auto error = durable::IoError::from_errno(errno);
        ops.close(fd);
        return std::unexpected(error);
    }
    // A size that cannot be read counts as 0, so rotation then goes by the bytes written from here
    // on.
    return Opened{fd, ops.size_of(fd).value_or(0)};
}

// Narrows the folder through a descriptor, so the mode lands on the very folder that was opened.
// attach reads errno after a -1, which is why the value is carried past the close.
int make_private_folder(durable::FileOps& ops, const std::filesystem::path& folder) {
    if (ops.create_directories(folder) != 0) return -1;
    const int fd = ops.open_dir(folder);
    if (fd < 0) return -1;
    const int changed = ops.fchmod(fd, 0700);
    const int saved = errno;
    ops.close(fd);
    errno = saved;
    return changed;
}

}  // namespace

bool accepts(log::Level level, std::string_view record_target) {
    if (static_cast<int>(level) > static_cast<int>(log::Level::info)) return false;
    if (!record_target.starts_with(root_module)) return false;
    const auto rest = record_target.substr(root_module.size());
    // What follows must be empty or start a submodule: "corvane" and "corvane::rt" pass,
    // "corvanette" does not.
    return rest.empty() || rest.starts_with("::");
}

std::string scrub(std::string_view message) {
    std::size_t at = find_scheme(message, 0);
    if (at == std::string_view::npos) return std::string{message};
    std::string out;
    out.reserve(message.size());
    std::size_t copied = 0;
    while (at != std::string_view::npos) {
        std::size_t end = at;
        while (end < message.size() && !is_space(message[end])) ++end;
        std::size_t resume = end;
        const std::size_t cut = message.find_first_of("?#", at);
        // With no mark left, cut is npos and so not below end; a mark beyond end belongs to a
        // later word.
        if (cut < end) {
            // An address opened by "(" or a quote ends at its last closer
            // within the word; what follows the closer is ordinary text, and
            // may hold another address.
            if (at > 0) {
                if (const auto closer = closer_for(message[at - 1])) {
                    const std::size_t closing = message.substr(0, end).rfind(*closer);
                    // A closer before the cut is part of the path. With none after it, the rest of
                    // the word is dropped.
                    if (closing != std::string_view::npos && closing > cut) resume = closing;
                }
            }
            out.append(message.substr(copied, cut - copied));
            copied = resume;
        }
        at = find_scheme(message, resume);
    }
    out.append(message.substr(copied));
    return out;
}

std::string file_line(std::chrono::system_clock::time_point when, log::Level level, std::string_view message) {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Integer division rounds towards zero, so negative values are shifted first: -1 ms gives (-1
    // - 999) / 1000 = -1 s, and the fraction becomes -1 + 1000 = 999.
    const auto seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    const auto fraction = millis - static_cast<long long>(seconds) * 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction, log::level_word(level), message);
}

std::string echo_line(log::Level level, std::string_view message) {
    return fmt::format("[my-corvane] {} {}\n", log::level_word(level), message);
}

std::optional<std::string> home_from_environment() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !text::valid_utf8(home)) return std::nullopt;
    return std::string{home};
}

// The file calls and the limiter are kept as references, so the ones passed in must outlive the
// sink.
Sink::Sink(SinkOptions options)
    : home_{std::move(options.home)},
      echo_stdout_{options.echo_stdout},
      ops_{options.ops != nullptr ? *options.ops : durable::system_ops()},
      limiter_{options.limiter != nullptr ? *options.limiter : agents::write_warn::process_limiter()},
      now_{options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }},
      to_stderr_{options.to_stderr ? std::move(options.to_stderr) : [](std::string_view s) { write_fd(2, s); }},
      to_stdout_{options.to_stdout ? std::move(options.to_stdout) : [](std::string_view s) { write_fd(1, s); }} {
    if (home_ && (home_->empty() || *home_ == "/")) home_.reset();  // would turn every "/" into "~"
}

// Takes no lock, so every other use of the sink must be over by now.
Sink::~Sink() { close_file(state_); }

void Sink::log(log::Level level, std::string_view message) {
    // Runs without the lock, since home_ does not change after construction. The echoes below use
    // this cleaned text too.
    std::string text = home_ ? replace_all(message, *home_, "~") : std::string{message};
    if (find_scheme(text, 0) != std::string::npos) text = scrub(text);
    if (echo_stderr_.load(std::memory_order_acquire) || echo_stdout_) {
        const std::string echo = echo_line(level, text);
        if (echo_stderr_.load(std::memory_order_acquire)) to_stderr_(echo);
        if (echo_stdout_) to_stdout_(echo);
    }
    std::string line = file_line(now_(), level, text);
    std::lock_guard lock{mutex_};
    if (state_.fd >= 0) {
        write_line(state_, line);
        return;
    }
    // Also reached after a rotation that lost the file: lines are then held again until the next
    // attach.
    if (state_.pending.size() == pending_limit) state_.pending.pop_front();
    state_.pending.push_back(std::move(line));
}

void Sink::attach(const std::filesystem::path& data_folder) {
    std::optional<durable::IoError> unusable;
    {
        std::lock_guard lock{mutex_};
        const auto folder = data_folder / "logs";
        if (make_private_folder(ops_, folder) != 0) {
            unusable = durable::IoError::from_errno(errno);
        } else if (auto opened = open_append(ops_, folder / file_name); !opened) {
            unusable = opened.error();
        } else {
            // The earlier file is closed once the new one is open, so a failed attach leaves it in
            // use. The folder must be set before the drain, because write_line rotates only when
            // it has one.
            state_.folder = folder;
            close_file(state_);
            state_.fd = opened->fd;
            state_.size = opened->length;
            // Through write_line, so the held lines can rotate the file too;
            // should a rotation lose the file, the rest stay held.
            while (!state_.pending.empty() && state_.fd >= 0) {
                const std::string line = std::move(state_.pending.front());
                state_.pending.pop_front();
                write_line(state_, line);
            }
        }
        if (!unusable) return;
        echo_stderr_.store(true, std::memory_order_release);
        if (state_.complained) return;
        // Tested and set under the lock, so two failing threads give one notice; the notice is
        // written after the lock is released.
        state_.complained = true;
    }
    to_stderr_(fmt::format("[my-corvane] log: the log directory is unusable ({}); logging to stderr only\n",
                           unusable->text));
}

// Lines go to the descriptor with no buffer in between, so taking the lock merely waits for a
// write in progress. Nothing is forced to the disk.
void Sink::flush() { std::lock_guard lock{mutex_}; }

void Sink::close_file(State& state) {
    if (state.fd >= 0) ops_.close(std::exchange(state.fd, -1));
}

// The lock is held on the error path too, so to_stderr_ must not log through this sink: the mutex
// is not recursive.
void Sink::write_line(State& state, const std::string& line) {
    // Tested before writing: at 2,097,100 bytes a 60-byte line would make 2,097,160, above
    // 2,097,152, so it goes into the fresh file.
    if (state.folder && state.size + line.size() > rotate_limit) rotate(state);
    if (state.fd < 0) return;  // a failed rotation could not reopen the file: this line is lost
    std::string_view rest = line;
    std::optional<durable::IoError> failure;
    while (!rest.empty()) {
        const ssize_t written = ops_.write(state.fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A result of 0 sets no errno, so EIO is given as the reason.
            failure = durable::IoError::from_errno(written < 0 ? errno : EIO);
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    const auto now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    using agents::write_warn::Decision;
    using agents::write_warn::Outcome;
    if (!failure) {
        state.size += line.size();
        if (limiter_.decide(file_name, Outcome::succeeded, now_seconds) == Decision::report_recovery)
            to_stderr_("[my-corvane] log: the log file is being written again\n");
        return;
    }
    to_stderr_(line);
    if (limiter_.decide(file_name, Outcome::failed, now_seconds) == Decision::report_failure)
        to_stderr_(fmt::format("[my-corvane] log: write failed ({}); logging to stderr only\n", failure->text));
}

// Removes .4, moves .3, .2 and .1 up by one, turns the current file into .1 and opens a new one.
// Going from the highest number down keeps a rename from replacing a file that has yet to move.
// Callers learn the outcome from state.fd.
void Sink::rotate(State& state) {
    close_file(state);
    const auto current = *state.folder / file_name;
    const auto numbered = [&](int k) { return durable::with_suffix(current, fmt::format(".{}", k)); };
    // The first failure ends the steps, so a file that could not move is not overwritten by the
    // one below it.
    const auto step = [&]() -> std::optional<durable::IoError> {
        if (ops_.exists(numbered(kept_files)) && ops_.unlink(numbered(kept_files)) != 0)
            return durable::IoError::from_errno(errno);
        // Gaps in the numbering stay gaps: only existing files move up.
        for (int k = kept_files - 1; k >= 1; --k) {
            if (ops_.exists(numbered(k)) && ops_.rename(numbered(k), numbered(k + 1)) != 0)
                return durable::IoError::from_errno(errno);
        }
        if (ops_.exists(current) && ops_.rename(current, numbered(1)) != 0) return durable::IoError::from_errno(errno);
        auto opened = open_append(ops_, current);
        if (!opened) return opened.error();
        state.fd = opened->fd;
        state.size = opened->length;
        return std::nullopt;
    };
    const auto failure = step();
    if (!failure) return;
    // Keep logging into whatever now stands under the current name; its size
    // stays above the limit, so the next line tries the rotation again.
    if (auto reopened = open_append(ops_, current)) {
        state.fd = reopened->fd;
        state.size = reopened->length;
    }
    if (state.complained) return;
    state.complained = true;
    to_stderr_(fmt::format("[my-corvane] log: rotation failed ({}); the current file keeps growing\n", failure->text));
}

bool Handle::enabled(log::Level level, std::string_view record_target) const { return accepts(level, record_target); }

void Handle::log(const log::Record& record) {
    // Filters again, so a record passed without asking enabled first meets the same rule.
    if (accepts(record.level, record.target)) sink_->log(record.level, record.message);
}

void Handle::flush() { sink_->flush(); }

void install() {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock{process_sink.mutex};
        if (!process_sink.sink)
            process_sink.sink = std::make_shared<Sink>(
                SinkOptions{.home = home_from_environment(), .echo_stdout = headless::flags().headless});
        sink = process_sink.sink;
    }
    [[maybe_unused]] const bool registered = log::set_backend(std::make_shared<Handle>(std::move(sink)), log::Level::info);
}

void open(const std::filesystem::path& data_folder) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock{process_sink.mutex};
        // Copied out so that attach does its file work without the process lock.
        sink = process_sink.sink;
    }
    if (sink) sink->attach(data_folder);
    log::info(target, "my-corvane {} starting", CORVANE_VERSION);
}

}  // namespace corvane::shell_log
