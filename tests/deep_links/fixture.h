/*
 * Gives each sign-in test an AuthState and a CallbackInbox wired to a fake platform, a manual
 * clock and a temporary credentials file. Requests, events and log lines are recorded as they
 * happen, and the helpers count them afterwards. Work runs on the runtime's threads, so tests wait
 * for a log line before they check results.
 */
#pragma once

// A sign-in state on the fake platform with a manual clock and the private
// credentials file in a temporary configuration home, an inbox on the same
// clock, and the log lines seen so far.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/state.h"
#include "auth/stored.h"
#include "deep_links/deep_links.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

namespace corvane::deep_links::test {

inline constexpr std::string_view exchange_path = "/api/auth/exchange";

// nlohmann turns a braced list into an object when every entry is a pair that starts with a
// string, so each member here must stay a two-element pair.
inline std::string package_reply(std::string_view access, std::string_view refresh) {
    return nlohmann::ordered_json{
        {"status", true},
        {"data", {{"access_token", access}, {"refresh_token", refresh}, {"user", {{"email", "ada@example.com"}}}}}}
        .dump();
}

class SignInFixture : public ::testing::Test {
protected:
    SignInFixture() {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        // Built in the body rather than as a member initializer, so that the configuration home
        // already points to the temporary directory.
        state = std::make_unique<auth::AuthState>(platform.origin(), deps(runtime));
        inbox = std::make_unique<CallbackInbox>(*clock);
    }

    // The sign-in's neighbours: the fake platform, the manual clock, the
    // private file, and events recorded here.
    auth::AuthDeps deps(rt::Runtime& on) {
        auto client = auth::sign_in_client(on);
        // A GoogleTest fatal assertion needs a void function, so a missing client is reported by
        // throwing.
        if (!client) throw std::runtime_error("no client");
        return auth::AuthDeps{.runtime = &on,
                              .clock = clock.get(),
                              .client = std::move(*client),
                              .events = [this](std::string event, nlohmann::ordered_json payload) {
                                  // Events can arrive from runtime threads while the test reads
                                  // the list.
                                  const std::lock_guard lock{events_mutex};
                                  events.push_back(event + " " + payload.dump());
                              },
                              .store = [] { return auth::CredsStore::file; }};
    }

    // Tasks hold references to the inbox and the state, so the runtime stops before either is
    // destroyed. The clock goes last of the three because both were given it.
    ~SignInFixture() override {
        inbox->close();
        runtime.shutdown();
        inbox.reset();
        state.reset();
        clock.reset();
    }

    [[nodiscard]] std::vector<support::RecordedRequest> exchanges() const {
        std::vector<support::RecordedRequest> found;
        for (auto& request : platform.requests())
            if (request.path() == exchange_path) found.push_back(std::move(request));
        return found;
    }

    [[nodiscard]] std::size_t sign_in_events() {
        const std::lock_guard lock{events_mutex};
        // A string payload is dumped with its quotes, so the prefix matches auth:changed events
        // that carry a string and skips those with null or an object.
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const std::string& event) {
            return event.starts_with("auth:changed \"");
        }));
    }

    // Takes the lines logged since the last call into `seen`.
    std::size_t count_logged(std::string_view message) {
        // Taking the messages empties the capture, so they are kept in `seen` and counts cover the
        // whole test: a second occurrence is checked as 2, not 1.
        for (auto& line : logs.take_messages()) seen.push_back(std::move(line));
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), message));
    }
    [[nodiscard]] bool wait_logged(std::string_view message, std::size_t times = 1) {
        return support::wait_until([&] { return count_logged(message) >= times; });
    }

    support::LogCapture& logs = support::LogCapture::install();
    std::vector<std::string> seen;
    support::TempDir config_home{"corvane-links"};
    support::FakePlatform platform;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "links-test"}};
    // Held by pointer so that it can be destroyed ahead of the runtime, which is declared before
    // it.
    std::unique_ptr<rt::ManualClock> clock = std::make_unique<rt::ManualClock>();
    std::mutex events_mutex;
    std::vector<std::string> events;  // guarded by events_mutex
    std::unique_ptr<auth::AuthState> state;
    std::unique_ptr<CallbackInbox> inbox;
};

}  // namespace corvane::deep_links::test
