// Provider account set-up against the fake server over TLS.

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/init/states.h"
#include "agents/accounts/provider_setup/provider_setup.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "json/reader.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::agents::provider_setup {
namespace {

namespace fs = std::filesystem;

// The smallest answer that passes the set-up's test: type "message" with a text block that is not
// blank.
constexpr std::string_view good_reply = R"({"type":"message","content":[{"type":"text","text":"OK"}]})";
// The tests search replies, errors and the registry file for this text, so it must not occur there
// for any other reason.
constexpr std::string_view key = "zk-secret-0123456789";

// Fails one step: the settings file's open, write or flush, or the rename
// that puts the registry file in place.
class FailingOps : public durable::FileOps {
public:
    // With none, every call goes through to the real operation. The value is public so that a test
    // can change it between two runs.
    enum class Step { none, open, write, fsync, registry_rename };
    Step step = Step::none;

    // Fails before the real open, so no settings file comes into being in that case.
    int open(const fs::path& path, int flags, mode_t mode) override {
        const bool settings = path.filename() == "settings.json";
        if (settings && step == Step::open) return fail();
        const int fd = FileOps::open(path, flags, mode);
        // Write and fsync receive a descriptor and no path, so the descriptor is kept here for
        // them to recognise the settings file.
        if (settings) settings_fd_ = fd;
        return fd;
    }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        if (fd == settings_fd_ && step == Step::write) return fail();
        return FileOps::write(fd, bytes, size);
    }
    int fsync(int fd) override {
        if (fd == settings_fd_ && step == Step::fsync) return fail();
        return FileOps::fsync(fd);
    }
    // Looks at the target name, because that is the one known in advance for the registry file.
    // Renames to other names go through.
    int rename(const fs::path& from, const fs::path& to) override {
        if (step == Step::registry_rename && to.filename() == "profiles.json") return fail();
        return FileOps::rename(from, to);
    }

private:
    static int fail() {
        errno = EIO;
        return -1;
    }
    // No open file has the descriptor -1, so nothing matches until the settings file has been
    // opened.
    int settings_fd_ = -1;
};

class ProviderSetup : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        // The runtime has to be managed first, since the states below are given a pointer to it.
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        // No engine programs on the path: the refresh after a setup checks
        // quickly and still gives a Claude row.
        shellenv::ShellEnv env{.path = {bin_.path()}, .home = std::string{temp_.path()}};
        manage_states(*app_, Stores{.data_dir = data_, .home = temp_.path()},
                      StateDeps{.runtime = &app_->state<rt::Runtime>(), .capture = [env] { return env; }});
        app_->manage<RefreshSeams>(RefreshSeams{.probe_usage = probe_due_usage});
    }
    // Stops the runtime while the server, the folders and the file operations still exist, so no
    // task can use them after they are gone.
    void TearDown() override { app_->state<rt::Runtime>().shutdown(); }

    // Runs one set-up to its end and returns its result, so the tests read as plain calls. The
    // endpoint points at the fake server and names its certificate authority, without which the
    // TLS connection would not be accepted. The file operations go in here too, which is how a
    // chosen step comes to fail.
    std::expected<std::string, std::string> run(Request request) {
        Endpoint endpoint{.base_url = server_.url("/api/anthropic"), .extra_ca_file = server_.ca_file()};
        return support::run_task(app_->state<rt::Runtime>(),
                                 agent_provider_setup(*app_, std::move(request), endpoint, ops_));
    }
    Request zai(std::string typed_key = std::string{key}) { return Request{"zai", "Z Work", std::move(typed_key)}; }
    // Returns a copy, so a test can look through it without holding the live registry.
    profiles::Profiles registry() { return app_->state<profiles::ProfilesState>().profiles.copy(); }
    // Counts the entries in the folder for Claude accounts. The folder does not exist until an
    // account is first set up, and that counts as zero.
    std::size_t account_folders() {
        std::error_code ignored;
        const auto folder = data_ / "agents/profiles/claude-agent";
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator{folder}, fs::directory_iterator{}));
    }

    support::TempDir temp_{"provider"};
    support::TempDir bin_{"provider-bin"};
    // Declared after temp_ because it is built from it. The folder is not created here, so the
    // code under test has to do that.
    fs::path data_ = temp_.path() / "data";
    support::FakePlatform server_{support::Tls::on};
    FailingOps ops_;
    std::unique_ptr<framework::App> app_;
};

TEST_F(ProviderSetup, CreatesTheAccountWithItsPrivateSettings) {
    server_.reply("POST", "/api/anthropic/v1/messages", 200, std::string{good_reply});
    // The spaces and the newline around the key are as a paste might leave them. The header and
    // the settings file below must both hold the trimmed key.
    auto reply = run(zai("  " + std::string{key} + "\n"));
    ASSERT_TRUE(reply) << reply.error();
    auto parsed = json::parse(*reply);
    ASSERT_TRUE(parsed);
    const auto id = parsed->at("profile").get<std::string>();
    ASSERT_TRUE(parsed->at("row").is_object());
    EXPECT_EQ(parsed->at("row").at("id"), "claude-agent");
    // The row has to mention the new account, so the refresh must run after the account is in the
    // registry.
    EXPECT_NE(parsed->at("row").dump().find(id), std::string::npos);
    // The row's content has been checked above and is too broad to pin, so it is blanked to let
    // the rest of the reply be compared exactly.
    parsed->at("row") = nullptr;
    EXPECT_EQ(parsed->dump(), R"({"profile":")" + id + R"(","row":null,"tested":true})");
    // The refresh fills in every engine, although the reply carries just one row.
    EXPECT_EQ(app_->state<engines::EnginesState>().engines.copy().size(), engines::engine_count);

    const auto requests = server_.requests();
    // One request is enough to test a key; a second would mean a retry or a repeated test.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string{key});
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].body,
              R"({"model":"glm-5.3","max_tokens":1024,"messages":[{"role":"user","content":"Reply with OK."}]})");

    const auto account = registry().get("claude-agent", id);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->label, "Z Work");
    EXPECT_FALSE(account->adopted);
    const auto settings = account->config_dir / "settings.json";
    // The whole file is compared, so an added, missing or reordered setting shows up. The base
    // address is the endpoint of this run, and the file ends without a newline.
    EXPECT_EQ(support::read_file(settings), "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" +
                                                server_.url("/api/anthropic") +
                                                "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + std::string{key} +
                                                "\",\n    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"glm-5.3\",\n"
                                                "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"glm-5.3\",\n"
                                                "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"glm-5.3-flash\",\n"
                                                "    \"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC\": \"1\",\n"
                                                "    \"API_TIMEOUT_MS\": \"3000000\"\n  }\n}");
    struct stat info{};
    ASSERT_EQ(::stat(settings.c_str(), &info), 0);
    // The mask removes the file type bits: a regular file with mode 0100600 gives 0600, readable
    // and writable by its owner alone. The folder needs 0700, because entering a folder takes the
    // execute bit.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(account->config_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto file = support::read_file(data_ / "agents/profiles.json");
    EXPECT_NE(file.find(id), std::string::npos);
    // The key belongs in the settings file and nowhere else: neither the registry file nor the
    // reply may contain it.
    EXPECT_EQ(file.find(key), std::string::npos);
    EXPECT_EQ(reply->find(key), std::string::npos);

    // An existing settings file is never overwritten.
    EXPECT_EQ(write_settings(account->config_dir, key).error(),
              "Could not create this account's private settings. Try again.");

    // Forgetting the account takes the key with it.
    auto forgotten = app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& live) {
        return live.commit_forget(data_ / "agents/profiles.json", "claude-agent", id);
    });
    ASSERT_TRUE(forgotten);
    EXPECT_FALSE(fs::exists(settings));
    // Only the settings file is deleted; the account's folder stays.
    EXPECT_TRUE(fs::is_directory(account->config_dir));
}

TEST_F(ProviderSetup, ProviderAnswersBecomeSentences) {
    struct Case {
        support::FakeReply reply;
        std::string_view sentence;
    };
    // Statuses 401 and 403 share one sentence, and a redirect counts as a failed test like a 500.
    // A 200 is not enough by itself: the body must parse as JSON, be of type "message" and hold
    // text that is more than white space.
    const Case cases[] = {
        {{401, {}}, "Z.AI did not accept this key. Check your key and Coding Plan access."},
        {{403, {}}, "Z.AI did not accept this key. Check your key and Coding Plan access."},
        {{429, {}}, "Z.AI reports a usage limit. Check your plan and try again later."},
        {{500, {}}, "Z.AI could not complete the test. Check your plan's model access and try again."},
        {{302, {}, {{"Location", "/elsewhere"}}},
         "Z.AI could not complete the test. Check your plan's model access and try again."},
        {{200, "not json"}, "Z.AI returned an unreadable test response"},
        {{200, R"({"type":"message","content":[{"type":"text","text":" \n"}]})"},
         "Z.AI did not return a model response. Try again."},
        {{200, R"({"type":"message","content":[{"type":"tool_use"}]})"},
         "Z.AI did not return a model response. Try again."},
        {{200, R"({"type":"error","content":[{"type":"text","text":"OK"}]})"},
         "Z.AI did not return a model response. Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        server_.reply("POST", "/api/anthropic/v1/messages", c.reply);
        EXPECT_EQ(run(zai()), std::unexpected(std::string{c.sentence}));
    }
    // Nine cases must make nine requests, which shows that no failure is retried and that the
    // redirect is not followed.
    EXPECT_EQ(server_.requests().size(), std::size(cases));
    // The key is tested before anything is stored, so a refused key leaves neither an account nor
    // a folder.
    EXPECT_TRUE(registry().by_engine.empty());
    EXPECT_EQ(account_folders(), 0u);
}

TEST_F(ProviderSetup, RefusesBeforeAnyTraffic) {
    struct Case {
        Request request;
        std::string_view sentence;
    };
    const std::string tab_key = "zk-secret\t0123";
    // The provider name must match exactly, with no change of case and no trimming. A key needs 8
    // to 4096 characters: 7 and 4097 are refused here, and both limits are accepted below. A space
    // or tab inside the key is refused, though blanks around it are trimmed. A name of spaces
    // counts as no name.
    const Case cases[] = {
        {{"ZAI", "L", std::string{key}}, "This provider does not use API-key setup."},
        {{" zai", "L", std::string{key}}, "This provider does not use API-key setup."},
        {{"zai", "L", "1234567"}, "Enter your Z.AI API key from the Z.AI API Keys page."},
        {{"zai", "L", "zk-sec ret-0123"}, "Enter your Z.AI API key from the Z.AI API Keys page."},
        {{"zai", "L", tab_key}, "Enter your Z.AI API key from the Z.AI API Keys page."},
        {{"zai", "L", std::string(4097, 'k')}, "Enter your Z.AI API key from the Z.AI API Keys page."},
        {{"zai", "   ", std::string{key}}, "Give this account a name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(run(c.request), std::unexpected(std::string{c.sentence}));
    }
    EXPECT_TRUE(key_value("12345678"));
    EXPECT_TRUE(key_value(std::string(4096, 'k')));

    // Fills the engine to its limit of 8 in memory, without saving. A failed ASSERT_TRUE in here
    // leaves the lambda and not the test.
    app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& live) {
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(live.add(data_, "claude-agent", "A"));
    });
    // The key and the name are good this time, so the refusal comes from the account limit alone,
    // and it must come before the key is sent.
    EXPECT_EQ(run(zai()), std::unexpected(std::string{"There are already 8 extra accounts for this engine on this "
                                                      "computer. Forget one before adding another."}));
    // Covers all the runs above: not one of them may have reached the provider.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProviderSetup, AFailedStepLeavesNoFolderAndNoAccount) {
    struct Case {
        FailingOps::Step step;
        std::string_view sentence;
    };
    // The steps stand in the order in which a set-up reaches them. The last one fails after the
    // settings file with the key is complete, so the clean-up must remove a finished folder as
    // well. Its sentence is just a beginning, since the system's reason follows.
    const Case cases[] = {
        {FailingOps::Step::open, "Could not create this account's private settings. Try again."},
        {FailingOps::Step::write, "Could not save this account's private settings. Try again."},
        {FailingOps::Step::fsync, "Could not save this account's private settings. Try again."},
        {FailingOps::Step::registry_rename, "write agents/profiles.json: "},
    };
    // Every run passes the provider's test, so a failure can only come from the chosen file step.
    server_.set_default_reply({200, std::string{good_reply}});
    // All cases share one fixture, so a folder or account left by one would also show in the
    // checks of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        ops_.step = c.step;
        auto reply = run(zai());
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with(c.sentence)) << reply.error();
        // The error reaches the user, so it must not repeat the key even when writing the key is
        // what failed.
        EXPECT_EQ(reply.error().find(key), std::string::npos);
        EXPECT_TRUE(registry().by_engine.empty());
        EXPECT_EQ(account_folders(), 0u);
    }
}

}  // namespace
}  // namespace corvane::agents::provider_setup
