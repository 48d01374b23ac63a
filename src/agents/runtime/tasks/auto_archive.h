#pragma once

// The daily auto-archive: finished conversations idle for more than seven
// days are archived in the session index (they stay on disk and listed with
// `archived` set), unless pinned, kept or still running.

#include <chrono>

namespace corvane::framework {
class App;
}

namespace corvane::agents {

inline constexpr std::chrono::seconds auto_archive_age{604'800};

// Saves the index when it archived something and then asks for a full
// session list. Blocking (the index is saved under its lock): run it on the
// blocking pool.
void auto_archive_pass(framework::App& app);

}  // namespace corvane::agents
