// Renaming, pinning, archiving and revealing sessions: the marks live in the
// session index and its file (a save made to fail by a folder where the
// file goes), and reveal runs a recording "xdg-open" found first on PATH.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/commands/session/frame.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/live/summaries.h"
#include "agents/runtime/state/records.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "session_changes_fixture.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using testing::boxed;
using testing::Json;
using ::testing::HasSubstr;

// Each helper runs one command to its end and unwraps the box around its answer, so a test sees a
// plain summary or error text. The tests compare places that could disagree: the returned summary,
// the loaded index and the saved file.
class ArrangeTest : public testing::SessionChangesTest {
protected:
    std::expected<session::SessionSummary, std::string> rename(const std::string& sid, std::optional<std::string> label) {
        return *run(boxed(agent_session_rename(*app_, sid, std::move(label))));
    }
    std::expected<session::SessionSummary, std::string> pin(const std::string& sid, bool on) {
        return *run(boxed(agent_session_pin(*app_, sid, on)));
    }
    std::expected<session::SessionSummary, std::string> archive(const std::string& sid, bool on) {
        return *run(boxed(agent_session_archive(*app_, sid, on)));
    }
    std::filesystem::path index_file() const { return data_.path() / "agents" / "index.json"; }
    // The row is copied out inside the with call, so the test keeps no reference into the shared
    // index. The sid must already have a row, since the lookup result is dereferenced at once.
    const journal::IndexEntry entry(const std::string& sid) {
        return sessions().index.with([&](const journal::Index& index) { return *index.get(sid); });
    }
};

TEST_F(ArrangeTest, ALabelIsTrimmedCutTo120CharactersAndRemovedWhenBlank) {
    index("s", testing::item_anchor, std::nullopt, "exited", "started as");
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> label;  // the summary's
    };
    const std::string long_label(130, 'x');
    // A limit counted in bytes would cut the last character in half here: 119 one-byte letters
    // plus one two-byte letter. The label has to come back whole.
    const std::string whole = std::string(119, 'y') + "\xC3\xA9";  // 120 characters, 121 bytes
    // The cases run in order on one session, so each starts from the label the one before left.
    // "again" is there to give the final case, no label at all, something to remove. A removed
    // label falls back to "started as", the label the row was indexed with.
    const Case cases[] = {
        {"  mine  ", "mine"},
        {long_label, std::string(120, 'x')},
        {whole, whole},
        {"   ", "started as"},
        {"again", "again"},
        {std::nullopt, "started as"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        auto answer = rename("s", c.given);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->label, c.label);
        // The summary is built anew from the stored state, which shows that the label was kept and
        // not just echoed in the answer.
        EXPECT_EQ(session_summary(sessions(), app_->state<context_refresh::RefreshState>(), "s")->label, c.label);
    }
    // The last case removed the label, so the saved row must lack the key altogether. Row 0 is the
    // right one because "s" is the only session indexed so far.
    const auto saved = Json::parse(support::read_file(index_file()));
    EXPECT_FALSE(saved.at("sessions").at(0).contains("custom_label"));
    EXPECT_EQ(rename("nobody", "x").error(), unknown_session);
}

TEST_F(ArrangeTest, AFailedSaveKeepsTheOldLabelButNotTheOldPin) {
    index("s", testing::item_anchor, std::nullopt, "exited", "started as");
    // This rename has to succeed while the file can still be written: it sets the label that the
    // failed rename below must leave in place.
    ASSERT_TRUE(rename("s", "before"));
    // A folder where the file goes makes every save fail, also as root.
    std::filesystem::remove(index_file());
    std::filesystem::create_directory(index_file());

    auto renamed = rename("s", "after");
    ASSERT_FALSE(renamed);
    EXPECT_THAT(renamed.error(), HasSubstr("agents/index.json"));
    EXPECT_EQ(session_summary(sessions(), app_->state<context_refresh::RefreshState>(), "s")->label, "before");

    // A pin differs from a rename here: the command succeeds and the mark stays in memory even
    // though the index cannot be saved.
    auto pinned = pin("s", true);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_TRUE(pinned->pinned);
    EXPECT_TRUE(session_summary(sessions(), app_->state<context_refresh::RefreshState>(), "s")->pinned);
    // The folder is still in the way, so the pin's success did not come from a save that replaced
    // it.
    EXPECT_TRUE(std::filesystem::is_directory(index_file()));
}

TEST_F(ArrangeTest, OnlyAFinishedSessionIsArchivedAndTakingOneOutKeepsIt) {
    support::AdapterScenario adapter{scenario_json()};
    start("live", adapter);
    // The session is both registered as live and given a row, because the archived and kept marks
    // are read from the row.
    index("live", testing::item_anchor, std::nullopt, "running");
    index("done", testing::item_anchor);

    EXPECT_EQ(archive("live", true).error(), std::string{close_first});
    EXPECT_FALSE(entry("live").archived);
    // Taking a session out of the archive is allowed while it is live, and it sets kept. Archiving
    // "done" below leaves kept unset.
    auto out = archive("live", false);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(entry("live").kept);

    auto archived = archive("done", true);
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_TRUE(archived->archived);
    EXPECT_FALSE(entry("done").kept);
    const auto saved = Json::parse(support::read_file(index_file()));
    for (const auto& row : saved.at("sessions")) {
        if (row.at("sid") == "done") {
            EXPECT_EQ(row.at("archived"), true);
        }
    }
}

TEST_F(ArrangeTest, RevealOpensAnExistingFolderOnceAndNothingForAGoneOne) {
    support::TempDir bin{"corvane-reveal-bin"};
    const auto record = bin.path() / "opened";
    {
        // The inner block closes the script before anything runs it, so its text is flushed and no
        // write handle is left open on a file about to be executed.
        std::ofstream script{bin.path() / "xdg-open"};
        // One short appended write per run: a reader sees whole lines.
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record.string() << "'\n";
    }
    // A file made by ofstream has no execute bit, and without one the PATH search would pass this
    // script over.
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the variable.
    const std::string path_before = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + path_before).c_str(), 1);

    index("s", testing::item_anchor);
    // This row is built by hand because the fixture's index always uses the existing cwd_. The
    // "deleted" folder below it is never created.
    journal::IndexEntry gone;
    gone.sid = "gone";
    gone.engine = "codex";
    gone.cwd = (cwd_.path() / "deleted").string();
    gone.anchor = session::to_json(testing::item_anchor);
    gone.state = session::State::exited;
    sessions().index.with([&](journal::Index& loaded) { loaded.upsert(std::move(gone)); });

    // The answers are held and checked after PATH is put back, since a failing ASSERT leaves the
    // test at once and would keep the changed PATH for later tests.
    auto refused = run(agent_session_reveal(*app_, "gone"));
    auto opened = run(agent_session_reveal(*app_, "s"));
    EXPECT_EQ(run(agent_session_reveal(*app_, "nobody")).error(), unknown_session);
    ::setenv("PATH", path_before.c_str(), 1);

    EXPECT_EQ(refused.error(), std::string{folder_gone});
    ASSERT_TRUE(opened) << opened.error();
    // The gone folder's run never started, so the one line is the other's.
    ASSERT_TRUE(support::wait_until([&] { return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0; }));
    // The shell creates the file before printf writes to it, which is why the wait above asks for
    // a size above zero and not just for the file to exist.
    EXPECT_EQ(support::read_file(record), cwd_.path().string() + "\n");
}

}  // namespace
}  // namespace corvane::agents::commands
