// Engine tool installs and updates with scripted tools on the login-shell
// PATH (recording their arguments): the tool steps, reading installers, and
// leftovers of interrupted updates.

#include "agents/provisioning/upgrade/upgrade.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "upgrade_fixture.h"

namespace corvane::agents::upgrade {
namespace {

namespace fs = std::filesystem;
using engines::EngineId;
using testing::UpgradeTest;

// With neither a codex nor brew to be found, npm is the installer left, and its prefix is `.local`
// under the test's home rather than npm's own default.
TEST_F(UpgradeTest, CodexWithoutToolOrBrewInstallsWithNpmIntoTheHomePrefix) {
    // `$8` is the prefix: install, -g, the package, --no-audit, --no-fund, --loglevel=error and
    // --prefix are arguments 1 to 7. mkdir and chmod are called by full path because the PATH
    // holds just the test's folders.
    tool("npm", "/bin/mkdir -p \"$8/bin\"\nprintf '#!/bin/sh\\necho codex-cli 0.41.0\\n' > \"$8/bin/codex\"\n"
                "/bin/chmod +x \"$8/bin/codex\"\n");
    const auto done = step(EngineId::codex, std::nullopt);
    const auto prefix = (home / ".local").native();
    // The comparison is with the whole log, so a second npm call would fail it. The codex that the
    // script writes does not record its calls, although the step runs it to read the version.
    EXPECT_EQ(logged(), (std::vector<std::string>{"npm install -g @openai/codex@latest --no-audit --no-fund "
                                                  "--loglevel=error --prefix " + prefix}));
    // `before` stays unset because no CLI was passed in; `after` is the full line the new codex
    // prints, not just its number.
    EXPECT_EQ(done, (UpdateStep{.what = "cli",
                                .label = "Codex CLI",
                                .after = "codex-cli 0.41.0",
                                .outcome = Outcome::installed,
                                .note = "via npm, at " + prefix + "/bin/codex"}));
}

// The hint about the PATH comes from what the installer prints: the scripted bash ends with such a
// line, and the note then gains the command that adds the folder to the shell's start-up file.
TEST_F(UpgradeTest, AnInstallerThatSaysThePathLacksItNamesTheShellsOwnFile) {
    // curl has nothing to do here but must be on the PATH for the installer to be chosen. It is
    // not called, because the scripted bash ignores the command line it gets after `-c`.
    tool("curl", "");
    tool("bash", "/bin/mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\necho 1.2.3\\n' > \"$HOME/.local/bin/agy\"\n"
                 "/bin/chmod +x \"$HOME/.local/bin/agy\"\necho '~/.local/bin is not in your PATH'\n");
    const auto done = step(EngineId::gemini, std::nullopt);
    // Stops the test here if nothing was recorded, since the next line indexes the first entry.
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_TRUE(logged()[0].starts_with("bash -c curl -fsSL https://")) << logged()[0];
    EXPECT_EQ(done.outcome, Outcome::installed);
    EXPECT_EQ(done.note, "via Gemini (Antigravity)'s installer, at " + (home / ".local/bin/agy").native() +
                             " — not on your shell's PATH yet; to run it in Terminal: echo 'export "
                             "PATH=\"$HOME/.local/bin:$PATH\"' >> ~/.bashrc");
    // A shell is recognised by the last part of its path; fish has no entry of its own here and
    // gets the general `~/.profile`.
    EXPECT_EQ(shell_rc_file("/usr/bin/zsh"), "~/.zshrc");
    EXPECT_EQ(shell_rc_file("/bin/fish"), "~/.profile");
}

// No scripted tool is set up, so neither an installer nor a package manager can be found. Each
// case compares the whole step, which also pins the fields that must stay unset.
TEST_F(UpgradeTest, MissingInstallersAndBuiltInToolsRunNothing) {
    struct Case {
        EngineId engine;
        std::optional<engines::CliInfo> cli;
        UpdateStep step;
    };
    // The last case passes a CLI with an empty version: it counts as installed, as its path in the
    // note shows, but `before` stays unset instead of becoming an empty string.
    const Case cases[] = {
        {EngineId::claude, engines::CliInfo{"/opt/claude", "2.0.1"},
         {.what = "cli", .label = "Claude Agent CLI", .before = "2.0.1", .outcome = Outcome::skipped,
          .note = "My Corvane runs its own tested Claude Code; the claude on this computer is left alone"}},
        {EngineId::codex, std::nullopt,
         {.what = "cli", .label = "Codex CLI", .outcome = Outcome::skipped,
          .note = "no codex on the PATH and neither brew nor npm to install one — sessions run the adapter's "
                  "bundled Codex"}},
        {EngineId::codex, engines::CliInfo{"/opt/codex/bin/codex", ""},
         {.what = "cli", .label = "Codex CLI", .outcome = Outcome::skipped,
          .note = "codex at /opt/codex/bin/codex was not installed by Homebrew or npm — update it the way you "
                  "installed it"}},
    };
    for (const auto& c : cases) EXPECT_EQ(step(c.engine, c.cli), c.step);
    EXPECT_TRUE(logged().empty());
}

// Grok can be installed in two ways: its own installer needs curl and bash, and with neither on
// the PATH the step goes to npm. The script's exit code 1 then has to come out as a failed step,
// not as a skipped one.
TEST_F(UpgradeTest, GrokWithoutCurlTakesItsNpmInstaller) {
    tool("npm", "exit 1\n");
    const auto done = step(EngineId::grok, std::nullopt);
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_TRUE(logged()[0].starts_with("npm install -g @xai-official/grok@latest ")) << logged()[0];
    EXPECT_EQ(done.outcome, Outcome::failed);
}

// The prefix is read from the path of the installed codex: what stands before `/lib/node_modules`
// is `home/prefix`, and since that folder can be written to, the update goes there and not to
// `.local`.
TEST_F(UpgradeTest, AnNpmUpdateKeepsAWritablePrefixAndShowsARedactedTail) {
    const auto prefix = home / "prefix";
    const auto codex = prefix / "lib/node_modules/@openai/codex/bin/codex";
    support::write_script(codex, "echo 0.40.0\n");
    // Seven lines go to stderr, the fourth with a token. The note shows five: the token line is
    // dropped before the last five are taken, giving 2, 3, 5, 6 and 7. Taking the last five first
    // would leave just four.
    tool("npm", "for n in 1 2 3; do echo line$n >&2; done\necho 'npm_token=abc' >&2\n"
                "for n in 5 6 7; do echo line$n >&2; done\nexit 1\n");
    auto done = step(EngineId::codex, engines::CliInfo{codex, "0.40.0"});
    EXPECT_EQ(logged(), (std::vector<std::string>{"npm install -g @openai/codex@latest --no-audit --no-fund "
                                                  "--loglevel=error --prefix " + prefix.native()}));
    EXPECT_EQ(done.outcome, Outcome::failed);
    EXPECT_EQ(done.note, "npm exited with an error: line2 | line3 | line5 | line6 | line7");

    // A successful update that still answers the same version is current.
    tool("npm", "exit 0\n");
    // The codex script still prints 0.40.0 after npm succeeds, so `before` and `after` are equal
    // and the outcome is not a new version.
    done = step(EngineId::codex, engines::CliInfo{codex, "0.40.0"});
    EXPECT_EQ(done.outcome, Outcome::current);
    EXPECT_EQ(done.after, "0.40.0");
    // The prefix found in this path, `/nonexistent`, cannot be written to, so the answer falls
    // back to `.local` under the given home.
    EXPECT_EQ(npm_update_prefix("/nonexistent/lib/node_modules/@openai/codex/x", "/h"), "/h/.local");
}

TEST(UpgradeParts, ReadInstallersFromTheirPaths) {
    const auto codex_package = *engines::spec(EngineId::codex).cli_package;
    EXPECT_EQ(npm_prefix_of("/usr/lib/node_modules/@openai/codex/bin/codex.js"), "/usr");
    // Nothing stands before `/lib` here, and an empty prefix counts as none.
    EXPECT_EQ(npm_prefix_of("/lib/node_modules/x"), std::nullopt);
    EXPECT_EQ(npm_prefix_of("/usr/bin/codex"), std::nullopt);
    EXPECT_EQ(codex_updater("/opt/homebrew/Caskroom/codex/1/codex", codex_package), CodexUpdater::homebrew);
    // This path has both a Cellar folder and the package's npm folder; Homebrew wins, so the order
    // of the two checks matters.
    EXPECT_EQ(codex_updater("/usr/local/Cellar/node_modules/@openai/codex/x", codex_package), CodexUpdater::homebrew);
    EXPECT_EQ(codex_updater("/usr/lib/node_modules/@openai/codex/bin/codex.js", codex_package), CodexUpdater::npm);
    // Another package's folder is not this CLI's npm install.
    EXPECT_EQ(codex_updater("/usr/lib/node_modules/@openai/codex/bin/codex.js", "@demo-labs/demo-cli"),
              CodexUpdater::neither);
    EXPECT_EQ(installer_name(engines::spec(EngineId::claude), engines::CliInstaller::native), "Claude Code's installer");
    EXPECT_EQ(installer_name(engines::spec(EngineId::grok), engines::CliInstaller::native), "Grok's installer");
    // A value already set for the Homebrew variable is replaced, not kept beside the new one, and
    // other variables pass through. The list is compared in order, with the added variable last.
    EXPECT_EQ(install_env({{"HOMEBREW_NO_AUTO_UPDATE", "0"}, {"A", "b"}}),
              (engines::EnvList{{"A", "b"}, {"HOMEBREW_NO_AUTO_UPDATE", "1"}}));
}

TEST(UpgradeParts, NotesNameEachEnginesOwnCli) {
    struct Case {
        EngineId engine;
        std::string_view here;
        std::string_view without_installers;
    };
    // The two wordings are separate texts per engine. Claude and Codex can fall back on the
    // adapter's bundled copy, so their notes say what sessions run; Gemini and Grok have none, so
    // theirs say that they cannot start or are not available.
    const Case cases[] = {
        {EngineId::claude, "no Claude CLI on this computer, and no curl/bash to install it with",
         "no Claude CLI on this PC — sessions and sign-in run the adapter's bundled Claude Code"},
        {EngineId::codex,
         "no codex on the PATH and neither brew nor npm to install one — sessions run the adapter's bundled Codex",
         "no codex on this PC — sessions and sign-in run the adapter's bundled Codex"},
        {EngineId::gemini,
         "no agy on the PATH and no curl/bash to install it with — Gemini cannot start until the Antigravity CLI is "
         "here",
         "Gemini (Antigravity) is not available on Windows yet"},
        {EngineId::grok,
         "no grok on the PATH and no curl/bash or npm to install one — Grok cannot start until its CLI is here",
         "Grok is not available on Windows yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(engines::wire_name(c.engine));
        EXPECT_EQ(missing_cli_note(engines::spec(c.engine), Wording::here), c.here);
        EXPECT_EQ(missing_cli_note(engines::spec(c.engine), Wording::platform_without_installers),
                  c.without_installers);
    }

    support::TempDir adapter{"corvane-bundled"};
    // Asked before the package files exist: a version that cannot be read gives no note at all,
    // not a note with a gap in it.
    EXPECT_EQ(bundled_note(engines::spec(EngineId::claude), adapter.path()), std::nullopt);
    fs::create_directories(adapter.path() / "node_modules/@anthropic-ai/claude-agent-sdk");
    fs::create_directories(adapter.path() / "node_modules/@openai/codex");
    // Claude's bundled version is read from `claudeCodeVersion` in the SDK's package file, while
    // Codex's is the plain `version` of its own package.
    support::write_file(adapter.path() / "node_modules/@anthropic-ai/claude-agent-sdk/package.json",
                        R"({"claudeCodeVersion":"2.1.300"})");
    support::write_file(adapter.path() / "node_modules/@openai/codex/package.json", R"({"version":"0.160.0"})");
    EXPECT_EQ(bundled_note(engines::spec(EngineId::claude), adapter.path()),
              "the tested version — bundles Claude Code 2.1.300, which runs every Claude session");
    EXPECT_EQ(bundled_note(engines::spec(EngineId::codex), adapter.path()), "bundles Codex 0.160.0");
    // Grok has no bundled CLI, so the packages of other engines in the same folder do not give it
    // a note.
    EXPECT_EQ(bundled_note(engines::spec(EngineId::grok), adapter.path()), std::nullopt);
}

// Four entries end in `.upgrading`, and two count: a folder called just `.upgrading` has no name
// before the ending, and `tool.upgrading` is a file. The search also looks inside `.metadata`, and
// the paths are compared in sorted order.
TEST(UpgradeLeftovers, CountOnlyFoldersWithANameBeforeTheEnding) {
    support::TempDir root{"corvane-leftovers"};
    fs::create_directories(root / "codex.upgrading");
    fs::create_directories(root / ".metadata/codex.upgrading");
    fs::create_directories(root / ".upgrading");
    support::write_file(root / "tool.upgrading", "");
    EXPECT_EQ(upgrade_leftovers(root.path()),
              (std::vector<fs::path>{root / ".metadata/codex.upgrading", root / "codex.upgrading"}));
    EXPECT_EQ(purge_leftovers(root.path()), 2u);
    EXPECT_TRUE(fs::exists(root / ".upgrading"));
    {
        // The scratch folder is removed with its contents when the object goes out of scope, so
        // `deep` inside it must not stop the removal.
        Scratch scratch{root / "scratch"};
        fs::create_directories(scratch.path() / "deep");
    }
    EXPECT_FALSE(fs::exists(root / "scratch"));
}

}  // namespace
}  // namespace corvane::agents::upgrade
