// The text size on real windows: the command, the stored word across a
// restart, the zoom of new and open windows, and the pinch filter.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "support/core.h"
#include "support/display.h"
#include "support/page_server.h"
#include "text_size/text_size.h"

namespace corvane::text_size {
namespace {

// White space around the word is dropped, inside it is not: "extra\n" reads as extra, but "large
// extra" is no size.
TEST(TextSizeWords, TrimsButMatchesExactly) {
    struct Case {
        const char* text;
        std::optional<TextSize> size;
    };
    const Case cases[] = {
        {"standard", TextSize::standard}, {"  large \t", TextSize::large}, {"extra\n", TextSize::extra},
        {"Large", std::nullopt},          {"", std::nullopt},              {"larger", std::nullopt},
        {"large extra", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.size);
    }
    EXPECT_EQ(zoom_of(TextSize::standard), 1.0);
    EXPECT_EQ(zoom_of(TextSize::large), 1.1);
    EXPECT_EQ(zoom_of(TextSize::extra), 1.2);
}

// Each test gets its own home folder, page server and application, while the display is shared by
// the suite. A test calls start() first and then open(), which needs the application; calling
// start() again plays a restart, since the folder with the stored word stays.
class TextSizeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = std::make_unique<support::Display>(); }
    static void TearDownTestSuite() { display_.reset(); }

    TextSizeTest() {
        // home_ is a member with an initializer, so its folder exists by the time this body runs.
        support::use_private_homes(home_.path());
    }

    // A fresh application, as after a restart; pages of the page server may
    // listen to events.
    void start(std::optional<bool> headless = false) {
        // The old application is destroyed before the next one is created, so the two do not
        // overlap.
        app_.reset();
        framework::AccessList access;
        auto pattern = framework::UrlPattern::parse(pages_.base() + "/*");
        if (!pattern) throw std::runtime_error("bad pattern");
        // The page comes from a server and not from the application's own assets, and the script
        // in open() calls listen from it. Without this grant that call would be refused and open()
        // would give up with "no page".
        access.allow("plugin:event|listen",
                     framework::Grant{.windows = {"*"}, .webviews = {"*"}, .context = framework::RemoteContext{*pattern}});
        auto created = framework::App::create(framework::AppConfig{.access = std::move(access), .asset_root = "/corvane/none"});
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app_ = std::move(*created);
        init(*app_, folder_, InitOptions{.headless = headless});
    }

    // The page's title becomes "event:<payload>" when the change is announced.
    framework::Window& open(std::string label) {
        auto window = app_->create_window(framework::WindowBuilder{
            .label = label,
            .document = framework::Document::url(pages_.base() + "/page.html"),
            .initialization_script = "window.__CORVANE_IPC__.listen('text-size:changed', function (e) {"
                                     " document.title = 'event:' + JSON.stringify(e.payload); })"
                                     ".then(function () { window.listening = true; document.title = 'listening'; });",
        });
        if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
        framework::Window& opened = **window;
        // Gives the new window the zoom of the size in force; the tests read it back with zoom().
        apply_to(*app_, opened);
        // Waits until the listener is registered. A change made earlier could be announced before
        // the page hears it, and the title would stay as it was.
        if (!support::pump_until([&] { return title(opened) == "listening"; })) throw std::runtime_error("no page");
        return opened;
    }

    static std::string title(framework::Window& window) {
        // The title is null while the page has none, and a std::string must not be built from a
        // null pointer.
        const char* text = webkit_web_view_get_title(window.native_web_view());
        return text != nullptr ? text : "";
    }

    std::filesystem::path file() const { return folder_ / "text_size"; }

    static inline std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-text-size"};
    // Just a path: neither it nor the "data" folder above it is created here, so each test chooses
    // what is there at start-up.
    std::filesystem::path folder_ = home_ / "data" / "com.example.app";
    support::PageServer pages_{"tests/text_size/pages"};
    // Declared last and so destroyed first, while the page server and the folders still exist.
    std::unique_ptr<framework::App> app_;
};

TEST_F(TextSizeTest, AChangeZoomsOpenWindowsIsAnnouncedAndSurvivesARestart) {
    start();
    auto& main = open("main");
    auto& browser = open("agent-view-1");
    // Set after open() has applied the text size, so that the change below has a differing zoom it
    // could overwrite.
    browser.set_zoom(0.9);
    EXPECT_EQ(text_size(*app_, std::nullopt), "standard");
    EXPECT_EQ(main.zoom(), 1.0);

    // The missing data folder is made on the way.
    ASSERT_EQ(text_size(*app_, " large "), "large");
    // The stored word is the trimmed one, without the spaces given to the command.
    EXPECT_EQ(support::read_file(file()), "large");
    EXPECT_TRUE(support::pump_until([&] { return title(main) == R"(event:"large")"; })) << title(main);
    EXPECT_EQ(main.zoom(), 1.1);
    EXPECT_EQ(browser.zoom(), 0.9);  // browser views keep their own zoom
    EXPECT_EQ(current_zoom(*app_), 1.1);

    // main and browser came from the application that ends here and are not used after this.
    start();
    EXPECT_EQ(text_size(*app_, std::nullopt), "large");
    auto& later = open("item-1");
    // No command has set a size in this application, so the 1.1 comes from the stored word.
    EXPECT_EQ(later.zoom(), 1.1);
    ASSERT_EQ(text_size(*app_, "standard"), "standard");
    EXPECT_TRUE(support::pump_until([&] { return title(later) == R"(event:"standard")"; }));
    EXPECT_EQ(later.zoom(), 1.0);
}

// The file is written with a line break after the word. The command writes the bare word, so a
// needless write would also show in the file's content.
TEST_F(TextSizeTest, TheSizeInForceWritesAndAnnouncesNothing) {
    std::filesystem::create_directories(folder_);
    support::write_file(file(), "extra\n");
    start();
    auto& main = open("main");
    EXPECT_EQ(main.zoom(), 1.2);
    struct stat before {};
    // Taken after start-up and the first window, so the comparison covers the command alone.
    ASSERT_EQ(::stat(file().c_str(), &before), 0);

    EXPECT_EQ(text_size(*app_, "extra"), "extra");
    // An event sent now would arrive before this marker is evaluated.
    main.evaluate_script("document.title = 'marker';");
    // Events and scripts reach the page in order. Had "extra" been announced, the title would have
    // passed through "event:" before the marker.
    ASSERT_TRUE(support::pump_until([&] { return title(main) == "marker"; }));
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // Two signs of a write: writing in place moves the modification time, and putting a new file
    // in its place changes the inode.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(support::read_file(file()), "extra\n");
}

TEST_F(TextSizeTest, UnknownWordsAndUnreadableFilesFallBackOrFail) {
    std::filesystem::create_directories(folder_);
    support::write_file(file(), "Large");
    start();
    // "Large" differs from the known word by its capital, so start-up falls back to standard and
    // leaves the file alone.
    EXPECT_EQ(text_size(*app_, std::nullopt), "standard");
    auto refused = text_size(*app_, "Large");
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_message(refused.error()), "unknown text size");
    EXPECT_EQ(support::read_file(file()), "Large");

    // Headless start-up ignores the file; the command still writes it.
    support::write_file(file(), "extra");
    start(true);
    EXPECT_EQ(text_size(*app_, std::nullopt), "standard");
    EXPECT_EQ(text_size(*app_, "large"), "large");
    EXPECT_EQ(support::read_file(file()), "large");
}

// The write comes before the change takes effect: when it fails, the command and the zoom both
// still report the standard size.
TEST_F(TextSizeTest, AFailedWriteKeepsTheSizeInForce) {
    // A file where the folder should be: the folder cannot be made.
    std::filesystem::create_directories(folder_.parent_path());
    support::write_file(folder_, "");
    start();
    auto failed = text_size(*app_, "large");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(to_message(failed.error()).empty());
    EXPECT_EQ(text_size(*app_, std::nullopt), "standard");
    EXPECT_EQ(current_zoom(*app_), 1.0);
}

// Sends two events straight to the view's "event" signal, where TRUE means that a handler has
// taken the event and the view does not get it. The scroll shows that the filter lets other events
// through.
TEST_F(TextSizeTest, PinchGesturesNeverReachTheWebView) {
    start();
    auto& main = open("main");
    GtkWidget* view = GTK_WIDGET(main.native_web_view());
    GdkEvent* pinch = gdk_event_new(GDK_TOUCHPAD_PINCH);
    GdkEvent* scroll = gdk_event_new(GDK_SCROLL);
    for (GdkEvent* event : {pinch, scroll}) {
        // gdk_event_free drops a reference to the event's window, so each event is given one of
        // its own. Without it the view's window would lose a reference it still needs.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    }
    pinch->touchpad_pinch.scale = 2.0;
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "event", pinch, &handled);
    EXPECT_TRUE(handled);
    // Starts from the opposite of the expected answer, so the FALSE has to come from the signal.
    handled = TRUE;
    g_signal_emit_by_name(view, "event", scroll, &handled);
    EXPECT_FALSE(handled);
    gdk_event_free(pinch);
    gdk_event_free(scroll);
    EXPECT_EQ(main.zoom(), 1.0);
}

}  // namespace
}  // namespace corvane::text_size
