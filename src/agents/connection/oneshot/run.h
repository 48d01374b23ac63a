#pragma once

// Runs one helper job on the Gemini engine's tool: in a private scratch
// folder under google/jobs, as the leader of its own process group, watched
// within the job's time limit plus 2 s; the answer object or a failure word.
// Every run that started is logged and, when the scope says so, recorded in
// google/runs.json; a plan exhaustion pauses every later job.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/readiness.h"
#include "agents/connection/oneshot/job.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::oneshot {

// Which sign-in a run is booked against; nothing is booked when unset.
struct RecordScope {
    bool record = false;
    std::uint64_t owner = 0;
    std::string origin{};
};

// The Gemini tool of the engine rows while its default account is not
// signed out; "not_signed_in" otherwise.
[[nodiscard]] std::expected<std::filesystem::path, std::string> helper_cli(
    const std::vector<engines::EngineReadiness>& rows);
[[nodiscard]] std::expected<std::filesystem::path, std::string> helper_cli(framework::App& app);

// What a run needs of the program, taken by `run` from the application.
struct Place {
    bool headless = false;
    std::filesystem::path data_dir{};
    std::expected<std::filesystem::path, std::string> tool = std::unexpected(std::string{"not_signed_in"});
    std::vector<std::pair<std::string, std::string>> env{};  // the child's whole environment
    rt::Clock* clock = nullptr;
};

[[nodiscard]] boost::asio::awaitable<Answer> run(Job job, framework::App& app, RecordScope scope);
[[nodiscard]] boost::asio::awaitable<Answer> run_at(Job job, Place place, RecordScope scope);

}  // namespace corvane::agents::oneshot
