#pragma once

// The job and answer builders the one-shot tests share.

#include <chrono>
#include <string>

#include "agents/connection/oneshot/job.h"

namespace corvane::agents::oneshot::testing {

// An object with a required string "label" and an optional integer "n".
extern const Json schema;

Job job(std::chrono::nanoseconds limit = std::chrono::seconds{150});

std::string word_of(const Answer& answer);

}  // namespace corvane::agents::oneshot::testing
