/*
 * Builds the sample job and schema for the one-shot tests and flattens an answer to one string, so
 * that a case table can hold failure words and expected JSON in the same column.
 */
#include "oneshot_test_support.h"

#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::agents::oneshot::testing {

const Json schema = Json::parse(R"({"type":"object","required":["label"],"properties":{"label":{"type":"string"},"n":{"type":"integer"}}})");

Job job(std::chrono::nanoseconds limit) {
    return Job{.setting = {"gemini-3.8-flash", "low"},
               .prompt = "Sort this mail.  \n",
               .data = "From: a@b",
               .schema = schema,
               .limit = limit,
               .purpose = "sort"};
}

std::string word_of(const Answer& answer) {
    if (const auto* word = std::get_if<std::string>(&answer)) return *word;
    return std::get<acp::JsonBox>(answer)->dump();
}

}  // namespace corvane::agents::oneshot::testing
