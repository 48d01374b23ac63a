#pragma once

// A logging backend that records every record it is given, for tests that
// check log lines. The facade takes one backend per process, so the capture
// is registered by the first caller and shared afterwards (each CTest case
// runs in its own process).

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace corvane::support {

struct LoggedLine {
    log::Level level;
    std::string target;
    std::string message;

    friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};

class LogCapture : public log::Backend {
public:
    // Registers the capture at level Trace unless it already is; throws
    // std::logic_error when another backend holds the facade.
    static LogCapture& install();

    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override;
    void flush() override {}

    // Messages logged since the last take(), oldest first; clears them.
    [[nodiscard]] std::vector<LoggedLine> take();
    [[nodiscard]] std::vector<std::string> take_messages();
    void clear();

private:
    std::mutex mutex_;
    std::vector<LoggedLine> lines_;  // guarded by mutex_
};

}  // namespace corvane::support
