/*
 * Feeds literal inputs to the rules that decide whether an update is accepted and what the user is
 * told about it. Most tests walk a table, and SCOPED_TRACE adds the row's inputs to a failure
 * message. Refusals, closing notes and JSON are compared as exact text, so rewording one means
 * changing its row too.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "update/release_notes.h"
#include "update/status.h"
#include "update/update.h"

namespace corvane {
namespace {

TEST(UpdateRules, VersionRule) {
    struct Case {
        std::string_view offered, running;
        std::optional<std::string_view> refusal;
    };
    // Blanks around either version are tolerated, though parse_semver alone refuses them. Build
    // metadata counts: 0.63.1 is older than 0.63.1+b1, which plain semver precedence would call
    // equal. A prerelease ranks below its own release, so 0.63.1-rc.1 is refused while
    // 0.64.0-beta.1 passes against 0.63.1.
    const Case cases[] = {
        {"0.64.0", "0.63.1", std::nullopt},
        {" 0.64.0\n", "\t0.63.1 ", std::nullopt},
        {"0.64.0-beta.1", "0.63.1", std::nullopt},
        {"0.63.1", "0.63.1", "offered version equals the running version"},
        {"0.63.1-rc.1", "0.63.1", "offered version is older than the running version"},
        {"0.63.1+b1", "0.63.1+b1", "offered version equals the running version"},
        {"0.63.1", "0.63.1+b1", "offered version is older than the running version"},
        {"0.62.9", "0.63.1", "offered version is older than the running version"},
        {"0.64", "0.63.1", "offered version is not semver"},
        {"0.64.0", "latest", "running version is not semver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.offered, c.running));
        const auto accepted = update::accept(c.offered, c.running);
        if (c.refusal) {
            ASSERT_FALSE(accepted);
            EXPECT_EQ(accepted.error(), *c.refusal);
        } else {
            EXPECT_TRUE(accepted);
        }
    }
}

TEST(UpdateRules, ArtifactAddressRule) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    // The host must match as a whole, in any letter case, and 443 may be spelled out because it is
    // the https default. A name must follow /downloads/ in the path itself: in /downloads/?a the
    // query starts at once and leaves it empty.
    const Case cases[] = {
        {"https://my.corvane.app/downloads/My_Corvane.AppImage", true},
        {"https://my.corvane.app:443/downloads/a", true},
        {"https://MY.Corvane.APP/downloads/a", true},
        {"https://my.corvane.app/downloads/a?x=1#f", true},
        {"http://my.corvane.app/downloads/a", false},
        {"https://elsewhere.app/downloads/a", false},
        {"https://my.corvane.app.evil.test/downloads/a", false},
        {"https://my.corvane.app:8443/downloads/a", false},
        {"https://my.corvane.app/downloads/", false},
        {"https://my.corvane.app/downloads/?a", false},
        {"https://my.corvane.app/download/a", false},
        {"https://my.corvane.app/downloads/../secret/a", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(update::artifact_url_allowed(c.url, "my.corvane.app"), c.allowed);
    }
}

TEST(UpdateRules, ClosingNoteNamesWhatStopsAndCloses) {
    struct Case {
        std::uint64_t sessions;
        std::vector<std::string> windows;
        std::optional<std::string_view> note;
    };
    // Labels main and assistant add nothing, call gets its own clause, and item-, mockup- and
    // session- labels count as windows. So 2 sessions with item-1 and call give two sessions, one
    // window and the call. In the last row, caller and sessions match neither rule.
    const Case cases[] = {
        {0, {"main", "assistant"}, std::nullopt},
        {1, {"main"}, "1 agent session will be stopped"},
        {3, {}, "3 agent sessions will be stopped"},
        {0, {"main", "session-a"}, "1 window will close"},
        {0, {"item-1", "mockup-2", "session-3"}, "3 windows will close"},
        {0, {"session-a", "call"}, "1 window will close, and you will leave the call"},
        {0, {"main", "call"}, "You will leave the call"},
        {2, {"item-1", "call"}, "2 agent sessions will be stopped and 1 window will close, and you will leave the call"},
        {0, {"caller", "sessions"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} sessions, {} windows", c.sessions, c.windows.size()));
        update::UpdateState state{update::UpdateDeps{
            .live_sessions = [&] { return c.sessions; },
            .window_labels = [&] { return c.windows; },
        }};
        EXPECT_EQ(update::closing_note(state), c.note);
    }
}

TEST(UpdateStatus, SerialisesEveryKeyInOrder) {
    // Comparing dumped text instead of parsed JSON pins the key order and shows that empty fields
    // are written as null, not left out.
    EXPECT_EQ(update::to_json(update::UpdateStatus{}).dump(),
              R"({"state":"idle","version":null,"notes":null,"progress":null,"detail":null,"manual":false})");
    EXPECT_EQ(update::to_json(update::UpdateStatus{.state = update::UpdateStatus::State::downloading, .version = "0.64.0", .notes = "- fixes",
                                                   .progress = 42, .detail = "1 window will close", .manual = true})
                  .dump(),
              R"({"state":"downloading","version":"0.64.0","notes":"- fixes","progress":42,"detail":"1 window will close","manual":true})");
    // current() sets manual to true by itself; a default status has false.
    EXPECT_EQ(update::to_json(update::UpdateStatus::current("0.63.1", std::nullopt)).dump(),
              R"({"state":"current","version":"0.63.1","notes":null,"progress":null,"detail":null,"manual":true})");
}

TEST(ReleaseNotes, SelectsTheRunningAndOlderDatedReleases) {
    const std::string catalog = R"([
        {"version":"0.65.0","date":"2025-09-01","title":"newer","body":"-"},
        {"version":"0.64.0","date":null,"title":"running, undated","body":"-","extra":true},
        ["0.63.1","2025-05-01","older","-"],
        {"version":"0.63.0","title":"older, undated","body":"-"},
        {"version":"0.64.0-rc.1","date":"2025-07-01","title":"prerelease","body":"-"},
        {"version":"0.62","date":"2025-01-01","title":"not semver","body":"-"},
        {"version":"0.64.0","date":"2025-08-01","title":"running again","body":"-"}
    ]
    )";
    auto parsed = release_notes::parse_catalog(catalog);
    ASSERT_TRUE(parsed) << parsed.error();
    // Dropped are 0.65.0 as newer, 0.63.0 for lack of a date and 0.62 as not semver; the running
    // version stays even when undated. Catalog order is not kept: 0.64.0-rc.1 is listed after
    // 0.63.1 but comes out before it.
    const auto notes = release_notes::select(*parsed, *updater::parse_semver("0.64.0"));
    std::vector<std::string> titles;
    for (const auto& note : notes) titles.push_back(note.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"running, undated", "running again", "prerelease", "older"}));
    EXPECT_EQ(release_notes::to_json(notes.front()).dump(),
              R"({"version":"0.64.0","date":null,"title":"running, undated","body":"-"})");

    // Refused in turn: a top-level object, an entry without a body, an array of three elements
    // instead of four, and text after the closing bracket.
    for (std::string_view bad : {R"({"version":"1.0.0"})", R"([{"version":"1.0.0","title":"t"}])", R"([["1.0.0",null,"t"]])", "[] x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(release_notes::parse_catalog(bad));
    }
    EXPECT_TRUE(release_notes::parse_catalog(release_notes::embedded_catalog()));
}

}  // namespace
}  // namespace corvane
