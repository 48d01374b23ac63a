#include "heartbeat_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "activity/linux.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "machine/beat.h"
#include "machine/loop.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::machine {
namespace {

using Json = nlohmann::ordered_json;

[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

}  // namespace

Heartbeat::Heartbeat() : logs{support::LogCapture::install()} {}

Heartbeat::~Heartbeat() = default;

void Heartbeat::SetUp() {
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    logs.clear();
    idle.reply("GetIdletime", support::DbusReply::value("(uint64 1000,)"));
    saver.reply("GetActive", support::DbusReply::value("(false,)"));
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app->manage<auth::AuthState>(platform->origin(),
                                 auth::AuthDeps{.runtime = &runtime,
                                                .clock = &auth_clock,
                                                .client = std::move(*client),
                                                .events = [](std::string, Json) {},
                                                .store = [] { return auth::CredsStore::file; }});
    auto shared = shared_client(runtime);
    ASSERT_TRUE(shared);
    app->manage<MachineState>(MachineDeps{.machine_uid = "m-1",
                                          .name = "Computer",
                                          .app_version = "7.7.7-test",
                                          .client = std::move(*shared),
                                          .clock = &clock,
                                          .link = [this]() -> DownSince {
                                              if (link_up.load()) return std::nullopt;
                                              return std::chrono::system_clock::time_point{};
                                          },
                                          .owners = owners()});
    app->manage<activity::linux::Probe>();
    app->manage<headless::managed::ManagedGroups>();
}

void Heartbeat::TearDown() {
    platform.reset();
    app->state<rt::Runtime>().shutdown();
}

MachineState& Heartbeat::machine() { return app->state<MachineState>(); }
auth::AuthState& Heartbeat::auth() { return app->state<auth::AuthState>(); }
rt::Runtime& Heartbeat::runtime() { return app->state<rt::Runtime>(); }

void Heartbeat::connect_loop() {
    auth().set_hooks(auth::SignInHooks{.machine = [this](bool in) { on_auth_changed(*app, in); }});
}

void Heartbeat::sign_in(std::string token) {
    auth::set_session(auth(), auth::Session{.token = std::move(token), .user = Json{{"id", 7}}});
}

std::vector<support::RecordedRequest> Heartbeat::sent(std::string_view path) const {
    std::vector<support::RecordedRequest> out;
    for (auto& request : platform->requests())
        if (request.path() == path) out.push_back(std::move(request));
    return out;
}

std::vector<std::string> Heartbeat::paths() const {
    std::vector<std::string> out;
    for (const auto& request : platform->requests()) out.push_back(request.path());
    return out;
}

bool Heartbeat::beats(std::size_t count) const {
    return support::wait_until([&] { return sent(heartbeat_path).size() == count; });
}

bool Heartbeat::asleep_for(std::chrono::nanoseconds step) const {
    return support::wait_until([&] {
        const auto wake = clock.next_wake();
        return clock.sleepers() == 1 && wake && *wake - clock.monotonic_now() == step;
    });
}

bool Heartbeat::logged(std::string_view message) {
    return support::wait_until([&] {
        for (auto& line : logs.take_messages()) seen.push_back(std::move(line));
        return std::ranges::find(seen, message) != seen.end();
    });
}

std::string Heartbeat::status_now() {
    const auto status = machine_status(machine());
    return status ? to_json(*status).dump() : "null";
}

}  // namespace corvane::machine
