#pragma once

// What git writes while it copies: its progress lines become a percentage
// in the copy's in-flight record (one report per tenth at most), and the
// last 4096 bytes of its standard error name a failure with one word.
// Memory per copy stays bounded however long git writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/process/process.h"

namespace corvane::headless::clone {

inline constexpr std::size_t read_chunk = 4096;
inline constexpr std::size_t tail_limit = 4096;
inline constexpr std::size_t line_limit = 512;

// The percentage after "Receiving objects:" in one line, 0 to 100.
[[nodiscard]] std::optional<std::uint8_t> progress(std::string_view line);
// The failure word of git's kept standard error: "no_space",
// "repository_not_readable", "network" or "copy_failed".
[[nodiscard]] std::string_view failure_word(std::string_view tail);

using ProgressReport = std::function<void(std::uint8_t percent)>;

// Standard error's bytes as they come: the tail, the current line and the
// tenths reported so far.
class ErrorReader {
public:
    explicit ErrorReader(ProgressReport report) : report_{std::move(report)} {}
    void feed(std::string_view bytes);
    [[nodiscard]] const std::string& tail() const { return tail_; }

private:
    void end_line();

    ProgressReport report_;
    std::string tail_;
    std::string line_;
    std::uint8_t shown_ = 0;
};

struct Drained {
    bool timed_out = false;  // the deadline came before both streams ended
    std::string tail;        // the last bytes of standard error
};

// Reads both streams until both end (a read error ends one too) or the
// deadline passes; standard output is dropped.
[[nodiscard]] boost::asio::awaitable<Drained> drain(agents::process::UniqueFd out, agents::process::UniqueFd err,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    ProgressReport report);

}  // namespace corvane::headless::clone
