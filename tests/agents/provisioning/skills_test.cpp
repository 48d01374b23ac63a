// Skills packs: the pack request with its one refresh, and writing the pack
// into a recorded repository without leaving it or following a link.

#include "agents/provisioning/skills/skills.h"
#include "agents/provisioning/skills/commands/skill_commands.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/disk/repos/repos_state.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/git_repo.h"
#include "support/tasks.h"

namespace corvane::agents::skills {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string pack_route = "/api/corvane/dev/skills";

// Runs the skills commands in a real App against a fake platform, with a temporary home and a git
// repository of its own. Tests start signed out and call sign_in when they need a session.
class SkillsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // The runtime is managed first, because the clients and states below are built on it or
        // keep a pointer to it.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform.origin(), auth::AuthDeps{.runtime = &runtime,
                                                                       .client = std::move(*client),
                                                                       .store = [] { return auth::CredsStore::file; }});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
        manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()}, StateDeps{.runtime = &runtime});
        // Packs go only into a recorded repository, so this one is entered before any command
        // runs.
        app->state<repos::ReposState>().repos.with([&](repos::Repos& repos) { static_cast<void>(repos.touch_at(repo.path(), 1)); });
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when app may still be null. The runtime is
        // stopped while the states that point to it still exist.
        if (app) app->state<rt::Runtime>().shutdown();
    }

    // Sets both halves of a sign-in: the session token, sent as the bearer, and the stored refresh
    // token, which lets a 401 be answered with a refresh.
    void sign_in() {
        auto& auth_state = app->state<auth::AuthState>();
        auth::set_session(auth_state, auth::Session{.token = "tok", .user = {{"id", 7}}});
        ASSERT_TRUE(auth::write_stored(auth_state.creds(), auth::StoredCreds{.refresh_token = "r1",
                                                                             .api_base = platform.origin(), .email = {}}));
    }
    // An empty cwd stands for the test repository, so a truly empty folder cannot be passed
    // through this helper.
    std::expected<Json, std::string> install(std::string engine, std::string cwd = {}) {
        if (cwd.empty()) cwd = repo.path().string();
        return support::run_task(app->state<rt::Runtime>(),
                                 commands::agent_skills_install(*app, std::move(cwd), std::move(engine)));
    }
    std::expected<Json, std::string> check_names(std::string engine, std::vector<std::string> names) {
        return support::run_task(app->state<rt::Runtime>(),
                                 commands::agent_skills_check(*app, repo.path().string(), std::move(engine),
                                                              std::move(names)));
    }
    // Compares the path without its query, since the real target also carries the client name.
    // Refresh calls are left out, so the count is that of pack requests alone.
    std::vector<support::RecordedRequest> pack_requests() const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform.requests())
            if (request.path() == pack_route) out.push_back(request);
        return out;
    }
    static std::string pack(const Json& skills) { return Json{{"status", true}, {"data", {{"skills", skills}}}}.dump(); }

    support::TempDir home{"corvane-skills"};
    support::FakePlatform platform;
    support::GitRepo repo;
    // Declared last and so destroyed first, before the platform, repository and folders it works
    // with.
    std::unique_ptr<framework::App> app;
};

TEST_F(SkillsTest, InstallsThePackAndReportsItsSkills) {
    sign_in();
    platform.reply("GET", pack_route, 200,
                   pack(Json::array({{{"name", "review"}, {"path", "./.claude/skills/review/SKILL.md"}, {"version", 2},
                                      {"content", "---\ncorvane-skill-version: 3\n"}},
                                     {{"name", "plan"}, {"path", ".claude/skills/other/SKILL.md"},
                                      {"content", "no version"}}})));
    auto report = install("claude-agent");
    ASSERT_TRUE(report) << report.error();
    // The version comes from the content, 3, and not from the pack's own field, 2. The plan skill
    // counts as missing although its text was written: it went to the folder other and has no
    // version line.
    EXPECT_EQ(report->dump(),
              R"({"root":".claude/skills","installed":[{"name":"review","version":3}],"missing":["plan"]})");
    EXPECT_EQ(support::read_file(repo.path() / ".claude/skills/other/SKILL.md"), "no version");
    ASSERT_EQ(pack_requests().size(), 1u);
    // The engine is sent under its display name, with the space encoded as a plus.
    EXPECT_EQ(pack_requests()[0].target, pack_route + "?client=Claude+Code");
    EXPECT_EQ(pack_requests()[0].header("Authorization"), "Bearer tok");

    // Codex has its own root, so the review skill just installed under .claude/skills does not
    // count for it.
    EXPECT_EQ(check_names("codex", {"review"})->dump(), R"({"root":".agents/skills","installed":[],"missing":["review"]})");
    EXPECT_EQ(check_names("claude-agent", {"Review"}).error(), R"("Review" is not a skill name)");
    // Engine names are case-sensitive: grok is known but has no project skills, while Grok is not
    // known at all. The first is refused even with no names to check.
    EXPECT_EQ(check_names("grok", {}).error(), "Grok does not read project skills");
    EXPECT_EQ(check_names("Grok", {}).error(), "unknown engine Grok");
}

TEST_F(SkillsTest, RefusalsBeforeAndFromThePlatform) {
    // No one is signed in yet, so this answer shows that the folder is checked before the session.
    EXPECT_EQ(install("codex", home.path().string()).error(),
              "your home folder cannot be a session folder — pick a repository inside it");
    EXPECT_EQ(install("codex").error(), "sign in to install the Corvane skills");
    EXPECT_TRUE(pack_requests().empty());
    sign_in();
    struct Case {
        std::vector<support::FakeReply> replies;
        std::string error;
    };
    // Two 401 replies show that the refresh happens once: the second refusal is final. A 200 with
    // a false status still fails, with the platform's own message and the HTTP status behind it.
    const Case cases[] = {
        {{{.status = 401}, {.status = 401}}, "the skills request was refused (HTTP 401 Unauthorized)"},
        {{{.status = 200, .body = R"({"status":false,"error":"no pack for you"})"}}, "no pack for you (HTTP 200 OK)"},
        {{{.status = 200, .body = "not json"}}, "the skills response had no pack"},
        {{{.status = 200, .body = pack(Json::array({{{"name", "x"}}}))}},
         "the skills response was unreadable: missing field `content`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        for (const auto& reply : c.replies) platform.reply("GET", pack_route, reply);
        platform.reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"tok2"}})");
        // Requests add up over the whole test, so each case counts its own: two for the 401 case,
        // one for each of the others.
        const auto before = pack_requests().size();
        EXPECT_EQ(install("codex").error(), c.error);
        EXPECT_EQ(pack_requests().size() - before, c.replies.size());
    }
    // The retry after 401 carried the refreshed token.
    EXPECT_EQ(pack_requests()[1].header("Authorization"), "Bearer tok2");
}

TEST_F(SkillsTest, TargetsStayInsideTheSkillsFolder) {
    const auto root = fs::canonical(repo.path());
    struct Case {
        std::string path;
        std::string error;
    };
    // The cases cover an absolute path, a parent step, a bad name, a wrong file name, a folder too
    // deep, one too shallow and another engine's root. Each gives the message of the rule it
    // breaks.
    const Case cases[] = {
        {"/etc/SKILL.md", R"(skill path "/etc/SKILL.md" is absolute)"},
        {".claude/skills/../x/SKILL.md", R"(skill path ".claude/skills/../x/SKILL.md" escapes the repository)"},
        {".claude/skills/Review/SKILL.md", R"(skill path ".claude/skills/Review/SKILL.md" has no valid skill name)"},
        {".claude/skills/review/README.md", R"(skill path ".claude/skills/review/README.md" is not a SKILL.md)"},
        {".claude/skills/a/review/SKILL.md",
         R"(skill path ".claude/skills/a/review/SKILL.md" is not <.claude/skills>/<name>/SKILL.md)"},
        {".claude/SKILL.md", R"(skill path ".claude/SKILL.md" is not <.claude/skills>/<name>/SKILL.md)"},
        {".agents/skills/review/SKILL.md", R"(skill path ".agents/skills/review/SKILL.md" is not under .claude/skills)"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_target(root, ".claude/skills", c.path).error(), c.error);
    // Nothing of this path exists yet, so a target need not be on disk to be accepted.
    EXPECT_EQ(safe_target(root, ".claude/skills", ".claude/skills/review/SKILL.md").value(),
              root / ".claude/skills/review/SKILL.md");

    support::TempDir outside{"corvane-outside"};
    // The entry's path was accepted a moment ago, so the refusal has to come from what is on disk:
    // the link is at .claude, above the skills folder itself.
    fs::create_directory_symlink(outside.path(), repo.path() / ".claude");
    const std::vector<PackEntry> entries{{.name = "review", .path = ".claude/skills/review/SKILL.md", .content = "x"}};
    EXPECT_EQ(install_pack(repo.path(), ".claude/skills", entries).error(),
              ".claude is a symlink; refusing to write through it");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(SkillsTest, APackAboveItsLimitWritesNothingAndAMissingPathStopsTheRest) {
    // For an even pack_limit the two contents come to pack_limit + 1. Neither is too large alone,
    // so the limit must hold for their sum, and before the first write.
    const std::vector<PackEntry> large{
        {.name = "a", .path = ".agents/skills/a/SKILL.md", .content = std::string(pack_limit / 2, 'a')},
        {.name = "b", .path = ".agents/skills/b/SKILL.md", .content = std::string(pack_limit / 2 + 1, 'b')}};
    EXPECT_EQ(install_pack(repo.path(), ".agents/skills", large).error(),
              "the skill pack is unexpectedly large; refusing to write it");
    EXPECT_FALSE(fs::exists(repo.path() / ".agents"));
    auto exact = large;
    // One byte less makes the pack exactly pack_limit, which is still allowed. The empty third
    // entry adds nothing to the sum.
    exact[1].content.pop_back();
    exact.push_back({.name = "c", .content = ""});
    EXPECT_EQ(install_pack(repo.path(), ".agents/skills", exact).error(),
              "this engine has no project skills path; use the preamble instead");
    // The entry without a path ends the install, but the files written before it stay; there is no
    // rollback.
    EXPECT_EQ(fs::file_size(repo.path() / ".agents/skills/b/SKILL.md"), pack_limit / 2);
}

// A link swapped in after the path checks must never be written through.
TEST_F(SkillsTest, ALinkPlantedDuringTheInstallIsNeverWrittenThrough) {
    support::TempDir outside{"corvane-outside"};
    const auto skill = repo.path() / ".claude/skills/review";
    const std::vector<PackEntry> entries{{.name = "review", .path = ".claude/skills/review/SKILL.md", .content = "x"}};
    std::atomic<bool> done{false};
    // Keeps switching the skill folder between a real one and a link to the outside. The calls
    // take an error_code because they collide with the installer, and an exception leaving a
    // thread would end the program.
    std::thread swapper{[&] {
        std::error_code error;
        while (!done) {
            fs::remove_all(skill, error);
            fs::create_directory_symlink(outside.path(), skill, error);
            fs::remove(skill, error);
            fs::create_directories(skill, error);
        }
    }};
    // An install may fail in the middle of a swap, so its result is ignored. What counts is that
    // no file reaches the outside folder in 300 rounds.
    for (int i = 0; i < 300; ++i) static_cast<void>(install_pack(repo.path(), ".claude/skills", entries));
    // The thread uses locals by reference and must be joined before the folders are checked or
    // changed again.
    done = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // SKILL.md itself as a link is replaced, not followed.
    fs::remove_all(skill);
    fs::create_directories(skill);
    support::write_file(outside / "target", "kept");
    ASSERT_TRUE(install_pack(repo.path(), ".claude/skills", entries));
    EXPECT_EQ(support::read_file(skill / "SKILL.md"), "x");
    fs::remove(skill / "SKILL.md");
    fs::create_symlink(outside / "target", skill / "SKILL.md");
    // Success is not required here; the test asks only that the link's target keeps its text.
    static_cast<void>(install_pack(repo.path(), ".claude/skills", entries));
    EXPECT_EQ(support::read_file(outside / "target"), "kept");
}

TEST(Skills, ReadsTheFirstVersionLine) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> version;
    };
    // The first line that starts with the key decides, even when its value is bad: an empty one
    // gives nothing, although a later line says 4. A plus sign, a missing space and a carriage
    // return are accepted, a leading space is not. The largest 64-bit value passes, and one more
    // overflows to no version.
    const Case cases[] = {
        {"a\ncorvane-skill-version: 3\r\ncorvane-skill-version: 4\n", 3},
        {"corvane-skill-version:+7", 7},
        {"corvane-skill-version:\ncorvane-skill-version: 4\n", std::nullopt},
        {"corvane-skill-version: -1\n", std::nullopt},
        {"corvane-skill-version: 18446744073709551616\n", std::nullopt},
        {" corvane-skill-version: 2\n", std::nullopt},
        {"corvane-skill-version: 18446744073709551615", 18446744073709551615ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
    // A name may start with a digit but not with a hyphen, and 65 characters are too many.
    EXPECT_TRUE(valid_name("0-a"));
    EXPECT_FALSE(valid_name("-a"));
    EXPECT_FALSE(valid_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace corvane::agents::skills
