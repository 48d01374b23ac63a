#pragma once

// The process log: the one backend of the logging facade. Until a log file
// is attached it keeps the newest 256 lines in memory; then it appends each
// line to logs/my-corvane.log under the data folder, rotating before the
// file passes 2 MiB and keeping ".1" (newest) to ".4". Messages lose the
// person's home folder (to "~") and the query part of web addresses before
// they go anywhere. The log's own troubles go to standard error; logging
// never fails its caller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace corvane::durable {
class FileOps;
}
namespace corvane::agents::write_warn {
class Limiter;
}

namespace corvane::shell_log {

inline constexpr std::size_t pending_limit = 256;
inline constexpr std::uint64_t rotate_limit = 2'097'152;
inline constexpr int kept_files = 4;
inline constexpr std::string_view file_name = "my-corvane.log";
inline constexpr std::string_view root_module = "corvane";

// Error, Warn and Info records of the program's own modules.
[[nodiscard]] bool accepts(log::Level level, std::string_view target);

// Cuts the query (and fragment) of every http(s) address in the message,
// wherever the address starts; a message without a scheme comes back as is.
[[nodiscard]] std::string scrub(std::string_view message);

// "2024-03-05T07:08:09.012Z WARN  message\n"
[[nodiscard]] std::string file_line(std::chrono::system_clock::time_point when, log::Level level,
                                    std::string_view message);
// "[my-corvane] WARN message\n"
[[nodiscard]] std::string echo_line(log::Level level, std::string_view message);

// HOME when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> home_from_environment();

using Writer = std::function<void(std::string_view)>;

struct SinkOptions {
    std::optional<std::string> home{};
    bool echo_stdout = false;  // headless: every line also goes to standard output
    durable::FileOps* ops = nullptr;                      // the real calls when null
    agents::write_warn::Limiter* limiter = nullptr;       // the process limiter when null
    std::function<std::chrono::system_clock::time_point()> now{};  // the system clock when empty
    Writer to_stderr{};  // fd 2 when empty
    Writer to_stdout{};  // fd 1 when empty
};

// Thread-safe. File calls run under the sink's lock, so a slow disk delays
// every thread that logs.
class Sink {
public:
    explicit Sink(SinkOptions options = {});
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Forms the line and appends it, or holds it while no file is open.
    void log(log::Level level, std::string_view message);
    // Attaches logs/my-corvane.log under the data folder (replacing an
    // earlier file) and writes the held lines. When the folder or the file
    // is unusable, lines are echoed to standard error from then on.
    void attach(const std::filesystem::path& data_folder);
    void flush();

private:
    struct State {
        std::deque<std::string> pending;
        std::optional<std::filesystem::path> folder;
        std::uint64_t size = 0;
        int fd = -1;
        bool complained = false;  // one notice per process: unusable folder or failed rotation
    };

    void write_line(State& state, const std::string& line);  // lock held
    void rotate(State& state);                                // lock held
    void close_file(State& state);

    std::optional<std::string> home_;
    bool echo_stdout_;
    durable::FileOps& ops_;
    agents::write_warn::Limiter& limiter_;
    std::function<std::chrono::system_clock::time_point()> now_;
    Writer to_stderr_;
    Writer to_stdout_;
    std::atomic<bool> echo_stderr_{false};
    std::mutex mutex_;
    State state_;  // guarded by mutex_
};

// What the facade holds; forwards to the shared sink.
class Handle : public log::Backend {
public:
    explicit Handle(std::shared_ptr<Sink> sink) : sink_{std::move(sink)} {}
    bool enabled(log::Level level, std::string_view target) const override;
    void log(const log::Record& record) override;
    void flush() override;

private:
    std::shared_ptr<Sink> sink_;
};

// Creates the process sink (home folder from HOME, standard-output echo in
// headless mode) and registers it with the facade at level Info. Does
// nothing when a backend is already registered.
void install();
// Attaches the process sink's file, when the sink exists, then logs the
// start line "my-corvane <version> starting".
void open(const std::filesystem::path& data_folder);

}  // namespace corvane::shell_log
