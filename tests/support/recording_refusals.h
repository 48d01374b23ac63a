/*
 * Keeps the notes a start leaves for the supervisor as plain values that a test compares
 * afterwards. One object serves both interfaces, so it can be handed over wherever either is
 * wanted. Each kind of note has its own vector: order is kept within a kind, but not between a
 * refusal, its detail and an admission.
 */
#pragma once

// Records what a start tells the supervisor about its refusals, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/commands/launch/prepared/account_choice.h"
#include "agents/supervisor/start_notes/start_notes.h"

namespace corvane::support {

struct RecordingRefusals final : agents::supervisor::RefusalNotes, agents::supervisor::AdmissionNotes {
    struct Refusal {
        std::uint64_t agent = 0;
        agents::supervisor::Reason reason{};
        std::optional<std::pair<std::string, std::string>> account;
        // Memberwise equality lets a test compare a whole expected vector, accounts included.
        friend bool operator==(const Refusal&, const Refusal&) = default;
    };
    struct Admission {
        std::uint64_t agent = 0;
        agents::usage::AvailabilityBlock block;
        std::pair<std::string, std::string> account;
        friend bool operator==(const Admission&, const Admission&) = default;
    };
    std::vector<Refusal> refusals;
    std::vector<std::string> details;
    std::vector<Admission> admissions;

    void note_refusal(std::uint64_t agent, agents::supervisor::Reason reason,
                      std::optional<std::pair<std::string, std::string>> account) override {
        refusals.push_back({agent, reason, std::move(account)});
    }
    // The agent number is dropped here, so a detail can be matched to its agent by position at
    // best.
    void note_refusal_detail(std::uint64_t, std::string text) override { details.push_back(std::move(text)); }
    void note_admission_refusal(std::uint64_t agent, const agents::usage::AvailabilityBlock& block,
                                std::pair<std::string, std::string> account) override {
        admissions.push_back({agent, block, std::move(account)});
    }
};

}  // namespace corvane::support
