// Program vetting over real folders: the walk, verdicts and their cache,
// the refusal sentences, and process trees.

#include "agents/provisioning/quarantine/quarantine.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::quarantine {
namespace {

namespace fs = std::filesystem;

const std::string mach_o = std::string{"\xCF\xFA\xED\xFE"} + "rest of an image";
// Joined from two strings because a hex escape takes in as many hex digits as follow it: written
// as one literal, the "a" of "anything" would become part of the last escape. The E of "ELF" below
// would do the same.
const std::string universal = std::string{"\xCA\xFE\xBA\xBE"} + "anything";
const std::string elf = std::string{"\x7F"} + "ELF\x02\x01\x01";

class VettingTest : public ::testing::Test {
protected:
    // Calls within one test share `cache`, so a verdict stored by one call can be looked up after
    // it.
    Verdicts vet(const std::string& team) {
        return support::run_task(runtime, vet_tree(root.path(), team, {}, cache));
    }
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "vet"}};
    support::TempDir root{"corvane-vet"};
    VerdictCache cache;
};

TEST_F(VettingTest, OnlyRegularMachOFilesArePrograms) {
    // Chosen for the sort order: as plain text "a-b/c" comes before "a/b", because "-" sorts
    // before "/", while by component "a" comes first.
    fs::create_directories(root / "a-b");
    fs::create_directories(root / "a");
    fs::create_directories(root / "outside");
    support::write_file(root / "a-b/c", universal);
    support::write_file(root / "a/b", mach_o);
    support::write_file(root / "elf", elf);
    support::write_file(root / "script", "#!/bin/sh\necho hi\n");
    // Three bytes, one fewer than the marker, so the reader must cope with a file that ends early.
    support::write_file(root / "short", "\xCF\xFA\xED");
    support::write_file(root / "outside/tool", mach_o);
    fs::create_symlink(root / "a/b", root / "link-to-program");
    fs::create_symlink(root / "outside", root / "linked-folder");
    // Leaves linked-folder pointing at nothing, so the walk also meets a broken link.
    fs::remove_all(root / "outside");
    fs::create_directories(root / "real");
    support::write_file(root / "real/tool", mach_o);
    // This link does lead to a folder with a program. If the walk entered it, the tool would be
    // listed twice.
    fs::create_directory_symlink(root / "real", root / "linked-real");

    EXPECT_TRUE(is_program(root / "a-b/c"));
    EXPECT_FALSE(is_program(root / "link-to-program"));
    EXPECT_FALSE(is_program(root / "short"));
    // A missing path gives false instead of an error.
    EXPECT_FALSE(is_program(root / "missing"));
    // Component by component: a/b before a-b/c; links neither followed nor entered.
    const std::vector<fs::path> expected{root / "a/b", root / "a-b/c", root / "real/tool"};
    EXPECT_EQ(programs(root.path()), expected);
}

TEST_F(VettingTest, ATreeWithoutProgramsIsRefused) {
    support::write_file(root / "bin/elf", elf);
    support::write_file(root / "bin/run.sh", "#!/bin/sh\n");
    const auto verdicts = vet("ABCDE12345");
    EXPECT_TRUE(verdicts.empty());
    // No verdicts means that nothing was checked, which must not be taken for a tree where
    // everything passed.
    EXPECT_EQ(first_refusal(root.path(), verdicts), "no program was found to check");
}

TEST_F(VettingTest, AMachOFileCannotBeCheckedHereAndIsNotCached) {
    support::write_file(root / "bin/tool", mach_o);
    const auto verdicts = vet("ABCDE12345");
    ASSERT_EQ(verdicts.size(), 1u);
    // Unchecked and Refused are separate outcomes: the first says nothing about the file, so its
    // sentence invites another try.
    EXPECT_EQ(verdicts[0].second, Verdict{Unchecked{"vetting needs macOS"}});
    EXPECT_EQ(first_refusal(root.path(), verdicts), "bin/tool could not be checked (vetting needs macOS) — try again");
    const auto key = FileKey::of(root / "bin/tool", "ABCDE12345");
    ASSERT_TRUE(key);
    // Storing this would make a passing trouble permanent, since later calls would get the old
    // answer instead of checking again.
    EXPECT_FALSE(cache.get(*key));
}

TEST_F(VettingTest, AMalformedTeamRefusesEveryProgramAndIsCachedPerFileIdentity) {
    support::write_file(root / "tool", mach_o);
    // Nine characters, lower case, and a non-ASCII letter. The last one has ten bytes in UTF-8
    // although it has nine characters, so counting bytes alone would let it through.
    for (const std::string team : {"ABCDE1234", "abcde12345", "ABCDÉ1234"}) {
        SCOPED_TRACE(team);
        const auto verdicts = vet(team);
        ASSERT_EQ(verdicts.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Refused>(verdicts[0].second));
    }
    const auto verdicts = vet("abc");
    EXPECT_EQ(first_refusal(root.path(), verdicts), R"(tool was refused ("abc" is not a team identifier))");
    const auto key = FileKey::of(root / "tool", "abc");
    ASSERT_TRUE(key);
    // A malformed team is a lasting answer and so it is kept. It is decided without the system's
    // tools, since the verdict here is not the one about macOS.
    EXPECT_EQ(cache.get(*key), Verdict{Refused{R"("abc" is not a team identifier)"}});
    // A rewritten file is a new identity; so is another team.
    EXPECT_FALSE(cache.get(*FileKey::of(root / "tool", "abd")));
    // The added text changes the file's size, so the new identity does not hang on the clock's
    // resolution.
    support::write_file(root / "tool", mach_o + "longer");
    EXPECT_FALSE(cache.get(*FileKey::of(root / "tool", "abc")));
}

TEST(Vetting, RefusalShowsPathsOutsideTheRootWhole) {
    // The passed entry comes first to show that it is skipped and that the first one not passed
    // gives the sentence.
    const Verdicts verdicts{{"/r/a", Passed{}}, {"/elsewhere/b", Refused{"why"}}};
    EXPECT_EQ(first_refusal("/r", verdicts), "/elsewhere/b was refused (why)");
    EXPECT_EQ(first_refusal("/r", {{"/r/a", Passed{}}}), std::nullopt);
}

TEST(Vetting, ClassifiesTheCheckersAnswers) {
    using Ran = engines::ProbeOutput::Ran;
    const engines::ProbeOutput signed_ok{Ran{"", "", true}};
    struct Case {
        engines::ProbeOutput assessment, signature;
        Verdict verdict;
    };
    // A plain string in place of Ran means that the tool gave no answer, which is Unchecked and
    // never Refused. A failed signature refuses, a failed assessment refuses too, except when the
    // source line says "Unnotarized Developer ID": that only leaves the notarization unconfirmed.
    const Case cases[] = {
        {signed_ok, {std::string{"spawn x: gone"}}, Unchecked{"codesign did not answer: spawn x: gone"}},
        {signed_ok, {Ran{"a\nb", "c", false}}, Refused{"not signed by team T: b | c"}},
        {{std::string{"late"}}, signed_ok, Unchecked{"spctl did not answer: late"}},
        {{Ran{"", "x: accepted\nsource=Notarized Developer ID", true}}, signed_ok, Passed{}},
        {{Ran{"", "source=Unnotarized Developer ID", false}}, signed_ok,
         Unchecked{"Apple did not confirm the notarization"}},
        {{Ran{"x", "rejected", false}}, signed_ok, Refused{"not notarized by Apple: x | rejected"}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify("T", c.assessment, c.signature), c.verdict);
    // The last two lines that are not blank are kept, trimmed, with the second output after the
    // first: x, y and z give "y | z".
    EXPECT_EQ(tail({Ran{"x\n\n  y  \r\n", "z", true}}), "y | z");
}

TEST(Vetting, DescendantsFollowParentLinksOnceEach) {
    // Pairs are process and parent. Here 1 is also listed as a child of 3, which closes a loop;
    // the walk still ends, and the starting process is not among its own descendants.
    EXPECT_EQ(descendants_of(1, {{2, 1}, {3, 2}, {4, 9}, {1, 3}}), (std::vector<pid_t>{2, 3}));
    // Process 8 is listed under both 7 and 6 but is returned once, and the result is in number
    // order although 7 is given first.
    EXPECT_EQ(descendants_of(5, {{7, 5}, {6, 5}, {8, 7}, {8, 6}}), (std::vector<pid_t>{6, 7, 8}));
    EXPECT_TRUE(descendants_of(5, {}).empty());
}

}  // namespace
}  // namespace corvane::agents::quarantine
