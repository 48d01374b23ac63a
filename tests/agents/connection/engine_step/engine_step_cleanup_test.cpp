// What an engine step leaves on disk: the scratch folder, Claude's project
// folder and transcript, the MCP logs, and the sweep of an earlier run's
// leftovers.

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agents/connection/engine_step/cleanup.h"
#include "support/core.h"

namespace corvane::agents::engine_step {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Checks the on-disk housekeeping around an engine step against real temporary folders. The tests
// build a tree with touch and set_mtime, run one cleanup function over it, and then look at what
// is left. Folder names under Claude's directory come from claude_cache_name, so the sweep, log
// and transcript tests all depend on the mapping that the first test pins down. Ages are measured
// from a moment passed in by the test, which keeps the 600 second limit exact.
const std::string step_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string step_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Adding a file also updates its folder's modification time, so a test has to call this before
// set_mtime on that folder.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream{file} << "x";
}

// Fractions of a second are cut off, so a path can look up to one second older than asked: 599 s
// stays below 600 s even then.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    const auto secs = std::chrono::duration_cast<seconds>(when.time_since_epoch()).count();
    const struct utimbuf times{static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(EngineStepCleanup, ProjectNames) {
    EXPECT_EQ(claude_cache_name("/tmp/a.b_c"), "-tmp-a-b-c");
    // The two bytes of one UTF-8 character give a single dash, so the replacement counts
    // characters and not bytes.
    EXPECT_EQ(claude_cache_name("/x\xC3\xA9y"), "-x-y");
    EXPECT_EQ(claude_cache_name(std::string(200, 'a')), std::string(200, 'a'));
    // One character past 200 gives no name at all rather than a shortened one, so callers must
    // handle an empty result.
    EXPECT_EQ(claude_cache_name(std::string(201, 'a')), std::nullopt);
}

TEST(EngineStepCleanup, ScratchIsPrivateAndGoesWithItsTools) {
    struct Host : StepHost {
        std::expected<Json, std::string> open(const std::string& key, const std::vector<Tool>&, MsgSender) override {
            opened.push_back(key);
            return Json{{"name", "redezidid"}};
        }
        void close(const std::string& key) override { closed.push_back(key); }
        std::vector<std::string> opened, closed;
    };
    support::TempDir root;
    auto host = std::make_shared<Host>();
    fs::path made;
    {
        // The inner block decides when the scratch object is destroyed; the folder and the served
        // tools are expected to go at its closing brace.
        auto scratch = Scratch::make(root / "engine/steps", step_a);
        ASSERT_TRUE(scratch);
        made = scratch->path();
        EXPECT_EQ(made, fs::canonical(root / "engine/steps" / step_a));
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_FALSE(Scratch::make(root / "engine/steps", step_a)) << "a second run of one step id";
        auto [sender, receiver] = msg_channel();
        EXPECT_TRUE(scratch->serve(host, {}, sender));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(host->opened, std::vector<std::string>{step_a});
    EXPECT_EQ(host->closed, std::vector<std::string>{step_a});
}

TEST(EngineStepCleanup, SweepRemovesOnlyOldStepsAndOrphanedProjects) {
    support::TempDir root;
    const auto steps = root / "engine/steps";
    const auto claude = root / "claude";
    const auto now = std::chrono::system_clock::now();
    const std::string short_id(31, 'c');
    for (const auto& name : {step_a, step_b, short_id, std::string{"notes"}}) touch(steps / name / "f");
    // The limit is inclusive: 600 s is swept and 599 s is kept. The other two are far older but
    // stay, because a 31-character name and "notes" do not have the form of a step id.
    set_mtime(steps / step_a, now - seconds{600});
    set_mtime(steps / step_b, now - seconds{599});
    set_mtime(steps / short_id, now - seconds{100'000});
    set_mtime(steps / "notes", now - seconds{100'000});

    // The project name is derived from the resolved path, so the steps folder is made canonical
    // first. A one-letter child is added to get the separator's dash, then cut off again so that
    // any step id can be appended.
    const auto prefix = *claude_cache_name((fs::canonical(steps) / "x").string());
    const auto project = [&](const std::string& step) {
        return claude / "projects" / (prefix.substr(0, prefix.size() - 1) + step);
    };
    touch(project(step_a) / "s.jsonl");
    // Creating and then deleting the file leaves an empty memory folder, which must not keep the
    // project folder alive.
    touch(project(step_a) / "memory/.keep");
    fs::remove(project(step_a) / "memory/.keep");
    touch(project(step_b) / "s.jsonl");
    // This step has a project folder but no scratch folder, so it counts as orphaned from the
    // start. Its transcript goes, while the unrelated notes.txt stays and keeps the folder in
    // place.
    const std::string step_c(32, 'c');
    touch(project(step_c) / "s.jsonl");
    touch(project(step_c) / "notes.txt");

    sweep(steps, claude, now);

    EXPECT_FALSE(fs::exists(steps / step_a)) << "600 s old";
    EXPECT_TRUE(fs::exists(steps / step_b)) << "599 s old";
    EXPECT_TRUE(fs::exists(steps / short_id));
    EXPECT_TRUE(fs::exists(steps / "notes"));
    EXPECT_FALSE(fs::exists(project(step_a))) << "its scratch folder is gone";
    EXPECT_TRUE(fs::exists(project(step_b) / "s.jsonl")) << "its step still runs";
    EXPECT_FALSE(fs::exists(project(step_c) / "s.jsonl"));
    EXPECT_TRUE(fs::exists(project(step_c) / "notes.txt"));
}

TEST(EngineStepCleanup, ServerLogsAndEmptyFolders) {
    support::TempDir root;
    const auto logs = root / ".cache/claude-cli-nodejs";
    const fs::path worked = "/tmp/step-work";
    const auto name = *claude_cache_name(worked.string());
    touch(logs / name / "mcp-logs-redezidid/1.txt");
    touch(logs / name / "mcp-logs-other/1.txt");
    // The second path is longer than 200 characters and so has no cache name; it must be passed
    // over without disturbing the first.
    remove_server_logs(logs, {worked, fs::path{"/" + std::string(250, 'a')}});
    EXPECT_FALSE(fs::exists(logs / name / "mcp-logs-redezidid"));
    EXPECT_TRUE(fs::exists(logs / name / "mcp-logs-other"));

    const auto transcript = *transcript_path(root / "claude", worked, "sid");
    EXPECT_EQ(transcript, root / "claude/projects" / name / "sid.jsonl");
    // Both folders are empty and the transcript itself was not written, so the whole project
    // folder can go.
    fs::create_directories(transcript.parent_path() / "memory");
    fs::create_directories(transcript.parent_path() / "sid");
    remove_empty_folders(transcript);
    EXPECT_FALSE(fs::exists(transcript.parent_path()));
}

}  // namespace
}  // namespace corvane::agents::engine_step
