#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux_desktop/appimage.h"
#include "linux_desktop/handler.h"
#include "support/core.h"
#include "support/scoped_env.h"
#include "support/log_capture.h"

namespace corvane::linux_desktop {
namespace {

using support::ScopedEnv;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;


std::string entry_for(std::string_view exec) {
    return "[Desktop Entry]\nType=Application\nName=My Corvane\nExec=env APPIMAGE_EXTRACT_AND_RUN=1 " + std::string{exec} +
           " %u\nIcon=my-corvane\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/corvane;\n";
}

TEST(HandlerEntry, QuotesThePathAndRefusesControlCharacters) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> exec;  // none: refused
    };
    const Case cases[] = {
        {"/opt/My Corvane.AppImage", R"("/opt/My Corvane.AppImage")"},
        // Each backslash of the Exec quoting is doubled by the string escapes.
        {"/home/ada/$HOME/a.AppImage", R"("/home/ada/\\$HOME/a.AppImage")"},
        {R"(/a"b\c`d)", R"("/a\\"b\\\\c\\`d")"},
        {"/tmp/100%u.AppImage", R"("/tmp/100%%u.AppImage")"},
        {"/tmp/caf\xc3\xa9 \xe2\x80\x94.AppImage", "\"/tmp/caf\xc3\xa9 \xe2\x80\x94.AppImage\""},
        {"/tmp/a\nExec=evil", std::nullopt},
        {"/tmp/a\tb", std::nullopt},
        {"/tmp/a\x7f", std::nullopt},
        {"/tmp/a\xc2\x85z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto entry = handler_entry(c.path);
        if (!c.exec) {
            EXPECT_EQ(entry, std::unexpected(EntryError::control_character));
            continue;
        }
        ASSERT_TRUE(entry);
        EXPECT_EQ(*entry, entry_for(*c.exec));
    }
}

// The entry read back by GLib's desktop-entry parser and started by it: the
// AppImage named by the path must be the program run, with the link as its
// one argument, whatever the path holds.
TEST(HandlerEntry, GLibStartsExactlyThePath) {
    support::TempDir folder{"corvane-entry"};
    const fs::path record = folder / "record";
    const std::string names[] = {
        R"(x\" touch pwned \".AppImage)", R"(ends in \)", R"(a"b$c`d 'e' %u %% \\n.AppImage)",
        "caf\xc3\xa9 \xe2\x80\x94.AppImage", " lead", "tab\\t",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const fs::path program = folder / name;
        support::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        const auto entry = handler_entry(program.string());
        ASSERT_TRUE(entry);
        const fs::path entry_file = folder / "entry.desktop";
        support::write_file(entry_file, *entry);
        fs::remove(record);

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_file.c_str());
        ASSERT_NE(info, nullptr) << "GLib could not read the entry:\n" << *entry;
        GList uris{.data = const_cast<char*>("corvane://auth?code=1"), .next = nullptr, .prev = nullptr};
        GPid pid = 0;
        GError* error = nullptr;
        const gboolean started = g_desktop_app_info_launch_uris_as_manager(
            info, &uris, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, [](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid, &error);
        g_object_unref(info);
        ASSERT_TRUE(started) << (error != nullptr ? error->message : "");
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(support::read_file(record), program.string() + "\ncorvane://auth?code=1\n");
    }
}

TEST(HandlerEntry, FindsTheApplicationsFolder) {
    struct Case {
        std::optional<std::string> data_home, home;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {"/x/data", "/home/ada", fs::path{"/x/data/applications"}},
        {"", "/home/ada", fs::path{"/home/ada/.local/share/applications"}},
        {std::nullopt, "/home/ada", fs::path{"/home/ada/.local/share/applications"}},
        {"\xff", "/home/ada", fs::path{"/home/ada/.local/share/applications"}},
        {std::nullopt, "", fs::path{".local/share/applications"}},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_home.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        ScopedEnv env;
        env.set("XDG_DATA_HOME", c.data_home).set("HOME", c.home);
        EXPECT_EQ(applications_dir(), c.folder);
    }
}

TEST(AppImagePath, NamesOnlyAnExistingRegularFile) {
    support::TempDir folder{"corvane-appimage"};
    support::write_file(folder / "My.AppImage", "elf");
    fs::create_symlink(folder / "My.AppImage", folder / "link.AppImage");
    struct Case {
        std::optional<std::string> value;
        bool found;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {folder.path().string(), false},
        {(folder / "missing").string(), false},
        {(folder / "My.AppImage").string(), true},
        {(folder / "link.AppImage").string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv env;
        env.set("APPIMAGE", c.value);
        const auto path = appimage_path();
        EXPECT_EQ(path.has_value(), c.found);
        if (path) {
            EXPECT_EQ(path->string(), *c.value);
        }
    }
}

// Desktop tools that record their arguments, one line per run.
class RegisterTest : public ::testing::Test {
protected:
    RegisterTest() {
        fs::create_directories(tools / "bin");
        for (const char* tool : {"xdg-mime", "update-desktop-database"}) {
            const fs::path script = tools / "bin" / tool;
            support::write_file(script, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"" + (tools / "calls").string() +
                                            "\"\nexit 3\n");
            fs::permissions(script, fs::perms::owner_all);
        }
        env.set("XDG_DATA_HOME", (home / "data").string()).set("HOME", home.path().string());
    }

    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::string text = fs::exists(tools / "calls") ? support::read_file(tools / "calls") : "";
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

    support::TempDir home{"corvane-home"};
    support::TempDir tools{"corvane-tools"};
    ScopedEnv env;
};

TEST_F(RegisterTest, WritesTheEntryAndRunsBothToolsAtEveryStart) {
    env.set("PATH", (tools / "bin").string() + ":/usr/bin:/bin");
    const fs::path appimage = "/opt/apps/My Corvane-0.63.1.AppImage";
    const fs::path applications = home / "data" / "applications";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        // The tools fail: that changes nothing.
        ASSERT_EQ(register_appimage_handler(appimage), (std::expected<void, std::string>{}));
        EXPECT_EQ(support::read_file(applications / "my-corvane-handler.desktop"),
                  entry_for(R"("/opt/apps/My Corvane-0.63.1.AppImage")"));
    }
    const std::string mime = "xdg-mime default my-corvane-handler.desktop x-scheme-handler/corvane";
    const std::string database = "update-desktop-database " + applications.string();
    EXPECT_THAT(calls(), ElementsAre(mime, database, mime, database));
}

TEST_F(RegisterTest, MissingToolsAreNoFailureButAnUnusablePathIs) {
    env.set("PATH", (home / "nothing-here").string());
    EXPECT_EQ(register_appimage_handler("/opt/a.AppImage"), (std::expected<void, std::string>{}));
    EXPECT_TRUE(fs::exists(home / "data" / "applications" / "my-corvane-handler.desktop"));

    const auto refused = register_appimage_handler("/opt/a\n.AppImage");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("handler entry: "));
    // The earlier entry stays whole.
    EXPECT_EQ(support::read_file(home / "data" / "applications" / "my-corvane-handler.desktop"),
              entry_for(R"("/opt/a.AppImage")"));

    env.set("XDG_DATA_HOME", std::nullopt).set("HOME", std::nullopt);
    EXPECT_EQ(register_appimage_handler("/opt/a.AppImage"), std::unexpected(std::string{"no applications dir"}));
    support::write_file(home / "file", "x");
    env.set("XDG_DATA_HOME", (home / "file").string());
    const auto blocked = register_appimage_handler("/opt/a.AppImage");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("applications dir: "));
}

class PruneTest : public ::testing::Test {
protected:
    // An unpacked copy: the program file, and a file beside it.
    fs::path copy(const fs::path& folder) {
        fs::create_directories(folder / "usr/bin");
        support::write_file(folder / "usr/bin/my-corvane", "elf");
        support::write_file(folder / "AppRun", "run");
        return folder;
    }

    support::TempDir temp{"corvane-prune"};
    support::TempDir outside{"corvane-outside"};
    support::LogCapture& logs = support::LogCapture::install();
    ScopedEnv env;
};

TEST_F(PruneTest, RemovesOnlyOwnStaleCopiesAndNeverFollowsALink) {
    const fs::path running = copy(temp / "appimage_extracted_running");
    const fs::path stale = copy(temp / "appimage_extracted_old");
    fs::create_directories(temp / "appimage_extracted_empty");
    copy(temp / "unrelated");
    // A link with the prefix to a copy elsewhere, a copy whose usr is a link,
    // and a link inside a stale copy: none of their targets may go.
    const fs::path target = copy(outside / "target");
    fs::create_symlink(target, temp / "appimage_extracted_link");
    fs::create_directories(temp / "appimage_extracted_usrlink");
    fs::create_directory_symlink(target / "usr", temp / "appimage_extracted_usrlink/usr");
    fs::create_directory_symlink(target, stale / "escape");
    // A copy of another user, where this test may give one away.
    std::optional<fs::path> foreign;
    if (::geteuid() == 0) {
        foreign = copy(temp / "appimage_extracted_foreign");
        ASSERT_EQ(::chown(foreign->c_str(), 65534, 65534), 0);
    }

    EXPECT_THAT(stale_extractions(temp.path(), temp / "appimage_extracted_running/"), ElementsAre(stale));
    env.set("APPDIR", running.string()).set("TMPDIR", temp.path().string());
    logs.clear();
    prune_stale_extractions();

    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_THAT(logs.take_messages(), ElementsAre("appimage: removed an earlier unpacked copy"));
    for (const auto& kept : {running, temp / "appimage_extracted_empty", temp / "unrelated",
                             temp / "appimage_extracted_link", temp / "appimage_extracted_usrlink"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    if (foreign) {
        EXPECT_TRUE(fs::exists(*foreign / "usr/bin/my-corvane"));
    }
    EXPECT_TRUE(fs::exists(target / "usr/bin/my-corvane"));
    EXPECT_TRUE(fs::exists(target / "AppRun"));
}

TEST_F(PruneTest, WithoutAppDirNothingIsTouched) {
    const fs::path stale = copy(temp / "appimage_extracted_old");
    env.set("APPDIR", std::nullopt).set("TMPDIR", temp.path().string());
    prune_stale_extractions();
    EXPECT_TRUE(fs::exists(stale / "usr/bin/my-corvane"));
}

}  // namespace
}  // namespace corvane::linux_desktop
