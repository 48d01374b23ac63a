/*
 * Builds an application whose sessions, reports and sign-in run against a fake platform, with time
 * moved by hand. Set-up creates the runtime first, because the client and the states after it are
 * made from it or keep its address. Tests then put sessions into the shared map, run or spawn the
 * code under test, and watch the requests the platform received and the captured log lines.
 * Tear-down ends the platform before the runtime. The helpers poll or count and start no work
 * themselves.
 */
#include "wake_fixture.h"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/inbox/report/report.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/session/records/session.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents {

// Constructor and destructor are defined here because the header only declares `App`, and
// destroying the `unique_ptr` to it needs the full type.
WakeFixture::WakeFixture() = default;
WakeFixture::~WakeFixture() = default;

void WakeFixture::SetUp() {
    logs = &support::LogCapture::install();
    platform->set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true,"data":{}})"});
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app->manage<auth::AuthState>(platform->origin(),
                                 auth::AuthDeps{.runtime = &runtime,
                                                .clock = &auth_clock,
                                                .client = std::move(*client),
                                                .events = [](std::string, nlohmann::ordered_json) {},
                                                .store = [] { return auth::CredsStore::file; }});
    // The token turns up in the requests: the report test expects "Bearer t-1".
    auth::set_session(app->state<auth::AuthState>(),
                      auth::Session{.token = "t-1", .user = nlohmann::ordered_json{{"id", 7}}});
    // No engine programs on the captured PATH: a readiness refresh finds none.
    std::filesystem::create_directories(dir / "bin");
    shellenv::ShellEnv env{.path = {dir / "bin"}, .home = std::string{dir.path()}};
    manage_states(*app, Stores{.data_dir = dir / "data", .home = dir.path()},
                  StateDeps{.runtime = &runtime,
                            .capture =
                                [this, env] {
                                    // Counted so that a test can tell how often the shell was
                                    // captured; atomic, since the capture may run on a runtime
                                    // thread.
                                    ++captures;
                                    return env;
                                },
                            .clock = &clock});
    // States and tasks keep pointers to `clock`, which is destroyed before `app`. The runtime must
    // therefore be shut down in tear-down, while the clock still exists.
    app->manage<report::ReportState>(&clock);
    // Reports go out on the computer's client; not registered, so the
    // report loop posts them itself.
    auto shared = machine::shared_client(runtime);
    ASSERT_TRUE(shared);
    // `machine_clock` is read here, so a derived fixture that wants its own clock must set it
    // before calling this set-up.
    app->manage<machine::MachineState>(
        machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared), .clock = machine_clock});
    // Lines from the set-up itself are dropped, so a test counts only what it caused.
    logs->clear();
}

void WakeFixture::TearDown() {
    // Hanging replies end with the server, so no blocking call outlives the runtime.
    platform.reset();
    app->state<rt::Runtime>().shutdown();
}

AgentsState& WakeFixture::state() { return app->state<AgentsState>(); }
SessionsState& WakeFixture::sessions() { return app->state<SessionsState>(); }
rt::Runtime& WakeFixture::runtime() { return app->state<rt::Runtime>(); }

session::SessionSummary WakeFixture::summary(std::string sid, session::State state) {
    session::SessionSummary s;
    s.sid = std::move(sid);
    s.engine = "codex";
    s.profile = "default";
    s.cwd = "/w";
    s.anchor = session::SessionAnchor{session::SessionAnchor::Item{1, 2}};
    s.state = state;
    s.started = 100;
    return s;
}

// Keyed by sid: adding a second summary with the same sid replaces the first session in the map.
std::shared_ptr<session::Session> WakeFixture::add(const session::SessionSummary& s) {
    auto object = support::live_session(s);
    sessions().sessions.with([&](auto& map) { map[s.sid] = object; });
    return object;
}

// Counts requests received since the platform was created, answered or not, so a hanging post is
// included. The number only grows; compare with `logged`, which starts afresh at each call.
std::size_t WakeFixture::reports() const {
    std::size_t count = 0;
    for (const auto& request : platform->requests())
        if (request.path() == report_path) ++count;
    return count;
}

// Takes the captured lines away, matching or not. After one line "x", `logged("x")` gives 1 and
// then 0, and a call for another text loses that line as well.
std::size_t WakeFixture::logged(std::string_view text) {
    std::size_t count = 0;
    for (const auto& line : logs->take_messages())
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

// Tests call this before advancing the clock, so that the task is known to be asleep and the
// advance wakes it. The remaining time must match exactly: a 300 s sleep advanced by 299 s
// satisfies `asleep_for(1s)`. A second sleeper makes the wait fail.
bool WakeFixture::asleep_for(std::chrono::nanoseconds step) {
    return support::wait_until([&] {
        const auto wake = clock.next_wake();
        return clock.sleepers() == 1 && wake && *wake - clock.monotonic_now() == step;
    });
}

}  // namespace corvane::agents
