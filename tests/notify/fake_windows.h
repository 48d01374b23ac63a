/*
 * Implements AppWindows without a screen: setters feed the queries, and commands are appended to
 * lists instead of being carried out. The methods that touch state share one mutex, and the
 * readers return copies, so a test can poll while another thread appends. The lists keep the order
 * of the calls and are not cleared, so tests count from the start of the fixture.
 */
#pragma once

// Recording windows for the notification tests: the window facts are set by
// the test, requests and page events are recorded. Thread-safe, since clicks
// arrive on the D-Bus client's thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notify/windows.h"

namespace corvane::notify {

struct Emitted {
    std::string label;  // empty: every window
    std::string event;
    nlohmann::ordered_json payload;
};

struct BadgeRequest {
    std::string label;
    // Absent when no number is to be shown, which is how a count of 0 arrives here.
    std::optional<std::uint32_t> count;
    std::string entry;
    // Member-wise equality lets a test compare the whole recorded list with an expected one.
    friend bool operator==(const BadgeRequest&, const BadgeRequest&) = default;
};

class FakeWindows final : public AppWindows {
public:
    void set_views(std::vector<ViewFacts> views) {
        std::lock_guard lock{mutex_};
        views_ = std::move(views);
    }
    // The error applies to the calls that follow until it is replaced; an empty text makes them
    // succeed again.
    void fail_badge(std::string error) {
        std::lock_guard lock{mutex_};
        badge_error_ = std::move(error);
    }

    std::vector<ViewFacts> views() override {
        std::lock_guard lock{mutex_};
        return views_;
    }
    // Answers from the facts the test has set, so before set_views there is no main window either.
    bool has_window(std::string_view label) override {
        std::lock_guard lock{mutex_};
        return std::ranges::any_of(views_, [&](const ViewFacts& view) { return view.label == label; });
    }
    void bring_forward(std::string_view label) override {
        std::lock_guard lock{mutex_};
        forwarded_.emplace_back(label);
    }
    std::expected<void, std::string> emit(std::string_view event, nlohmann::ordered_json payload) override {
        std::lock_guard lock{mutex_};
        emitted_.push_back(Emitted{"", std::string{event}, std::move(payload)});
        return {};
    }
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             nlohmann::ordered_json payload) override {
        std::lock_guard lock{mutex_};
        emitted_.push_back(Emitted{std::string{label}, std::string{event}, std::move(payload)});
        return {};
    }
    std::expected<void, std::string> set_badge(std::string_view label, std::optional<std::uint32_t> count,
                                               std::string_view entry) override {
        std::lock_guard lock{mutex_};
        // Recorded before the error is looked at, so a request that fails still counts as made.
        badges_.push_back(BadgeRequest{std::string{label}, count, std::string{entry}});
        if (badge_error_.empty()) return {};
        return std::unexpected(badge_error_);
    }
    void note_event(std::string_view, WindowEventKind) override {}

    std::vector<Emitted> emitted() {
        std::lock_guard lock{mutex_};
        return emitted_;
    }
    std::vector<std::string> forwarded() {
        std::lock_guard lock{mutex_};
        return forwarded_;
    }
    std::vector<BadgeRequest> badges() {
        std::lock_guard lock{mutex_};
        return badges_;
    }

private:
    std::mutex mutex_;
    std::vector<ViewFacts> views_;  // guarded by mutex_
    std::string badge_error_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> forwarded_;
    std::vector<BadgeRequest> badges_;
};

}  // namespace corvane::notify
