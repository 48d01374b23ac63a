#pragma once

// The update status the pages show, and its JSON form (the payload of
// "update:changed" and the reply of update_status and update_apply).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "text/words.h"

namespace corvane::update {

struct UpdateStatus {
    enum class State : std::uint8_t { idle, checking, available, current, downloading, installing, ready, error };
    State state = State::idle;
    std::optional<std::string> version{};
    std::optional<std::string> notes{};
    std::optional<std::uint8_t> progress{};
    std::optional<std::string> detail{};
    bool manual = false;

    // The answer to the person's own check when nothing newer is offered.
    [[nodiscard]] static UpdateStatus current(std::string running_version, std::optional<std::string> detail);

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

inline constexpr auto state_words = text::words<UpdateStatus::State>({
    {UpdateStatus::State::idle, "idle"},
    {UpdateStatus::State::checking, "checking"},
    {UpdateStatus::State::available, "available"},
    {UpdateStatus::State::current, "current"},
    {UpdateStatus::State::downloading, "downloading"},
    {UpdateStatus::State::installing, "installing"},
    {UpdateStatus::State::ready, "ready"},
    {UpdateStatus::State::error, "error"},
});

// Every key always present, absent values as null, in the order
// state, version, notes, progress, detail, manual.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateStatus& status);

}  // namespace corvane::update
