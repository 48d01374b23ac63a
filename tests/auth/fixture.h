/*
 * Gives a test an AuthState whose effects end up where the test can read them: requests in the
 * fake platform, hooks, events and browser openings in the Recorder, log lines in the capture and
 * credentials in a temporary directory. The constructor points XDG_CONFIG_HOME at that directory
 * and then builds the state with make_state, which a test may call again for another origin. Tasks
 * run on a real runtime while schedules sleep on the manual clock, so teardown has to stop the
 * runtime before the clock and the state go.
 */
#pragma once

// A sign-in state wired to the fake platform, a manual clock, the private
// credentials file in a temporary configuration home, and recording hooks.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/state.h"
#include "auth/stored.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace corvane::auth::test {

// A JWT-shaped token whose payload is `payload` (the signature is not checked).
inline std::string token_with(const nlohmann::ordered_json& payload) {
    const std::string bytes = payload.dump();
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text{encoded};
    g_free(encoded);
    std::string url;
    // Turns standard base64 into the unpadded URL form. A payload of {"uid":10} has 10 bytes and
    // encodes to 16 characters, the last two of them '=', so 14 are kept.
    for (const char c : text) {
        if (c == '=') break;
        url.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return "eyJhbGciOiJIUzI1NiJ9." + url + ".sig";
}

// Calls in the order they happened: hooks, events and nothing else.
class Recorder {
public:
    void add(std::string entry) {
        const std::lock_guard lock{mutex_};
        entries_.push_back(std::move(entry));
    }
    // Empties the record as it hands it over: a test calls this once to drop what its setup caused
    // and again to read what the tested step did. The mutex is there because runtime threads add
    // entries too.
    std::vector<std::string> take() {
        const std::lock_guard lock{mutex_};
        return std::exchange(entries_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

class AuthFixture : public ::testing::Test {
protected:
    AuthFixture() {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        make_state(platform.origin());
    }

    ~AuthFixture() override {
        // The workers stop first: a schedule just started would otherwise
        // read a clock already gone.
        runtime.shutdown();
        // Left to member order, the state and the clock would be destroyed before the runtime,
        // which is declared ahead of them.
        clock.reset();
        state.reset();
    }

    // Replaces the state together with its hooks; runtime, clock and recorder carry over. The old
    // state is destroyed only after the new one has been built.
    void make_state(std::string api_base) {
        auto client = sign_in_client(runtime);
        if (!client) throw std::runtime_error("no client");
        state = std::make_unique<AuthState>(
            std::move(api_base),
            AuthDeps{.runtime = &runtime,
                     .clock = clock.get(),
                     .client = std::move(*client),
                     .events = [this](std::string event, nlohmann::ordered_json payload) {
                         // The payload is dumped as JSON, so a string keeps its quotes:
                         // `auth:changed "a-new"`, but `auth:changed null`.
                         recorder.add(event + " " + payload.dump());
                     },
                     .store = [] { return CredsStore::file; },
                     .open_browser = [this](std::string_view url) -> std::expected<void, BrowserError> {
                         recorder.add("browser " + std::string{url});
                         // The entry is recorded before this check, so a refused opening shows up
                         // as well.
                         if (refuse_browser) return std::unexpected(BrowserError::headless);
                         return {};
                     }});
        // Gives entries such as "github in" and "github out". The name is copied because the hook
        // outlives this call.
        const auto flag = [this](std::string name) {
            return [this, name](bool signed_in) { recorder.add(name + (signed_in ? " in" : " out")); };
        };
        const auto plain = [this](std::string name) { return [this, name] { recorder.add(name); }; };
        state->set_hooks(SignInHooks{.github = flag("github"),
                                     .clone = flag("clone"),
                                     .close_browser_views = plain("browser_views"),
                                     .close_popouts = plain("popouts"),
                                     .assistant_signed_out = plain("assistant"),
                                     .notify_signed_out = plain("notify"),
                                     .machine = flag("machine"),
                                     .realtime = flag("realtime"),
                                     .agents = flag("agents"),
                                     .headless_sign_in = plain("headless_sign_in")});
    }

    // An empty api_base means the state's own origin; refresh ignores credentials stored for
    // another. A failed ASSERT leaves only this helper, so the test itself goes on.
    void store(std::string refresh_token, std::string api_base = {}) {
        if (api_base.empty()) api_base = state->api_base();
        ASSERT_TRUE(write_stored(state->creds(),
                                 StoredCreds{.refresh_token = std::move(refresh_token),
                                             .api_base = std::move(api_base),
                                             .email = "ada@example.com"}));
    }

    [[nodiscard]] std::optional<StoredCreds> on_disk() const { return read_stored(CredsStore::file); }

    [[nodiscard]] std::vector<support::RecordedRequest> refresh_requests() const {
        std::vector<support::RecordedRequest> found;
        for (auto& request : platform.requests())
            if (request.path() == "/api/refresh_token") found.push_back(std::move(request));
        return found;
    }

    // Waits until `message` has been logged; keeps what it saw.
    [[nodiscard]] bool wait_logged(const std::string& message) {
        return support::wait_until([&] {
            // Taking the messages drains the capture. They are kept in seen_logs so that later
            // calls can still find them and tests can count them.
            for (auto& line : logs.take_messages()) seen_logs.push_back(std::move(line));
            return std::find(seen_logs.begin(), seen_logs.end(), message) != seen_logs.end();
        });
    }

    // The opener answers as a headless run does.
    std::atomic<bool> refuse_browser{false};
    support::LogCapture& logs = support::LogCapture::install();
    std::vector<std::string> seen_logs;
    support::TempDir config_home{"corvane-auth"};
    support::FakePlatform platform;
    // The fence tests depend on these sizes: they fill all four blocking threads, and their
    // sixteen waiters outnumber both kinds together.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "auth-test"}};
    std::unique_ptr<rt::ManualClock> clock = std::make_unique<rt::ManualClock>();
    Recorder recorder;
    std::unique_ptr<AuthState> state;
};

}  // namespace corvane::auth::test
