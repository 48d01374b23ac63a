#pragma once

// Session starts over the scripted adapter in a real repository, with the
// spawner recording every adapter group it starts, so a test can check that
// none is left behind.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agents/session/start/start.h"
#include "rt/runtime.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::support {
class AdapterScenario;
}

namespace corvane::agents::session::testing {

using Json = nlohmann::ordered_json;

// What the adapters of a start were started with.
struct Spawned {
    std::mutex mutex;
    std::vector<pid_t> groups;                                          // guarded by mutex
    std::vector<std::vector<std::pair<std::string, std::string>>> envs;  // guarded by mutex
    // Hands the child over only once it has exited, so that its output has
    // ended before the connection looks at it.
    std::atomic<bool> wait_exit{false};
};

// An initialize answer shaped like a published adapter's.
Json published_initialize();
Json commands_step();
Json model_option(const char* current);
// A new session that advertises its commands and the model option.
Json new_session_ok();
Json error_step(int code, const char* message);

extern const SessionAnchor agent_anchor;

class SessionStartTest : public ::testing::Test {
protected:
    SessionStartTest();
    ~SessionStartTest() override;

    void SetUp() override;
    void TearDown() override;

    StartSpec spec_for(const support::AdapterScenario& scenario);
    StartSpec with_program(std::string program, std::vector<std::string> args);
    StartResult& start(StartSpec spec);

    bool all_gone();
    std::size_t spawn_count();
    std::vector<std::string> kinds() const;

    support::LogCapture& logs = support::LogCapture::install();
    rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
    support::GitRepo repo_;
    std::shared_ptr<support::RecordingSink> sink_ = std::make_shared<support::RecordingSink>();
    std::shared_ptr<Spawned> spawned_ = std::make_shared<Spawned>();
    std::optional<StartResult> result_;
};

}  // namespace corvane::agents::session::testing
