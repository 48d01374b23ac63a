// What a brief order reads from outside: the order's `args` and the model's
// answer. The oracle: an accepted order keeps its members within their
// limits and only those its task allows; a result begins with the run's
// setting and carries exactly what its task answers, a brief's reply with a
// text body.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/google/names/names.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/mail/watch/brief/ask/ask.h"
#include "agents/mail/watch/brief/brief_answer.h"
#include "agents/orders/records/text.h"
#include "json/reader.h"
#include "oracle.h"
#include "text/trim.h"
#include "web/text.h"

namespace {

namespace agents = corvane::agents;
using corvane::fuzz::fail;
using Json = nlohmann::ordered_json;

void check_args(const Json& value, std::string_view input) {
    const auto ask = agents::brief::read_args(value);
    if (!ask) {
        if (ask.error() != "bad_args") fail("a refusal other than bad_args", input);
        return;
    }
    if (!agents::google::valid_local(ask->account)) fail("an account that is no local name", input);
    if (!agents::watch::gmail_id(ask->message)) fail("a message that is no Gmail id", input);
    const auto& task = ask->task;
    // These three tasks form one group because only they may carry a prior; "brief" and "ask" are
    // known tasks too, but a prior with either of them fails below.
    const bool reply = task == "no" || task == "call" || task == "shorter";
    if (!reply && task != "brief" && task != "ask") fail("an unknown task", input);
    // The trim serves the test alone: words with space around them pass, words of nothing but
    // space do not, and the limit counts the untrimmed text.
    if (corvane::text::trim(ask->words, corvane::text::separator_space).empty() ||
        agents::orders::char_count(ask->words) > 4'096)
        fail("words out of bounds", input);
    // A reply task may come without a prior, and an empty prior passes, since only the upper limit
    // is tested.
    if (ask->prior && (!reply || agents::orders::char_count(*ask->prior) > 4'000)) fail("a prior out of place", input);
    // Comparing the two truths catches both mistakes at once: an "ask" without a question, and a
    // question that comes with, say, "brief".
    if (ask->question.has_value() != (task == "ask")) fail("a question out of place", input);
    if (ask->question) {
        const auto count = agents::orders::char_count(*ask->question);
        // Unlike the words, a question must come out of the reader already trimmed, so " why"
        // fails where "why" passes.
        if (count == 0 || count > 500 || corvane::web::has_control_character(*ask->question) ||
            corvane::text::trim(*ask->question, corvane::text::separator_space) != *ask->question)
            fail("a question out of bounds", input);
    }
}

// One value is tried as the answer to three tasks in turn, with "no" as the one reply task. A
// value refused for a task is skipped, so only accepted results are judged.
void check_answer(const Json& value, std::string_view input) {
    const agents::oneshot::Setting setting{.model = "m", .effort = "low"};
    for (const std::string_view task : {"brief", "ask", "no"}) {
        const auto result = agents::brief::answer_of(task, value, setting);
        if (!result) continue;
        // This JSON type keeps members in insertion order, so begin() is the member written first.
        // With two members and "by" in front, finding the key below settles what the other one is.
        if (result->size() != 2 || result->begin().key() != "by" || result->front() != setting.by())
            fail("a result without its setting first", input);
        const std::string_view key = task == "brief" ? "brief" : task == "ask" ? "answer" : "body";
        if (!result->contains(key)) fail("a result without the task's member", input);
        if (task != "brief") {
            if (!result->at(key).is_string()) fail("an answer that is no text", input);
            continue;
        }
        const auto& brief = result->at("brief");
        // The presence of "reply" is tested before at() reads it, since at() throws on a missing
        // key.
        if (brief.size() != 5 || !brief.contains("reply") || brief.at("reply").size() != 1 ||
            !brief.at("reply").at("body").is_string())
            fail("a brief without its reply's body", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    auto value = corvane::json::parse(input);
    if (!value) return 0;
    check_args(*value, input);
    check_answer(*value, input);
    return 0;
}
