// Brief orders in the program assembled through its setup: a kept read is
// briefed by the one-shot runner's Gemini tool without reading the mail
// again, a miss reads it, and every failure posts its word as the order's
// answer.

#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/gemini_use/gemini_use.h"
#include "agents/mail/watch/reading/brief/reads.h"
#include "agents/mail/watch/brief/brief.h"
#include "agents/mail/watch/brief/brief_answer.h"
#include "agents/mail/watch/state/state.h"
#include "fake_gemini.h"
#include "watch_program.h"

namespace corvane::agents::brief {
namespace {

using Json = nlohmann::ordered_json;
using Read = std::expected<Json, std::string>;

constexpr std::string_view result_target = "/api/corvane/machine/order/result";
// Already finished JSON text, spliced into the expected answers as an argument, so its braces need
// no doubling in the format strings.
constexpr std::string_view by = R"({"model":"gemini-3.8-flash","effort":"low"})";

// The parameter is taken by value and so lives in the coroutine's frame, which keeps it valid if
// the task is awaited after the caller has returned.
boost::asio::awaitable<Read> give(Read read) { co_return read; }

// One message with one linked document. The document's id d1 is the one the tool's answer below
// refers to.
const Json mail_read = Json::parse(R"({"message":{"id":"m1","from":{"name":"Ann","email":"a@x"},"subject":"Hi",
    "body":"Hello"},"docs":[{"kind":"document","id":"d1","title":"Plan","text":"Steps"}]})");

const Json brief_answer = Json::parse(
    R"({"summary":"S","points":["p"],"due":"","docs":[{"id":"d1","summary":["a"]}],"reply":{"body":"Thanks"}})");

class BriefRun : public watch::fixture::WatchProgram {
protected:
    // The words end in a space and a line break on purpose: the prompt is expected to go on with
    // exactly one empty line after them. Only an ask carries a question.
    Ask ask_of(std::string task, std::string message = "m1") {
        Ask ask{.account = local_, .message = std::move(message), .task = std::move(task), .words = "Write it. \n"};
        if (ask.task == "ask") ask.question = "when?";
        return ask;
    }
    // A mail read that notes each message it was asked for and gives `read`.
    MailRead reader(Read read) {
        // The result is captured by copy, so the reader can be called after this function has
        // returned, and more than once.
        return [this, read](framework::App&, auth::AuthContext, std::string account, std::string message) {
            reads_.push_back(account + " " + message);
            return give(read);
        };
    }
    // Begins the order and gives the answer it posted.
    Json brief(std::uint64_t id, Ask ask, Read read = std::unexpected(std::string{"call_failed"})) {
        // The count is taken before the order begins, so the wait ends with this order's answer
        // and not with one left from an earlier call. The default read is a failure, which would
        // show if a kept mail were read again.
        const auto before = sent(result_target).size();
        begin(app(), id, std::move(ask), context(), reader(std::move(read)));
        // An ASSERT cannot be used in a function that returns a value, so a missing answer ends
        // the test with an exception.
        if (!support::pump_until([&] { return sent(result_target).size() > before; }, fixture_limit))
            throw std::runtime_error("no answer was posted");
        return Json::parse(sent(result_target).back().body);
    }
    // Doubled braces stand for single ones in the output: id 7 with a given rest becomes
    // {"uid":"uid-1","id":7,rest}.
    std::string posted(std::uint64_t id, std::string_view rest) const {
        return fmt::format(R"({{"uid":"uid-1","id":{},{}}})", id, rest);
    }
    // Takes the log lines gathered so far and keeps the warnings of this feature. The failure loop
    // relies on each call returning only what was logged since the previous one.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& line : logs_.take())
            if (line.level == log::Level::warn && line.message.starts_with("google brief: ")) out.push_back(line.message);
        return out;
    }
    std::string tool_file(std::string_view ending) const {
        return support::read_file(home_.path() / fmt::format("gemini.{}", ending));
    }

    static constexpr std::chrono::seconds fixture_limit{60};
    std::vector<std::string> reads_;
};

TEST_F(BriefRun, AKeptReadIsBriefedWithoutReadingTheMailAgain) {
    // The account and message id must equal those that ask_of fills in by default, otherwise the
    // order would miss the kept read.
    keep(local_, "m1", mail_read, watch::clock_of(app()));
    watch::fixture::install_gemini(app(), home_.path(), brief_answer);
    const auto answer = brief(7, ask_of("brief"));
    EXPECT_EQ(answer.dump(),
              posted(7, fmt::format(R"("ok":true,"result":{{"by":{},"brief":{{"summary":"S","points":["p"],"due":"",)"
                                    R"("docs":[{{"id":"d1","summary":["a"]}}],"reply":{{"body":"Thanks"}}}}}})",
                                    by)));
    EXPECT_TRUE(reads_.empty());
    EXPECT_TRUE(scenario_.starts().empty());
    // The tool was given the words, the kept mail with its document ids, and
    // the task's schema.
    const auto input = Json::parse(tool_file("input"));
    // The start shows the trimmed words, the end shows the mail followed by its document. For a
    // brief the document heading carries the id, because the answer has to name documents by it.
    const auto text = input["message"]["content"][0]["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with("Write it.\n\n")) << text;
    EXPECT_TRUE(text.ends_with("From: Ann <a@x>\nSubject: Hi\n\nHello\n\n--- Linked document 1 (id d1, title: Plan) "
                               "---\nSteps"))
        << text;
    EXPECT_EQ(tool_file("schema"), schema_for("brief").dump());
    // The run is booked in a file, so the test loads it back from the data directory and finds one
    // entry with the task as its purpose.
    const auto runs = gemini_use::load_runs(gemini_use::runs_file(data_));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].purpose, "brief");
    EXPECT_EQ(runs[0].model, "gemini-3.8-flash");
    EXPECT_EQ(runs[0].effort, "low");
    EXPECT_EQ(runs[0].owner, watch::fixture::owner);
    EXPECT_TRUE(warnings().empty());
}

// Nothing is kept for m2, so the reader is called once with the account and that id, and its
// result goes into the prompt.
TEST_F(BriefRun, AMissReadsTheMailAndAnAskIsBookedAsAsk) {
    watch::fixture::install_gemini(app(), home_.path(), Json{{"answer", "Friday"}});
    const auto answer = brief(8, ask_of("ask", "m2"), mail_read);
    EXPECT_EQ(answer.dump(), posted(8, fmt::format(R"("ok":true,"result":{{"by":{},"answer":"Friday"}})", by)));
    EXPECT_EQ(reads_, std::vector<std::string>{local_ + " m2"});
    const auto text = Json::parse(tool_file("input"))["message"]["content"][0]["text"].get<std::string>();
    // For an ask the document heading has the title without an id, and the question comes last,
    // after the mail.
    EXPECT_TRUE(text.ends_with("(title: Plan) ---\nSteps\n\nThe question:\n\nwhen?")) << text;
    EXPECT_EQ(tool_file("schema"), schema_for("ask").dump());
    const auto runs = gemini_use::load_runs(gemini_use::runs_file(data_));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].purpose, "ask");
}

TEST_F(BriefRun, EveryFailurePostsItsWordAndLogsItOnce) {
    struct Case {
        std::string_view name;
        std::string task;
        Read read;
        std::optional<Json> response;  // the Gemini tool's answer; none: no tool
        std::string_view word;
    };
    // An installed tool stays for the cases after it, so those that need none come first. In the
    // first case the mail is readable and the order still fails for lack of a ready helper.
    const Case cases[] = {
        {"the engine is not signed in", "brief", mail_read, std::nullopt, "helper_not_ready"},
        {"the read needs signing in", "no", std::unexpected(std::string{"needs_sign_in"}), std::nullopt,
         "helper_not_ready"},
        {"the read belongs elsewhere", "call", std::unexpected(std::string{"not_owner"}), std::nullopt,
         "not_homed_here"},
        {"the read has no message", "shorter", Json{{"docs", Json::array()}}, std::nullopt, "unreadable"},
        {"the answer misses the schema", "no", mail_read, Json{{"text", "t"}}, "unreadable"},
        {"the reply has no body", "brief", mail_read,
         Json{{"summary", "S"}, {"points", Json::array()}, {"due", ""}, {"docs", Json::array()},
              {"reply", Json::object()}},
         "unreadable"},
    };
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.response) watch::fixture::install_gemini(app(), home_.path(), *c.response);
        // Ids run from 21 to 26 and the message ids follow them, from m21 to m26. No case can then
        // be served by a read kept for an earlier one.
        ++id;
        const auto answer = brief(id, ask_of(c.task, fmt::format("m{}", id)), c.read);
        EXPECT_EQ(answer.dump(), posted(id, fmt::format(R"("ok":false,"error":"{}")", c.word)));
        // Exactly one warning is expected per failure, with the task, the account and the same
        // word that was posted.
        EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                                  "google brief: a {} for account {} was not written ({})", c.task, local_, c.word)});
    }
    // Only the runs that reached the tool were booked.
    EXPECT_EQ(gemini_use::load_runs(gemini_use::runs_file(data_)).size(), 2u);
}

}  // namespace
}  // namespace corvane::agents::brief
