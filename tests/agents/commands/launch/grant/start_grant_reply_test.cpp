/*
 * Feeds raw HTTP statuses and bodies to read_grant_reply and hand-made mint errors to
 * mint_failure, with no runtime, platform or broker behind them. The first test pins how a reply
 * turns into a grant, a refusal with its shown text and optional word, or an unreadable-reply
 * error. The second pins how such an error turns into a failure kind and which reason lands in the
 * recorder that the context points to.
 */
#include "agents/commands/launch/grant/start_grant.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/launch/grant/grant_replies.h"
#include "support/recording_refusals.h"

namespace corvane::agents::commands {
namespace {

using broker::MintError;
using model_selection::FailureKind;

TEST(GrantReply, EnvelopeOutcomes) {
    struct Case {
        int status;
        std::string body;
        std::string shown;  // "ok" for a grant
        // Expected refusal word. Empty also stands for an error that is not a Refused at all,
        // because the check below maps both to nullopt.
        std::optional<std::string> word;
    };
    // A status in the body replaces the HTTP one in the shown text: 502 with error_status 409
    // shows 409. That number is cut to 16 bits, so 66001 shows as 66001 - 65536 = 465. An empty
    // token, a missing server and a rejected address all give the same no-credential text.
    const std::vector<Case> cases{
        {200, good_reply, "ok", std::nullopt},
        {200, R"({"status":false})", "grant refused (HTTP 200)", std::nullopt},
        {403, R"({"status":false,"error":"not yours","refusal":"binding"})", "not yours (HTTP 403)", "binding"},
        {503, "<html>busy</html>", "grant refused (HTTP 503)", std::nullopt},
        {502, R"({"error":"gateway","error_status":409})", "gateway (HTTP 409)", std::nullopt},
        {200, R"({"data":{"token":"","server":{"url":"https://mcp"}}})", "grant reply carried no credential", std::nullopt},
        {200, R"({"data":{"token":"t"}})", "grant reply carried no credential", std::nullopt},
        // The relay sends the token to this address, so only safe ones pass.
        {200, R"({"data":{"token":"t","server":{"url":"http://mcp.example"}}})", "grant reply carried no credential",
         std::nullopt},
        {200, R"({"data":{"token":"t","server":{"url":"https://u:p@mcp"}}})", "grant reply carried no credential",
         std::nullopt},
        {200, R"({"data":{"token":"t","server":{"url":"http://127.0.0.1:8/mcp"},"extra":1}})", "ok", std::nullopt},
        {502, R"({"error":"gateway","error_status":66001})", "gateway (HTTP 465)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reply = read_grant_reply(c.status, c.body);
        EXPECT_EQ(reply ? std::string{"ok"} : reply.error().shown(), c.shown) << c.body;
        // A successful reply holds no error, so error() may be read only on this branch.
        if (!reply) {
            const auto* refused = std::get_if<MintError::Refused>(&reply.error().failure);
            EXPECT_EQ(refused ? refused->refusal : std::nullopt, c.word) << c.body;
        }
    }
    // Valid JSON of the wrong shape: a numeric token, no data, the token key twice, a negative
    // epoch. Just the prefix is compared, since the rest varies with the body.
    for (std::string_view body : {R"({"data":{"token":7,"server":{"url":"https://mcp"}}})", R"({"status":true})",
                                  R"({"data":{"token":"t","token":"u","server":{"url":"https://mcp"}}})",
                                  R"({"data":{"token":"t","ownership_epoch":-1,"server":{"url":"https://mcp"}}})"}) {
        const auto unreadable = read_grant_reply(200, body);
        ASSERT_FALSE(unreadable) << body;
        EXPECT_TRUE(unreadable.error().shown().starts_with("grant reply unreadable: ")) << unreadable.error().shown();
    }
    EXPECT_EQ(read_grant_reply(200, good_reply)->actions, nlohmann::ordered_json::array({"read"}));
}

TEST(GrantReply, MintFailureKindsAndNotes) {
    struct Case {
        MintError error;
        FailureKind kind;
        std::optional<supervisor::Reason> noted;
    };
    // The text stays "x" throughout, so these rows can differ only by status and word.
    const auto refused = [](int status, std::optional<std::string> word = std::nullopt) {
        return MintError{MintError::Refused{.status = status, .text = "x", .refusal = std::move(word)}};
    };
    // 408, 429 and 500 to 599 are transient and leave no note; 600 already falls outside. A known
    // word wins over the status: 409 alone means elsewhere, but 409 with "binding" means binding.
    // An unknown word such as "adapter" gives unknown. The two bare-text errors carry no status
    // and still differ in kind.
    const std::vector<Case> cases{
        {refused(408), FailureKind::transient, std::nullopt},
        {refused(429), FailureKind::transient, std::nullopt},
        {refused(500), FailureKind::transient, std::nullopt},
        {refused(599), FailureKind::transient, std::nullopt},
        {MintError{"could not reach Corvane: timed out"}, FailureKind::transient, std::nullopt},
        {refused(409), FailureKind::plain, supervisor::Reason::elsewhere},
        {refused(403, "sleeping"), FailureKind::plain, supervisor::Reason::stopped},
        {refused(403, "binding"), FailureKind::plain, supervisor::Reason::binding},
        {refused(409, "binding"), FailureKind::plain, supervisor::Reason::binding},
        {refused(403, "setup_incomplete"), FailureKind::plain, supervisor::Reason::setup_incomplete},
        {refused(403, "adapter"), FailureKind::plain, supervisor::Reason::unknown},
        {refused(600), FailureKind::plain, supervisor::Reason::unknown},
        {MintError{"the local broker socket is unavailable"}, FailureKind::plain, supervisor::Reason::unknown},
    };
    for (const auto& c : cases) {
        // A new recorder for each row, so the size check below counts that row's notes alone.
        support::RecordingRefusals notes;
        const RefusalContext context{.notes = &notes, .agent = 9, .engine = "codex", .account = std::nullopt};
        const auto failure = mint_failure(c.error, "text", context);
        EXPECT_EQ(failure.text(), "text");
        EXPECT_EQ(failure.kind(), c.kind) << c.error.shown();
        if (c.noted) {
            ASSERT_EQ(notes.refusals.size(), 1U) << c.error.shown();
            // The context names no account, and the note then carries the profile "default" beside
            // the engine.
            EXPECT_EQ(notes.refusals[0], (support::RecordingRefusals::Refusal{
                                             9, *c.noted, std::pair<std::string, std::string>{"codex", "default"}}));
        } else {
            EXPECT_TRUE(notes.refusals.empty()) << c.error.shown();
        }
    }
}

}  // namespace
}  // namespace corvane::agents::commands
