/*
 * Keeps refusals and their detail texts in two separate vectors, each in call order, so a test can
 * check either alone but cannot see how the two kinds of call interleaved.
 */
#pragma once

// A recording supervisor for the start's refusal notes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/commands/start_neighbours.h"

namespace corvane::support {

class RecordingRefusalNotes final : public agents::supervisor::RefusalNotes {
public:
    struct Note {
        std::uint64_t agent = 0;
        agents::supervisor::Reason reason{};
        // Takes part in the equality: a note without an account differs from one holding a pair of
        // empty strings.
        std::optional<std::pair<std::string, std::string>> account;
        friend bool operator==(const Note&, const Note&) = default;
    };
    void note_refusal(std::uint64_t agent, agents::supervisor::Reason reason,
                      std::optional<std::pair<std::string, std::string>> account) override {
        notes.push_back({agent, reason, std::move(account)});
    }
    void note_refusal_detail(std::uint64_t agent, std::string text) override {
        details.emplace_back(agent, std::move(text));
    }
    std::vector<Note> notes;
    std::vector<std::pair<std::uint64_t, std::string>> details;
};

}  // namespace corvane::support
