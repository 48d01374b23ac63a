// Repository copies with real parts: the runner itself, a real git clone
// and the ways a copy stops, on the fixture of clone_copy_fixture.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/state.h"
#include "headless/clone/flight/flight.h"
#include "headless/clone/runner.h"
#include "support/core.h"
#include "clone_copy_fixture.h"

namespace corvane::headless::clone {
namespace {

namespace fs = std::filesystem;

// ---- the runner

TEST_F(Copies, ARealCloneLandsAndIsFoundAgain) {
    // Without arguments this copies repo_r as order 5. The order shows up again in the partial
    // folder's name in the git command below.
    const auto made = copy_now();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (Copied{.folder = landing(repo_r), .reused = false}));
    EXPECT_EQ(support::read_file(landing(repo_r) / "README"), "r");
    // Git was told to clone into .r.partial-5, so a folder left here would mean the finished clone
    // did not move to its destination.
    EXPECT_TRUE(partials(repo_r).empty());
    const auto gh_calls = support::read_lines(home / "gh.log");
    // The whole log is compared, so order counts: gh answers, then the signed-in user, then access
    // to the repository. An extra or moved call fails the test.
    EXPECT_EQ(gh_calls, (std::vector<std::string>{"gh --version", "gh api --hostname github.com user --jq .login",
                                                  "gh api --hostname github.com repos/o/r --jq .full_name"}));
    const auto git_calls = support::read_lines(home / "git.log");
    ASSERT_EQ(git_calls.size(), 1u);
    // The empty helper has to come first: git gathers credential helpers from its whole
    // configuration, and an empty value clears the list, which leaves gh as the helper for
    // github.com. A helper starting with "!" is run by a shell, hence the quotes around gh's path.
    EXPECT_EQ(git_calls[0], fmt::format("git clone -c credential.https://github.com.helper= -c "
                                        "credential.https://github.com.helper=!'{}/gh' auth git-credential "
                                        "--filter=blob:none --no-recurse-submodules --progress -- "
                                        "https://github.com/o/r.git {}/.r.partial-5",
                                        bin.string(), landing(repo_r).parent_path().string()));

    // The copy is there: reused, without git.
    fs::remove(home / "git.log");
    // Order 6 finds what order 5 left. The log was deleted just before, so git_ran speaks about
    // this call alone.
    EXPECT_EQ(copy_now(repo_r, 6), (CopyOutcome{Copied{.folder = landing(repo_r), .reused = true}}));
    EXPECT_FALSE(git_ran());
}

TEST_F(Copies, TheAccessCheckIgnoresLetterCaseAndPartialsOfEarlierRunsGo) {
    support::write_file(home / "access-out", "O/R\n");
    // A leftover of order 3, with something inside, so removing it takes a recursive delete. The
    // new copy runs as order 5 and must clear both its own partial folder and this one.
    fs::create_directories(home / "corvane-repos" / "o" / ".r.partial-3" / "junk");
    const auto made = copy_now();
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(partials(repo_r).empty());
}

TEST_F(Copies, TheRunnersWords) {
    // gh's path goes between single quotes in the credential helper, so a quote in the path itself
    // would end the quoting early. The last case expects such a gh to count as missing.
    const fs::path quoted = root / "q'uote";
    fs::create_directories(quoted);
    support::write_script(quoted / "gh", gh_script);
    support::write_script(quoted / "git", git_script);
    // Each row breaks one thing in a working setup and names the word the copy must end with.
    // git_runs is false throughout: these stops all come before the clone starts.
    const struct {
        std::string_view name;
        std::function<void()> arrange;
        std::function<CopyOutcome()> copy;
        std::string_view want;
        bool git_runs;
    } cases[] = {
        {"no gh", [&] { fs::remove(bin / "gh"); }, [&] { return copy_now(); }, "github_cli_missing", false},
        {"signed out", [&] { support::write_file(home / "signed-out", ""); }, [&] { return copy_now(); },
         "github_not_connected", false},
        {"SAML with 403",
         [&] { support::write_file(home / "access-err", "gh: Resource protected by organization SAML enforcement. (HTTP 403)"); },
         [&] { return copy_now(); }, "repository_sso", false},
        {"404", [&] { support::write_file(home / "access-err", "gh: Not Found (HTTP 404)"); }, [&] { return copy_now(); },
         "repository_not_readable", false},
        {"another name", [&] { support::write_file(home / "access-out", "o/renamed\n"); }, [&] { return copy_now(); },
         "repository_not_readable", false},
        {"access refused signed out", [&] { support::write_file(home / "access-err", "HTTP error (HTTP 401)"); },
         [&] { return copy_now(); }, "github_not_connected", false},
        {"access fails otherwise", [&] { support::write_file(home / "access-err", "boom"); }, [&] { return copy_now(); },
         "github_check_failed", false},
        {"no git", [&] { fs::remove(bin / "git"); }, [&] { return copy_now(); }, "git_missing", false},
        {"a link at the destination",
         [&] {
             fs::create_directories(home / "corvane-repos" / "o");
             // The link leads to a folder that exists, so following it would look like an ordinary
             // directory. The link itself is what makes the destination taken.
             fs::create_directory_symlink(root.path(), home / "corvane-repos" / "o" / "r");
         },
         [&] { return copy_now(); }, "folder_taken", false},
        {"headless auth setup-git failing", [&] { support::write_file(home / "setup-fails", ""); },
         [&] { return copy_with(copier(repo_r, 5, copy_limit, true, path), repo_r, 5); }, "github_check_failed", false},
        {"a quote in gh's path", [] {},
         [&] { return copy_with(copier(repo_r, 5, copy_limit, false, {quoted.string()}), repo_r, 5); },
         "github_cli_missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto outcome = c.copy();
        EXPECT_EQ(outcome, (CopyOutcome{std::unexpected(c.want)}));
        // Has to be asked before the cleanup below, which deletes git.log.
        EXPECT_EQ(git_ran(), c.git_runs);
        // Put everything back for the next case.
        for (const auto* left : {"signed-out", "access-err", "access-out", "setup-fails", "git.log", "gh.log"})
            fs::remove(home / left);
        // remove_all deletes a symbolic link without following it, so the link case does not empty
        // root here.
        fs::remove_all(home / "corvane-repos");
        // The "no gh" and "no git" rows deleted these scripts; without them the later rows would
        // stop for the wrong reason.
        support::write_script(bin / "gh", gh_script);
        support::write_script(bin / "git", git_script);
    }
}

TEST_F(Copies, HeadlessSetsGitUpThroughGh) {
    // The fourth argument turns headless mode on. The setup call comes last, after the checks; the
    // first test, without the flag, shows a log that ends at the access check.
    const auto made = copy_with(copier(repo_r, 5, copy_limit, true, path), repo_r, 5);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(support::read_lines(home / "gh.log").back(), "gh auth setup-git --hostname github.com");
}

TEST_F(Copies, ASignOutWhileGitRunsStopsItsGroup) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    // Both conditions matter: the sign-out must hit a clone under way, and git_pids().at(0) below
    // needs a pid to be there.
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1 && !partials(repo_r).empty(); }));
    // Progress travels from git's output to the table on its own time, so the value is awaited
    // before it is compared.
    ASSERT_TRUE(support::wait_until(
        [] { return in_flight().with([](FlightMap& map) { return map.at("o/r").percent.has_value(); }); }));
    EXPECT_EQ(in_flight().with([](FlightMap& map) { return map.at("o/r").percent; }), std::optional<std::uint8_t>{10});
    auth::set_session(auth(), std::nullopt);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), (CopyOutcome{std::unexpected(std::string_view{"auth_changed"})}));
    EXPECT_TRUE(partials(repo_r).empty());
    EXPECT_FALSE(fs::exists(landing(repo_r)));
    EXPECT_TRUE(group_gone(git_pids().at(0)));
    // Nothing here calls remove(5): the sign-out itself takes the record out of the table.
    EXPECT_TRUE(in_flight().with([](FlightMap& map) { return map.empty(); }));
}

TEST_F(Copies, ATokenRefreshWhileGitRunsKeepsTheCopy) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1; }));
    const auto before = context().generation;
    auth::set_session(auth(), auth::Session{.token = "tok2", .user = {{"id", 7}}});
    // Read without waiting: the record must carry the new generation by the time set_session
    // returns, or the running copy would look like one of an older sign-in.
    EXPECT_EQ(in_flight().with([](FlightMap& map) { return map.at("o/r").auth_generation; }), before + 1);
    // This file lets the waiting script finish, so the copy ends by itself and not by a stop.
    support::write_file(home / "git-go", "");
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    remove(5);
    const auto made = outcome.get();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->folder, landing(repo_r));
    EXPECT_EQ(support::read_file(landing(repo_r) / "README"), "r");
}

TEST_F(Copies, AnotherUserSignedInStopsTheCopy) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1; }));
    // Differs from the refresh test in the user id, 8 instead of 7. That alone turns a kept copy
    // into a stopped one.
    auth::set_session(auth(), auth::Session{.token = "tok2", .user = {{"id", 8}}});
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), (CopyOutcome{std::unexpected(std::string_view{"auth_changed"})}));
    EXPECT_TRUE(group_gone(git_pids().at(0)));
}

TEST_F(Copies, TheTimeLimit) {
    support::write_script(bin / "git", waiting_git_script);
    const auto started = std::chrono::steady_clock::now();
    // The third argument shortens the limit to one second. The script waits for git-go, which this
    // test does not write, so the limit is what ends it.
    const auto outcome = copy_with(copier(repo_r, 5, std::chrono::seconds(1), false, path), repo_r, 5);
    EXPECT_EQ(outcome, (CopyOutcome{std::unexpected(std::string_view{"copy_timed_out"})}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(partials(repo_r).empty());
    EXPECT_TRUE(group_gone(git_pids().at(0)));
}

TEST_F(Copies, CancelKillsEveryGroup) {
    support::write_script(bin / "git", waiting_git_script);
    auto first = start_copy(repo_r, 5);
    auto second = start_copy(repo_s, 6);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 2; }));
    cancel();
    // Pointers, because a std::future cannot be copied into the list.
    for (auto* outcome : {&first, &second}) {
        ASSERT_EQ(outcome->wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(outcome->get(), (CopyOutcome{std::unexpected(std::string_view{"auth_changed"})}));
    }
    for (const auto pid : git_pids()) EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(partials(repo_r).empty());
    EXPECT_TRUE(partials(repo_s).empty());
}

TEST_F(Copies, SomethingAtTheDestinationWhenGitEndsTakesIt) {
    support::write_script(bin / "git", waiting_git_script);
    auto outcome = start_copy(repo_r, 5);
    ASSERT_TRUE(support::wait_until([&] { return git_pids().size() == 1; }));
    // Made while git runs, after the destination was found free, so the check has to happen again
    // at the end. An empty folder is the hard case: a plain POSIX rename of a directory replaces
    // an empty one without an error.
    fs::create_directories(landing(repo_r));
    support::write_file(home / "git-go", "");
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    remove(5);
    EXPECT_EQ(outcome.get(), (CopyOutcome{std::unexpected(std::string_view{"folder_taken"})}));
    // The clone itself succeeded, yet its partial folder must go when it cannot land.
    EXPECT_TRUE(partials(repo_r).empty());
}

}  // namespace
}  // namespace corvane::headless::clone
