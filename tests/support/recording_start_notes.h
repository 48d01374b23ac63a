/*
 * Stands in for two interfaces at once, so one object can serve a launch task both as its start
 * notes and as its store check. Each note override wraps its arguments in its own struct and
 * appends that to a single variant vector, so a test can compare kinds, contents and order in one
 * go. The two questions, refusal_noted and check_store, append nothing and answer from fields that
 * the test sets beforehand.
 */
#pragma once

// Records what a start's launch task tells the supervisor, in one ordered
// list, and answers the saved input store's check as a test sets it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/recovery/status/store_check.h"
#include "agents/supervisor/start_notes/start_notes.h"

namespace corvane::support {

struct RecordingStartNotes final : agents::supervisor::StartNotes, agents::recovery::StoreCheck {
    struct Attempt {
        std::uint64_t agent = 0;
        bool automatic = false;
        friend bool operator==(const Attempt&, const Attempt&) = default;
    };
    struct Succeeded {
        std::uint64_t agent = 0;
        friend bool operator==(const Succeeded&, const Succeeded&) = default;
    };
    struct HandoffRefusal {
        std::uint64_t agent = 0;
        agents::usage::AvailabilityBlock block;
        std::optional<agents::profiles::AgentBinding> binding;
        friend bool operator==(const HandoffRefusal&, const HandoffRefusal&) = default;
    };
    struct Refused {
        std::uint64_t agent = 0;
        bool automatic = false;
        std::vector<agents::supervisor::TriedAccount> tried;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    // Has the same shape as Succeeded but stays distinct: variant equality compares the held
    // alternative first, so Succeeded{7} and Transient{7} differ.
    struct Transient {
        std::uint64_t agent = 0;
        friend bool operator==(const Transient&, const Transient&) = default;
    };
    using Note = std::variant<Attempt, Succeeded, HandoffRefusal, Refused, Transient>;

    std::vector<Note> notes;
    bool noted = false;  // what refusal_noted answers
    // Value-initialised to success, so the check passes until a test assigns an unexpected text.
    std::expected<void, std::string> store{};

    void note_start_attempt(std::uint64_t agent, bool automatic) override { notes.emplace_back(Attempt{agent, automatic}); }
    void note_start_succeeded(std::uint64_t agent) override { notes.emplace_back(Succeeded{agent}); }
    void note_handoff_refusal(std::uint64_t agent, const agents::usage::AvailabilityBlock& block,
                              const std::optional<agents::profiles::AgentBinding>& binding) override {
        notes.emplace_back(HandoffRefusal{agent, block, binding});
    }
    // The answer ignores the agent and the list: a Refused recorded earlier does not turn it true.
    bool refusal_noted(std::uint64_t) override { return noted; }
    void note_start_refused(std::uint64_t agent, bool automatic,
                            std::vector<agents::supervisor::TriedAccount> tried) override {
        notes.emplace_back(Refused{agent, automatic, std::move(tried)});
    }
    void note_transient(std::uint64_t agent) override { notes.emplace_back(Transient{agent}); }

    std::expected<void, std::string> check_store() override { return store; }
};

}  // namespace corvane::support
