// The agent side's start-up from fixture data folders: the repairs, the log
// lines, the owed replies and the registered state.

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/broker/registry/registry.h"
#include "agents/browser_tools/state.h"
#include "agents/connection/engine_step/step_tools.h"
#include "agents/google/report.h"
#include "agents/google/states.h"
#include "agents/inbox/inbox_state.h"
#include "agents/init/init.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/runtime/state/sessions.h"
#include "agents/supervisor/actions.h"
#include "agents/runtime/state/state.h"
#include "agents/session/records/session.h"
#include "agents/inbox/report/report.h"
#include "framework/app.h"
#include "json/reader.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "agents/signin/local_secrets/tools.h"

namespace corvane::agents {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// One row was still running and one had ended, so the tests can tell which rows start-up repairs.
// With no session alive behind it, s-run must become failed, while s-done must keep its end time
// of 95. Their order matters too: s-done sits at position 1, which the position map is checked
// against.
constexpr std::string_view running_index = R"({"sessions":[
  {"sid":"s-run","engine":"codex","cwd":"/w","anchor":{"kind":"item","group":1,"id":2},"state":"running","started":100},
  {"sid":"s-done","engine":"codex","cwd":"/w","anchor":{"kind":"item","group":1,"id":3},"state":"exited","started":90,"ended":95}
]})";

// An input whose reply text is already known but was not yet delivered. Start-up has to turn it
// into one entry of agents/pending_replies.json, carrying over the sid, source, request 42, text
// and stop reason.
constexpr std::string_view owed_queue = R"({"version":1,"operations":[],"inputs":[
  {"id":"i1","sid":"s-run","source":{"ownership_epoch":1,"origin":"https://api.example","owner":7},"blocks":[],
   "origin":{"kind":"request","request":42},"state":"awaiting_reply",
   "reply":{"request":42,"text":"done","stop_reason":"end_turn"}}
]})";

// The program as a test starts it: its tasks stop before its states go, as
// at the program's quit, so none runs on a state being destroyed.
class Started {
public:
    explicit Started(std::unique_ptr<framework::App> app) : app_{std::move(app)} {}
    // Moving leaves the source with a null pointer, which is why the destructor tests app_ before
    // it uses it.
    Started(Started&&) = default;
    // Assigning over a held app would destroy it without the shutdown that the destructor runs
    // first, so it is ruled out.
    Started& operator=(Started&&) = delete;
    ~Started() {
        // A destructor's body runs before its members are destroyed, so the app and its states
        // still exist while the runtime stops.
        if (app_) app_->state<rt::Runtime>().shutdown();
    }
    // Both accessors are const yet give a mutable app, so a const Started can still be passed to
    // init or have states added.
    framework::App* operator->() const { return app_.get(); }
    framework::App& operator*() const { return *app_; }

private:
    std::unique_ptr<framework::App> app_;
};

// Gives each test its own data folder with one thing to repair per store. A test changes the
// fixture files first if it needs to, then calls start(), and then looks at the log lines, the
// files and the registered states. Calling start() again in the same test acts as a restart, since
// the files stay as the earlier start left them.
class InitTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_.clear();
        write(data_ / "agents/index.json", running_index);
        write(data_ / "agents/context_refresh.json", owed_queue);
        std::filesystem::create_directories(data_ / "kept-repo");
        // Key a points to the folder created just above and key b to one that does not exist, so
        // exactly one mapping has to go. The doubled braces are literal braces for fmt.
        write(data_ / "agents/repos.json",
              fmt::format(R"({{"version":1,"mappings":{{"a":[{{"path":"{}","name":"kept-repo","last_used":1}}],
                  "b":[{{"path":"{}","name":"gone-repo","last_used":1}}]}}}})",
                          (data_ / "kept-repo").string(), (data_ / "gone-repo").string()));
        // Neither account folder exists, and the two differ in the adopted flag. The adopted one
        // is reported and left missing; the other is created again. The test below checks both
        // outcomes.
        write(data_ / "agents/profiles.json",
              fmt::format(R"({{"version":1,"by_engine":{{"claude-agent":[
                  {{"id":"p1","label":"Work","config_dir":"{}","created":1,"last_used":1,"adopted":true}},
                  {{"id":"p2","label":"Home","config_dir":"{}","created":1,"last_used":1,"adopted":false}}]}}}})",
                          (data_ / "gone-account").string(), (data_ / "made-account").string()));
    }

    static void write(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        support::write_file(path, bytes);
    }

    // The runtime is added before init runs, and Started later asks the app for that same state to
    // shut it down. The default identifier makes this the release app; another one gives the
    // behaviour of a non-release build.
    Started start(std::string identifier = std::string{release_identifier}) {
        auto app = framework::App::create({});
        EXPECT_TRUE(app.has_value());
        (*app)->manage<rt::Runtime>();
        init(**app, InitOptions{.identifier = std::move(identifier),
                                .data_dir = data_,
                                .data_dir_error = {},
                                .home = dir_.path(),
                                .temp_dir = dir_.path(),
                                .runtime_dir = std::nullopt,
                                .tasks = Tasks::none});
        return Started{std::move(*app)};
    }

    // Takes the lines out of the capture, so a second call sees just what was logged since. The
    // restart test relies on this to tell its two starts apart.
    std::vector<std::string> messages() { return logs_.take_messages(); }

    support::LogCapture& logs_ = support::LogCapture::install();
    support::TempDir dir_;
    // Built from dir_, so it has to be declared after it: members are initialised in the order of
    // declaration.
    std::filesystem::path data_ = dir_ / "data";
};

TEST_F(InitTest, RepairsTheStoresAndRegistersTheState) {
    auto app = start();
    const auto lines = messages();
    EXPECT_THAT(lines, Contains("agents: 1 repo mapping(s) dropped (folder gone)"));
    EXPECT_THAT(lines, Contains("agents: profile dir for claude-agent (Work): Work's folder is not on this computer — "
                                "reconnect it, or forget this account"));
    EXPECT_THAT(lines, Contains("agents: 1 session(s) marked failed (lost on restart)"));
    // This start queues the owed reply for the first time. The line about restored replies belongs
    // to a start that finds them already in the outbox file, as the restart test shows.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("unposted"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("not the release app"))));
    // A missing adopted folder is reported but not created, as an empty folder in its place would
    // hide that the account is gone.
    EXPECT_FALSE(std::filesystem::exists(data_ / "gone-account"));
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "made-account"));
    struct stat info{};
    ASSERT_EQ(::stat((data_ / "made-account").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: full
    // access for the owner and none for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The folder file keeps the mapping whose folder is still there.
    const auto repos = json::parse(support::read_file(data_ / "agents/repos.json"));
    ASSERT_TRUE(repos.has_value());
    EXPECT_EQ(repos->at("mappings").size(), 1u);
    EXPECT_TRUE(repos->at("mappings").contains("a"));

    // The running row is failed on disk and its summary waits for the inbox.
    const auto index = json::parse(support::read_file(data_ / "agents/index.json"));
    ASSERT_TRUE(index.has_value());
    const auto& row = index->at("sessions").at(0);
    EXPECT_EQ(row.at("state"), "failed");
    EXPECT_EQ(row.at("detail"), "lost on restart");
    // The fixture row had no end time, so a number here was set by the repair. Its value depends
    // on when the test runs, so the type alone is checked.
    EXPECT_TRUE(row.at("ended").is_number_unsigned());
    // The row that had already ended keeps its own time, which shows that the repair leaves
    // finished sessions alone.
    EXPECT_EQ(index->at("sessions").at(1).at("ended"), 95);

    auto& state = app->state<AgentsState>();
    EXPECT_TRUE(state.release_app());
    EXPECT_EQ(state.data_dir(), data_);
    // The repaired row is also kept in memory as a summary. One entry is expected, since s-done
    // was not lost.
    const auto lost = app->state<inbox::InboxState>().lost_summaries.copy();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].sid, "s-run");
    EXPECT_EQ(lost[0].state, session::State::failed);
    EXPECT_EQ(lost[0].detail, "lost on restart");
    // try_state gives a null pointer for a state that was not registered, so these checks cover
    // the registrations without using the states.
    EXPECT_NE(app->try_state<report::ReportState>(), nullptr);
    EXPECT_NE(app->try_state<broker::BrokerState>(), nullptr);
    EXPECT_NE(app->try_state<local_secrets::SecretsState>(), nullptr);
    EXPECT_NE(app->try_state<browser_tools::BrowserToolsState>(), nullptr);
    EXPECT_NE(app->try_state<engine_step::StepTools>(), nullptr);
    EXPECT_EQ(app->state<SessionsState>().index_pos.copy().at("s-done"), 1u);

    // Nothing beyond the stores, their backups and the made account folder.
    std::set<std::string> files;
    // The walk lists folders as well as files, and the comparison is exact. A leftover temporary
    // file, or a folder made for gone-repo or gone-account, would fail the test. The three
    // repaired stores have a .bak beside them; context_refresh.json and the new
    // pending_replies.json have none.
    for (const auto& item : std::filesystem::recursive_directory_iterator(data_))
        files.insert(std::filesystem::relative(item.path(), data_).string());
    EXPECT_EQ(files, (std::set<std::string>{"agents", "agents/context_refresh.json", "agents/index.json",
                                            "agents/index.json.bak", "agents/pending_replies.json",
                                            "agents/profiles.json", "agents/profiles.json.bak", "agents/repos.json", "agents/repos.json.bak", "kept-repo",
                                            "made-account"}));
}

// Key files left by earlier runs go back to the keychain only, and a damaged
// accounts record is set aside before anything can change it.
TEST_F(InitTest, GoogleKeyFilesAreSweptAndADamagedAccountsRecordSetAside) {
    const std::string local = "0123456789abcdef0123456789abcdef";
    // This is well-formed JSON, yet start-up does not accept it as an accounts record. It names
    // the same account, origin and owner as the report calls below, so anything carried over from
    // it would show up there.
    const std::string damaged = R"({"accounts":{")" + local + R"(":{"origin":"https://api.example","owner":7}}})";
    // One key file goes in each of the two folder trees, which is where the count of 2 in the log
    // line comes from.
    write(data_ / "google/accounts" / local / ".gemini-cli-workspace-master-key", "k");
    write(data_ / "google/direct" / local / ".gemini-cli-workspace-master-key", "k");
    write(data_ / "google/state.json", damaged);
    auto app = start();
    EXPECT_THAT(messages(), Contains("housekeeping: 2 Google account key file(s) back in the Keychain only"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "google/accounts" / local / ".gemini-cli-workspace-master-key"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "google/direct" / local / ".gemini-cli-workspace-master-key"));
    // The copy set aside must hold the same bytes, so nothing of the damaged record is lost.
    EXPECT_EQ(support::read_file(data_ / "google/state.json.unreadable"), damaged);

    // The setup report reads the record of the state's data folder.
    EXPECT_EQ(google::report(data_, "https://api.example", 7), nlohmann::ordered_json::array());
    // Writing a state after the start shows that the record is usable again: the report goes from
    // an empty list to this one account.
    google::set_state(data_, local, "https://api.example", 7, google::SignIn::ready, "a@example.com");
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(google::report(data_, "https://api.example", 7).dump(),
              R"([{"id":")" + local + R"(","state":"ready","email":"a@example.com"}])");
}

// What a start and the supervisor call above themselves is start-up's to
// set.
TEST_F(InitTest, StartsAndTheSupervisorGetTheirHooksFromStartUp) {
    auto app = start();
    const auto& services = commands::start_services(*app);
    // Each hook is tested for being set; none is called here.
    EXPECT_TRUE(services.give_up);
    EXPECT_TRUE(services.on_usage);
    EXPECT_TRUE(services.validate_refresh);
    // Null without a supervisor; the program ends on an incomplete set.
    EXPECT_NE(supervisor::actions(*app), nullptr);
}

// Each case puts its own folder record in place, starts the program and checks the related log
// lines and the file afterwards. Dropping a gone folder and rewriting an entry are counted
// separately, so a case can log one line, both or neither.
TEST_F(InitTest, TheFolderRecordIsRewrittenOnlyWhenStartUpChangedIt) {
    const auto here = (data_ / "kept-repo").string();
    // These two folders must exist for their entries to survive. The folder called gone in the
    // cases is not created.
    std::filesystem::create_directories(data_ / "second");
    std::filesystem::create_directories(data_ / "third");
    const auto second = (data_ / "second").string();
    const auto third = (data_ / "third").string();
    constexpr std::string_view dropped_line = "agents: 1 repo mapping(s) dropped (folder gone)";
    constexpr std::string_view rewritten_line =
        "agents: 1 saved folder entr(ies) rewritten in the current format (folder lists, plain Windows paths)";
    struct Case {
        std::string name;
        std::string file;
        std::vector<std::string_view> lines;
        std::optional<std::string> saved;  // none: the file keeps its bytes
    };
    // In the first case K holds a bare object, which becomes a list of one, and L loses its sole
    // folder and so its key: one dropped, one rewritten. In the second, a path and the same path
    // with a trailing slash count as one folder, and the first entry stays with last_used 5, not
    // 6. An empty list alone is no reason to save. In the last, one of three folders goes and the
    // other two keep their order.
    const std::vector<Case> cases{
        {"older shape and a gone key",
         fmt::format(R"({{"version":3,"mappings":{{"owned-agent:K":{{"path":"{}","name":"r","last_used":5}},)"
                     R"("owned-agent:L":[{{"path":"{}","name":"g","last_used":1}}]}},"recent":[]}})",
                     here, (data_ / "gone").string()),
         {dropped_line, rewritten_line},
         fmt::format("{{\n  \"version\": 3,\n  \"mappings\": {{\n    \"owned-agent:K\": [\n      {{\n"
                     "        \"path\": \"{}\",\n        \"name\": \"r\",\n        \"last_used\": 5\n      }}\n"
                     "    ]\n  }},\n  \"recent\": []\n}}",
                     here)},
        {"a repeat with a trailing separator",
         fmt::format(R"({{"version":1,"mappings":{{"k":[{{"path":"{0}","name":"r","last_used":5}},)"
                     R"({{"path":"{0}/","name":"r","last_used":6}}]}}}})",
                     here),
         {rewritten_line},
         fmt::format(R"({{"version":1,"mappings":{{"k":[{{"path":"{}","name":"r","last_used":5}}]}},"recent":[]}})",
                     here)},
        {"an empty list", fmt::format(R"({{"version":1,"mappings":{{"e":[],"k":[{{"path":"{}","name":"r","last_used":5}}]}}}})", here),
         {}, std::nullopt},
        {"a gone working folder",
         fmt::format(R"({{"version":1,"mappings":{{"k":[{{"path":"{}","name":"g","last_used":1}},)"
                     R"({{"path":"{}","name":"s","last_used":1}},{{"path":"{}","name":"t","last_used":1}}]}}}})",
                     (data_ / "gone").string(), second, third),
         {dropped_line},
         fmt::format(R"({{"version":1,"mappings":{{"k":[{{"path":"{}","name":"s","last_used":1}},)"
                     R"({{"path":"{}","name":"t","last_used":1}}]}},"recent":[]}})",
                     second, third)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, so the record is replaced for each case. The other stores stay
        // as the previous start left them, which is one reason to filter the log lines.
        write(data_ / "agents/repos.json", c.file);
        logs_.clear();
        auto app = start();
        std::vector<std::string> lines;
        // The filter also lets through lines about saving the record, so a failed save would
        // appear as an unexpected line.
        for (auto& line : messages())
            if (line.find("repo mapping") != std::string::npos || line.find("folder entr") != std::string::npos ||
                line.find("repos save") != std::string::npos)
                lines.push_back(std::move(line));
        // The order is checked too: the dropped line comes before the rewritten one.
        EXPECT_EQ(lines, std::vector<std::string>(c.lines.begin(), c.lines.end()));
        const auto bytes = support::read_file(data_ / "agents/repos.json");
        if (!c.saved) {
            EXPECT_EQ(bytes, c.file);
        } else if (c.name == "older shape and a gone key") {
            // The exact text fixes the saved layout: two-space indents, the key order and no
            // newline at the end. The other cases compare parsed values, where white space does
            // not count.
            EXPECT_EQ(bytes, *c.saved);
        } else {
            EXPECT_EQ(json::parse(bytes), json::parse(*c.saved));
        }
    }
}

TEST_F(InitTest, WithoutADataFolderAPrivateRuntimeFolderIsUsed) {
    // start() passes a data folder every time, so this test builds the app itself and gives a
    // separate runtime folder.
    support::TempDir runtime;
    auto created = framework::App::create({});
    ASSERT_TRUE(created.has_value());
    const Started app{std::move(*created)};
    app->manage<rt::Runtime>();
    init(*app, InitOptions{.identifier = std::string{release_identifier},
                            .data_dir = std::nullopt,
                            .data_dir_error = "no HOME",
                            .home = {},
                            .temp_dir = dir_.path(),
                            .runtime_dir = runtime.path(),
                            .tasks = Tasks::none});
    EXPECT_THAT(messages(), Contains("agents: no app data dir (no HOME); using a temp dir"));
    // With both a runtime and a temp folder on offer, the runtime one is used.
    EXPECT_EQ(app->state<AgentsState>().data_dir(), runtime / "com.harbrook.redezidid");
}

TEST_F(InitTest, TheOwedReplyIsQueuedOnceAcrossStarts) {
    // The unnamed result is destroyed at the end of this statement, so the first run has shut down
    // before its files are read.
    static_cast<void>(start());
    const auto first = support::read_file(data_ / "agents/pending_replies.json");
    const auto parsed = json::parse(first);
    ASSERT_TRUE(parsed.has_value()) << first << ::testing::PrintToString(messages());
    // The queue time comes from the clock, so it is read back and placed in the expected text. It
    // appears there twice: a new entry's next_at equals its queued_at.
    const auto queued = parsed->at("entries").at(0).at("queued_at").get<std::uint64_t>();
    EXPECT_EQ(first, fmt::format(R"({{
  "version": 1,
  "next_id": 2,
  "entries": [
    {{
      "id": 1,
      "item": {{
        "kind": "reply",
        "sid": "s-run",
        "source": {{
          "ownership_epoch": 1,
          "origin": "https://api.example",
          "owner": 7
        }},
        "request": 42,
        "text": "done",
        "stop_reason": "end_turn"
      }},
      "attempts": 0,
      "queued_at": {0},
      "next_at": {0}
    }}
  ]
}})",
                                 queued));
    // Drops the lines of the first start, which include the failed session that the second must
    // not report.
    messages();

    auto again = start("com.harbrook.redezidid.dev");
    const auto lines = messages();
    EXPECT_THAT(lines, Contains("agents: 1 unposted repl(ies) restored from the outbox"));
    EXPECT_THAT(lines, Contains("agents: not the release app: shared-host clean-up is off"));
    // The first start already saved s-run as failed, so no running row is left to repair. The lost
    // summaries are empty below for the same reason.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("marked failed"))));
    // Identical bytes mean that no second entry was added and that the id, the attempts and the
    // times stayed as they were.
    EXPECT_EQ(support::read_file(data_ / "agents/pending_replies.json"), first);
    EXPECT_EQ(again->state<inbox::InboxState>().outbox.copy().entries.size(), 1u);
    EXPECT_FALSE(again->state<AgentsState>().release_app());
    EXPECT_TRUE(again->state<inbox::InboxState>().lost_summaries.copy().empty());
}

TEST(FallbackDataDir, UsesOnlyAPrivateFolderOfThisUser) {
    support::TempDir runtime;
    support::TempDir temp;
    const auto named = runtime / "com.harbrook.redezidid";

    // Missing: made private and used.
    auto made = fallback_data_dir(runtime.path(), temp.path());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, named);
    struct stat info{};
    ASSERT_EQ(::stat(named.c_str(), &info), 0);
    // This wider mask also covers the setuid, setgid and sticky bits, so the mode has to be
    // exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Checks a replacement folder: directly in the temp folder, named with a suffix after the
    // dash, and private. The ASSERT lines return from this lambda and not from the test.
    const auto fresh_private = [&](const std::optional<std::filesystem::path>& chosen) {
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->parent_path(), temp.path());
        EXPECT_THAT(chosen->filename().string(), HasSubstr("com.harbrook.redezidid-"));
        struct stat fresh{};
        // lstat does not follow links, so a link to a private folder would not pass for a folder
        // made here.
        ASSERT_EQ(::lstat(chosen->c_str(), &fresh), 0);
        EXPECT_EQ(fresh.st_mode & 07777, 0700u);
    };

    // Open to the group: another folder is made instead.
    ASSERT_EQ(::chmod(named.c_str(), 0750), 0);
    fresh_private(fallback_data_dir(runtime.path(), temp.path()));

    // Owned by another user.
    ASSERT_EQ(::chmod(named.c_str(), 0700), 0);
    // The mode was just put back to 0700, so the owner is the sole reason left to refuse the
    // folder. Giving a folder to another user normally needs root; without it the test ends at
    // this line.
    ASSERT_EQ(::chown(named.c_str(), 12345, 12345), 0);
    fresh_private(fallback_data_dir(runtime.path(), temp.path()));

    // A link to a private folder of this user.
    std::filesystem::remove(named);
    const auto target = runtime / "elsewhere";
    std::filesystem::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    // The target itself would qualify, being private and owned by this user, so the link alone
    // must cause the refusal.
    std::filesystem::create_directory_symlink(target, named);
    fresh_private(fallback_data_dir(runtime.path(), temp.path()));

    // No runtime folder at all.
    fresh_private(fallback_data_dir(std::nullopt, temp.path()));
}

}  // namespace
}  // namespace corvane::agents
