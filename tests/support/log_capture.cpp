/*
 * Collects log records in memory for tests to compare. Records arrive through log() and leave
 * through take(), both under one mutex, so threads may log while a test reads.
 */
#include "support/log_capture.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace corvane::support {

LogCapture& LogCapture::install() {
    // The facade owns the capture once registered; look it up rather than
    // keep a second handle here.
    log::set_backend(std::make_shared<LogCapture>(), log::Level::trace);
    auto* capture = dynamic_cast<LogCapture*>(log::backend());
    if (capture == nullptr) throw std::logic_error("another logging backend is registered");
    return *capture;
}

void LogCapture::log(const log::Record& record) {
    std::lock_guard lock{mutex_};
    // Target and message are copied, so the line outlives the record.
    lines_.push_back(LoggedLine{record.level, std::string{record.target}, std::string{record.message}});
}

std::vector<LoggedLine> LogCapture::take() {
    std::lock_guard lock{mutex_};
    // Emptied in the same locked step, so a record logged meanwhile lands in the next batch, not
    // nowhere.
    return std::exchange(lines_, {});
}

void LogCapture::clear() {
    std::lock_guard lock{mutex_};
    lines_.clear();
}

std::vector<std::string> LogCapture::take_messages() {
    std::vector<std::string> messages;
    for (auto& line : take()) messages.push_back(std::move(line.message));
    return messages;
}

}  // namespace corvane::support
