/*
 * Tests the notification code from end to end: a scripted service on a session bus plays the
 * notification server, the real gsettings tool holds the GNOME switches, and FakeWindows plays the
 * app's windows. A test prepares replies and options, calls make to build and start a NotifyState,
 * then acts through show, host_banner, bus signals or window events. Posts and probes run apart
 * from the test thread, so their effects are awaited on recorded calls, emitted events or log
 * lines. TearDown shuts the runtime down before it destroys the state.
 */
#include "notify/notify.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_windows.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::notify {
namespace {

using json = nlohmann::ordered_json;

// Initialised with the globals, ahead of main. The reference is kept because the restart test has
// to stop and start this same bus.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// Real gsettings with its file back end in a folder of the test's own, set
// before any thread starts.
class SettingsEnvironment : public testing::Environment {
public:
    // Child processes inherit both variables, so the gsettings that the tests run to write and the
    // one the service runs to read work on the same file. The last argument overwrites values
    // already set, which keeps the settings of whoever runs the tests out of the picture.
    void SetUp() override {
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    }

private:
    // GoogleTest owns the environment object, so the folder lasts until the tests are over.
    support::TempDir home_{"corvane-gsettings"};
};
// Exists so that the registration runs during start-up; the pointer itself is not read, hence the
// attribute.
[[maybe_unused]] testing::Environment* const settings_environment =
    testing::AddGlobalTestEnvironment(new SettingsEnvironment);

// A relocatable schema has no fixed path, so gsettings wants one after the colon. The last folder
// name ties the switch to this app.
constexpr const char* app_schema =
    "org.gnome.desktop.notifications.application:/org/gnome/desktop/notifications/application/my-corvane/";

// Waits for the command to end, so a probe started afterwards reads the new value. ASSERT_EQ
// returns from this function alone: on a failure the test is marked as failed but goes on.
void gsettings(const std::string& arguments) {
    ASSERT_EQ(std::system(("gsettings " + arguments).c_str()), 0) << arguments;
}

// An absent value resets the key to its schema default instead of writing one. fmt prints a bool
// as true or false, the spelling gsettings takes, so set_gnome(false, std::nullopt) sets enable to
// false and resets show-banners.
void set_gnome(std::optional<bool> app_enabled, std::optional<bool> banners_shown) {
    auto one = [](const std::string& schema_key, std::optional<bool> value) {
        gsettings(value ? fmt::format("set {} {}", schema_key, *value) : fmt::format("reset {}", schema_key));
    };
    one(fmt::format("{} enable", app_schema), app_enabled);
    one("org.gnome.desktop.notifications show-banners", banners_shown);
}

// Gives the three facts a known value. Cases about failed queries build ViewFacts directly and
// leave fields unset.
ViewFacts view(std::string label, bool visible, bool minimized, bool focused) {
    return ViewFacts{.label = std::move(label), .visible = visible, .minimized = minimized, .focused = focused};
}

constexpr std::string_view ok_status =
    R"({"platform":"linux","bundled":true,"authorization":"authorized","alert_style":"banner","banners":"ok","can_open_settings":true})";

TEST(Clean, SplitsTrimsJoinsAndCutsByCharacters) {
    struct Case {
        std::string_view text;
        std::size_t max;
        std::string_view cleaned;
    };
    // 130 letters against a limit of 120 must come out as the first 120. The expected value is a
    // view into this string, which therefore has to outlive the table.
    const std::string long_title(130, 'a');
    // Lines are trimmed, blank ones dropped and the rest joined by one space, while spaces inside
    // a line stay as they are; a lone carriage return separates lines too. The limit applies to
    // the cleaned text: the row with limit 3 has six characters before trimming and exactly three
    // after it.
    const Case cases[] = {
        {"  \r\n \t\n  ", 120, ""},
        {"  first line  \r\n\n  second line \t", 240, "first line second line"},
        {"keep  inner   spaces", 120, "keep  inner   spaces"},
        {long_title, 120, std::string_view{long_title}.substr(0, 120)},
        // Multi-byte characters count once; non-breaking and ideographic
        // spaces are white space.
        {"\u00a0\u3000\u00e9t\u00e9\u00a0", 3, "\u00e9t\u00e9"},
        {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
        {"a\rb", 120, "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clean(c.text, c.max), c.cleaned);
    }
}

TEST(Status, FollowsGnomeSettingsAndKeepsItsKeyOrder) {
    struct Case {
        std::optional<bool> enabled, shown;
        std::string_view authorization, alert_style, banners;
    };
    // A missing answer counts as switched on, so the first row is fully allowed. Both rows with
    // the app switched off are blocked, whether or not the banner switch was read; the app allowed
    // with banners off is silent.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "authorized", "banner", "ok"},
        {false, false, "denied", "none", "blocked"},
        {true, false, "authorized", "none", "silent"},
        {false, std::nullopt, "denied", "banner", "blocked"},
    };
    for (const auto& c : cases) {
        const auto status = to_json(desktop_status(c.enabled, c.shown));
        EXPECT_EQ(status["authorization"], c.authorization);
        EXPECT_EQ(status["alert_style"], c.alert_style);
        EXPECT_EQ(status["banners"], c.banners);
    }
    // Compared as text: ordered_json keeps the order of insertion, so the dump pins the order of
    // the keys along with the values.
    EXPECT_EQ(to_json(desktop_status(true, true)).dump(), ok_status);
    EXPECT_EQ(to_json(headless_status()).dump(),
              R"({"platform":"linux","bundled":false,"authorization":"unknown","alert_style":"unknown","banners":"unknown","can_open_settings":true,"reason":"no bundle identifier"})");
    // The authorization can outweigh the style: not_determined gives not_asked although the style
    // is alert. With provisional the style counts, and none makes it silent.
    EXPECT_EQ(banners_for(Authorization::not_determined, AlertStyle::alert), Banners::not_asked);
    EXPECT_EQ(banners_for(Authorization::provisional, AlertStyle::none), Banners::silent);
}

TEST(Routes, KeepsTheNewestSixtyFourAndGivesEachOnce) {
    linux::Routes routes;
    // 65 entries against room for 64 push out the oldest, id 1, and leave id 2 as the oldest one
    // kept.
    for (std::uint32_t id = 1; id <= 65; ++id) routes.remember(id, fmt::format("/r/{}", id));
    EXPECT_FALSE(routes.take(1));  // evicted by the 65th
    // The result has two layers: the outer optional says whether the id was known, the inner one
    // whether it had a route. Taking removes the entry, so asking for 2 again finds nothing.
    EXPECT_EQ(routes.take(2), std::optional<std::optional<std::string>>{"/r/2"});
    EXPECT_FALSE(routes.take(2));
    routes.remember(70, std::nullopt);
    auto none = routes.take(70);
    ASSERT_TRUE(none);  // found, without a route
    EXPECT_FALSE(*none);
}

// Leaves the NotifyState to be built by make, because tests first adjust options, replies or the
// assistant port. SetUp puts back what outlives a single test: the captured log and the GNOME
// switches.
class NotifyTest : public testing::Test {
protected:
    void SetUp() override {
        logs.clear();
        set_gnome(std::nullopt, std::nullopt);
        // This reply lets a probe find a notification service. Tests that need a failing probe
        // replace it with an error.
        server.reply("GetServerInformation", support::DbusReply::value("('scripted', 'corvane', '1.0', '1.2')"));
        // Ids count up from 1, since the value is raised before it is used and 0 is no valid
        // notification id. The click tests rely on this: their first banner is 1, the second 2.
        server.script("Notify", [this](const support::DbusCall&) {
            return support::DbusReply::value(fmt::format("(uint32 {},)", ++next_id));
        });
    }
    void TearDown() override {
        // Ends the tasks first, since they may still use the state. The windows and the scripted
        // service are members declared earlier and outlast both steps.
        runtime->shutdown();
        state.reset();
    }

    // Options and scripted replies must be in place before this call, because init starts a first
    // probe in desktop mode. A state from an earlier call is destroyed after the new one has been
    // built, by the assignment.
    NotifyState& make(Mode mode, AssistantPort assistant = {}) {
        state = std::make_unique<NotifyState>(NotifyDeps{.windows = windows,
                                                         .runtime = runtime.get(),
                                                         .service = options,
                                                         .assistant = std::move(assistant),
                                                         .observe_focus = [this] { ++focus_observed; },
                                                         .run_on_gui = {}});
        state->init(mode);
        return *state;
    }

    std::expected<NotifyStatus, ProbeError> refresh() { return support::run_task(*runtime, state->refresh()); }

    // Waits until the post with this id has remembered its route.
    bool remembered(std::uint32_t id) {
        // The server counts a Notify call before its reply, which carries the id, has been handled
        // by the app. Waiting for the count is therefore not enough before a click is sent; the
        // route has to be stored.
        auto& routes = state->service().routes();
        return support::wait_until([&] {
            // take removes the entry, so a found one is put back at once. A click handled between
            // these two steps would miss its route, so tests send clicks after this method has
            // returned.
            auto route = routes.take(id);
            if (route) routes.remember(id, *route);
            return route.has_value();
        });
    }

    // emitted() returns a copy, so moving entries out of it leaves the record untouched, and the
    // method can be called again and again while polling.
    std::vector<Emitted> clicks() {
        std::vector<Emitted> out;
        for (auto& e : windows->emitted())
            if (e.event == "notify:clicked") out.push_back(std::move(e));
        return out;
    }
    std::vector<Emitted> changes() {
        std::vector<Emitted> out;
        for (auto& e : windows->emitted())
            if (e.event == "notify:changed") out.push_back(std::move(e));
        return out;
    }

    support::LogCapture& logs = support::LogCapture::install();
    // Declared before the runtime and the state, so it is still there when they are destroyed.
    support::ScriptedService server{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications"};
    std::atomic<std::uint32_t> next_id{0};
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    std::unique_ptr<rt::Runtime> runtime =
        std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3});
    linux::ServiceOptions options{};
    // Atomic because window events may be reported from a thread other than the one that reads the
    // count.
    std::atomic<int> focus_observed{0};
    std::unique_ptr<NotifyState> state;
};

TEST_F(NotifyTest, PostsTheBannerAsTheNotificationServiceExpects) {
    auto& notify = make(Mode::desktop);
    ASSERT_TRUE(support::wait_until([&] { return changes().size() == 1; }));  // the first probe
    EXPECT_EQ(changes()[0].payload.dump(), ok_status);
    // The title carries a space in front and a line break at the end, neither of which may reach
    // the server.
    EXPECT_EQ(notify.show(ShowRequest{.title = " Build done \n", .route = "  "}), true);
    ASSERT_TRUE(support::wait_until([&] { return server.calls("Notify").size() == 1; }));
    // The arguments are app name, id to replace (0 for a new banner), icon, title, body, actions,
    // hints and time-out, where -1 leaves the time to the server. The 'default' action makes a
    // click on the banner itself come back as ActionInvoked.
    EXPECT_EQ(server.calls("Notify")[0].arguments,
              "('My Corvane', uint32 0, 'my-corvane', 'Build done', '', ['default', 'Open'], "
              "{'desktop-entry': <'My Corvane'>, 'urgency': <byte 0x01>}, -1)");
    // A title that is blank after cleaning is an error from show and a plain false from
    // host_banner. The count stays at 1 and the log stays empty, so neither attempt goes further.
    EXPECT_EQ(notify.show(ShowRequest{.title = " \r\n "}), std::unexpected(ShowError::empty_title));
    EXPECT_FALSE(notify.host_banner(" \n ", std::nullopt));
    EXPECT_EQ(server.calls("Notify").size(), 1u);
    EXPECT_TRUE(logs.take_messages().empty());
}

TEST_F(NotifyTest, NoBannerForWhatThePersonIsLookingAt) {
    struct Case {
        std::string_view name;
        std::vector<ViewFacts> views;
        AssistantPresence assistant;
        std::optional<std::string> target;
        std::optional<bool> elsewhere;
        bool posted;
    };
    // With elsewhere absent or false, a banner is held back when the window it belongs to is shown
    // while the app has the focus; true overrides that. Facts left unset, as after a failed query,
    // count as shown. The target is matched exactly: "Assistant" is not "assistant", so that row
    // follows the rule for main.
    const Case cases[] = {
        {"main focused and shown", {view("main", true, false, true)}, {}, {}, {}, false},
        {"elsewhere always posts", {view("main", true, false, true)}, {}, {}, true, true},
        {"elsewhere false counts as absent", {view("main", true, false, true)}, {}, {}, false, false},
        {"minimised main while focused", {view("main", true, true, true)}, {}, {}, {}, true},
        {"app not active", {view("main", true, false, false)}, {}, {}, {}, true},
        {"only a browser view shown",
         {view("main", false, false, false), view("agent-view-1", true, false, true)}, {}, {}, {}, true},
        {"failed queries count as shown",
         {ViewFacts{.label = "main", .focused = true}}, {}, {}, {}, false},
        {"assistant focused: the main app's banner is posted",
         {view("main", true, false, false), view("assistant", true, false, true)}, {true, true}, {}, {}, true},
        {"assistant focused: its own banner is not",
         {view("main", true, false, false), view("assistant", true, false, true)}, {true, true}, "assistant", {}, false},
        {"target in another letter case follows the main app",
         {view("main", true, false, false), view("assistant", true, false, true)}, {true, true}, "Assistant", {}, true},
    };
    // The port's lambda reads this variable by reference, so a new value in the loop reaches the
    // running state without another make.
    AssistantPresence presence{};
    auto& notify = make(Mode::desktop, AssistantPort{.available = [] { return true; },
                                                     .presence = [&] { return presence; },
                                                     .open_for_click = {}});
    // Runs over the whole table, since the server keeps its record from row to row. A row that
    // must not post leaves the number where it was.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows->set_views(c.views);
        presence = c.assistant;
        EXPECT_EQ(notify.show(ShowRequest{.title = "t", .elsewhere = c.elsewhere, .target = c.target}), c.posted);
        if (c.posted) ++expected;
        EXPECT_TRUE(support::wait_until([&] { return server.calls("Notify").size() == expected; }));
    }
}

TEST_F(NotifyTest, AssistantTargetWithoutAnAssistantFollowsTheMainApp) {
    // No port is passed, so nothing vouches for an assistant and its target is judged by main:
    // shown and focused holds the banner back, minimised lets it through even though focus is
    // still reported.
    auto& notify = make(Mode::desktop);
    windows->set_views({view("main", true, false, true)});
    EXPECT_EQ(notify.show(ShowRequest{.title = "t", .target = "assistant"}), false);
    windows->set_views({view("main", true, true, true)});
    EXPECT_EQ(notify.show(ShowRequest{.title = "t", .target = "assistant"}), true);
}

TEST_F(NotifyTest, ClicksLeadToTheirRoutesOnceAndOnlyToMain) {
    auto& notify = make(Mode::desktop);
    // D-Bus does not keep signals for later subscribers, so a click sent before the listener is
    // ready would be lost.
    ASSERT_TRUE(support::wait_until([&] { return notify.service().is_listening(); }));
    // Main is visible but not focused, so banners are posted. The second window is there to show
    // that a click event goes to main and not to the others.
    windows->set_views({view("main", true, false, false), view("call", true, false, false)});

    ASSERT_EQ(notify.show(ShowRequest{.title = "routed", .route = "/items/4"}), true);  // id 1
    ASSERT_TRUE(remembered(1));
    server.emit("ActionInvoked", "(uint32 1, 'reply')");  // not the default action: left in place
    server.emit("ActionInvoked", "(uint32 1, 'default')");
    ASSERT_TRUE(support::wait_until([&] { return clicks().size() == 1; }));
    EXPECT_EQ(clicks()[0].label, "main");
    EXPECT_EQ(clicks()[0].payload.dump(), R"({"route":"/items/4"})");

    ASSERT_EQ(notify.show(ShowRequest{.title = "closed", .route = "/items/5"}), true);  // id 2
    ASSERT_TRUE(remembered(2));
    // Closing a banner drops its route, so the click on id 2 that follows finds nothing and has no
    // effect.
    server.emit("NotificationClosed", "(uint32 2, uint32 2)");
    server.emit("ActionInvoked", "(uint32 2, 'default')");
    server.emit("ActionInvoked", "(uint32 1, 'default')");  // taken already
    server.emit("ActionInvoked", "(uint32 99, 'default')");  // another program's banner

    // A blank route counts as none: the click brings main forward but emits no event. That makes
    // it a good end marker, with two forwards, from ids 1 and 3, against a single notify:clicked.
    ASSERT_EQ(notify.show(ShowRequest{.title = "no route", .route = " \n "}), true);  // id 3
    ASSERT_TRUE(remembered(3));
    server.emit("ActionInvoked", "(uint32 3, 'default')");
    // Signals are handled in order, so once the last click brought main
    // forward, the ones before it have had their effect.
    ASSERT_TRUE(support::wait_until([&] { return windows->forwarded().size() == 2; }));
    EXPECT_EQ(windows->forwarded(), (std::vector<std::string>{"main", "main"}));
    EXPECT_EQ(clicks().size(), 1u);
}

TEST_F(NotifyTest, BannersAndClicksFollowARestartedSessionBus) {
    auto& notify = make(Mode::desktop);
    ASSERT_TRUE(support::wait_until([&] { return notify.service().is_listening(); }));
    windows->set_views({view("main", true, false, false)});
    ASSERT_EQ(notify.show(ShowRequest{.title = "before", .route = "/items/1"}), true);
    ASSERT_TRUE(remembered(1));

    auto& bus = bus_environment.bus();
    bus.stop();
    // Waits until the loss of the bus has been noticed, so the next banner is sure to meet a
    // missing bus.
    ASSERT_TRUE(support::wait_until([&] { return !notify.service().is_listening(); }));
    // A banner while the bus is away fails; the listener is not given up.
    ASSERT_EQ(notify.show(ShowRequest{.title = "away"}), true);
    std::vector<std::string> warned;
    // take_messages hands over the lines and clears them, so matching ones are gathered across
    // polls. The log is the place to look because show has already answered true: it reports the
    // decision to post, not the delivery.
    ASSERT_TRUE(support::wait_until([&] {
        for (auto& line : logs.take_messages())
            if (line.starts_with("notify: banner failed")) warned.push_back(line);
        return !warned.empty();
    }));
    EXPECT_TRUE(warned[0].starts_with("notify: banner failed: session bus: ")) << warned[0];

    bus.start();
    // The new daemon has a notification server of its own, as a desktop's
    // comes back with the bus.
    support::ScriptedService again{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications"};
    // A fixed id that differs from the 1 given out before the restart, so the route found below
    // can belong to no earlier banner.
    again.reply("Notify", support::DbusReply::value("(uint32 7,)"));
    ASSERT_EQ(notify.show(ShowRequest{.title = "after", .route = "/items/7"}), true);
    ASSERT_TRUE(support::wait_until([&] { return again.calls("Notify").size() == 1; }));
    ASSERT_TRUE(remembered(7));
    // Listening must have resumed by itself, without another make or init.
    EXPECT_TRUE(notify.service().is_listening());
    again.emit("ActionInvoked", "(uint32 7, 'default')");
    ASSERT_TRUE(support::wait_until([&] { return clicks().size() == 1; }));
    EXPECT_EQ(clicks()[0].payload.dump(), R"({"route":"/items/7"})");
    // The service from before the restart saw the first banner and nothing after it.
    EXPECT_EQ(server.calls("Notify").size(), 1u);
}

// Walks through error, error, malformed reply, success, malformed reply. The first failure is
// logged and silences the next two, the success lifts that, and the last failure is logged again:
// two warnings from four failures.
TEST_F(NotifyTest, FailedPostsWarnOnceUntilOnePostSucceeds) {
    auto& notify = make(Mode::desktop);
    server.reply("Notify", support::DbusReply::error("org.freedesktop.DBus.Error.Failed", "server full"));
    ASSERT_TRUE(notify.show(ShowRequest{.title = "a"}));
    ASSERT_TRUE(notify.show(ShowRequest{.title = "b"}));
    // The reply may be changed once both calls have arrived; earlier, b could be answered by the
    // next script instead of the error.
    ASSERT_TRUE(support::wait_until([&] { return server.calls("Notify").size() == 2; }));
    server.reply("Notify", support::DbusReply::value("('not an id',)"));
    ASSERT_TRUE(notify.show(ShowRequest{.title = "c"}));
    ASSERT_TRUE(support::wait_until([&] { return server.calls("Notify").size() == 3; }));
    server.reply("Notify", support::DbusReply::value("(uint32 5,)"));
    ASSERT_TRUE(notify.show(ShowRequest{.title = "d"}));
    // A success counts once its reply has been handled, so the test waits for the route of id 5
    // before it scripts the next failure.
    ASSERT_TRUE(remembered(5));
    server.reply("Notify", support::DbusReply::value("('still not an id',)"));
    ASSERT_TRUE(notify.show(ShowRequest{.title = "e"}));
    // Only the banner lines: a status probe slowed down by a loaded machine
    // may log its own.
    std::vector<std::string> warned;
    ASSERT_TRUE(support::wait_until([&] {
        for (auto& line : logs.take_messages())
            if (line.starts_with("notify: banner failed")) warned.push_back(line);
        return warned.size() == 2;
    }));
    EXPECT_EQ(warned[0], "notify: banner failed: Notify: GDBus.Error:org.freedesktop.DBus.Error.Failed: server full");
    // A reply of the wrong type is described by D-Bus signatures: u is the unsigned id that was
    // expected, s the string that came.
    EXPECT_EQ(warned[1], "notify: banner failed: Notify reply: expected (u), got (s)");
}

TEST_F(NotifyTest, HostBannersNeedARecordedStatusThatShowsBanners) {
    // Has to be scripted before make, since the first probe starts there and must find no service.
    server.reply("GetServerInformation", support::DbusReply::error("org.freedesktop.DBus.Error.Failed", "not yet"));
    auto& notify = make(Mode::desktop);
    ASSERT_TRUE(support::wait_until([&] { return !logs.take_messages().empty(); }));  // the first probe failed
    EXPECT_FALSE(notify.host_banner("disk low", std::nullopt));  // nothing recorded yet
    EXPECT_EQ(logs.take_messages(),
              std::vector<std::string>{
                  "notify: host banner held — notifications are not allowed and shown on this computer"});
    server.reply("GetServerInformation", support::DbusReply::value("('scripted', 'corvane', '1.0', '1.2')"));
    // The app is allowed but banners are off, which is recorded as silent and is not enough for a
    // host banner. The held message is not logged a second time, as no post has succeeded since
    // the first.
    set_gnome(true, false);
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(notify.host_banner("disk low", "free some space"));  // silent banners
    EXPECT_TRUE(logs.take_messages().empty());
    set_gnome(true, true);
    ASSERT_TRUE(refresh());
    // Title and body are both cleaned: " free \n some space " becomes "free some space", its two
    // lines joined by one space.
    EXPECT_TRUE(notify.host_banner(" disk low ", " free \n some space "));
    ASSERT_TRUE(support::wait_until([&] { return server.calls("Notify").size() == 1; }));
    EXPECT_NE(server.calls("Notify")[0].arguments.find("'disk low', 'free some space'"), std::string::npos);
    // The post has to be through before the app is switched off, or the warning could still be
    // silenced when the next banner is held.
    ASSERT_TRUE(remembered(1));
    set_gnome(false, true);
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(notify.host_banner("again", std::nullopt));  // the success let the warning out again
    EXPECT_EQ(logs.take_messages().size(), 1u);
}

TEST_F(NotifyTest, ProbesAnnounceOnlyChangesAndFailuresRecordNothing) {
    auto& notify = make(Mode::desktop);
    ASSERT_TRUE(support::wait_until([&] { return changes().size() == 1; }));
    // refresh returns once the probe is done, so the number of events can be checked straight away
    // without polling.
    ASSERT_TRUE(refresh());
    EXPECT_EQ(changes().size(), 1u);  // same answers, no event

    set_gnome(false, false);
    auto blocked = refresh();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->banners, Banners::blocked);
    ASSERT_EQ(changes().size(), 2u);
    EXPECT_EQ(changes()[1].payload["banners"], "blocked");

    // A failed probe hands its error to the caller and leaves the rest alone: the recorded status
    // stays blocked and no third event follows.
    server.reply("GetServerInformation", support::DbusReply::error("org.freedesktop.DBus.Error.Failed", "gone"));
    auto missing = refresh();
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_message(missing.error()), "no notification service on the session bus");
    EXPECT_EQ(notify.status()->banners, Banners::blocked);
    EXPECT_EQ(changes().size(), 2u);
}

TEST_F(NotifyTest, UnreadableGnomeSettingsAllowBanners) {
    // A program that cannot be started leaves both switches without an answer, and a missing
    // answer counts as allowed. The announced status therefore equals that of a desktop with
    // banners on.
    options.gsettings = "/nonexistent/gsettings";
    make(Mode::desktop);
    ASSERT_TRUE(support::wait_until([&] { return changes().size() == 1; }));
    EXPECT_EQ(changes()[0].payload.dump(), ok_status);
    EXPECT_EQ(state->service().gsettings_bool({"get", "no.such.schema", "key"}), std::nullopt);
    options.gsettings = "gsettings";
}

TEST_F(NotifyTest, FocusReReadsTheSettingsAndWindowEventsReachPresence) {
    auto& notify = make(Mode::desktop);
    ASSERT_TRUE(support::wait_until([&] { return changes().size() == 1; }));
    // Written straight to the settings while the state is running, so the change goes unnoticed
    // until something probes again. The focused event at the end of the list has to bring that
    // about.
    set_gnome(true, false);
    // These five kinds are passed on to observe_focus. close_requested is sent separately and must
    // not be, so the counter ends at 5 and not 6.
    const WindowEventKind observed[] = {WindowEventKind::resized, WindowEventKind::moved, WindowEventKind::unfocused,
                                        WindowEventKind::destroyed, WindowEventKind::focused};
    for (auto kind : observed) notify.on_window_event("main", kind);
    notify.on_window_event("main", WindowEventKind::close_requested);
    EXPECT_EQ(focus_observed.load(), 5);
    ASSERT_TRUE(support::wait_until([&] { return changes().size() == 2; }));
    EXPECT_EQ(changes()[1].payload["banners"], "silent");
}

TEST_F(NotifyTest, HeadlessIsInertApartFromTheBadge) {
    auto& notify = make(Mode::headless);
    windows->set_views({view("main", true, false, true)});
    EXPECT_EQ(notify.show(ShowRequest{.title = "a"}), false);
    // On the desktop elsewhere = true posts whatever the windows show; without a bundle even that
    // is refused.
    EXPECT_EQ(notify.show(ShowRequest{.title = "b", .elsewhere = true}), false);
    EXPECT_FALSE(notify.host_banner("c", std::nullopt));
    EXPECT_FALSE(notify.in_view_now());
    // The second line stands once although three banners were refused, two from show and one from
    // host_banner.
    EXPECT_EQ(logs.take_messages(), (std::vector<std::string>{
                                        "notify: no bundle — banners are inert (the badge still works)",
                                        "notify: banner dropped — no bundle identifier"}));
    EXPECT_FALSE(notify.status());  // no probe of its own
    // An explicit refresh still works here: it records the fixed headless status and announces it
    // once.
    auto status = refresh();
    ASSERT_TRUE(status);
    EXPECT_EQ(to_json(*status).dump(), to_json(headless_status()).dump());
    ASSERT_EQ(changes().size(), 1u);
    // In desktop mode this event starts a probe. Here it must cause no call to the server, which
    // the empty call list below confirms.
    notify.on_window_event("main", WindowEventKind::focused);
    notify.set_badge(2);
    EXPECT_EQ(windows->badges().size(), 1u);
    EXPECT_TRUE(server.calls().empty());  // never spoke to the notification server
    EXPECT_FALSE(notify.service().is_listening());
}

TEST_F(NotifyTest, BadgeGoesOutOnlyWhenTheCountChangesAndMainExists) {
    auto& notify = make(Mode::desktop);
    notify.set_badge(0);  // the initial count
    notify.set_badge(4);  // no main window: stored only
    windows->set_views({view("main", true, false, false)});
    // 4 is already the stored count from the call without a window, so this is no change and
    // nothing goes out although main now exists.
    notify.set_badge(4);
    EXPECT_TRUE(windows->badges().empty());
    // Of the six calls from here on, four change the count: to 3, to 0, to 5, and back to 0 at
    // sign-out. Those four go out, with 0 sent as an absent number.
    notify.set_badge(3);
    notify.set_badge(3);
    notify.set_badge(0);
    notify.on_signed_out();  // already 0
    notify.set_badge(5);
    notify.on_signed_out();
    const std::string entry{desktop_entry};
    EXPECT_EQ(windows->badges(), (std::vector<BadgeRequest>{{"main", 3, entry},
                                                            {"main", std::nullopt, entry},
                                                            {"main", 5, entry},
                                                            {"main", std::nullopt, entry}}));
    EXPECT_EQ(entry, "My Corvane.desktop");

    logs.clear();
    windows->fail_badge("no launcher");
    // Both requests fail, but the second must add no line: a badge failure is reported once while
    // the failures go on.
    notify.set_badge(1);
    notify.set_badge(2);
    EXPECT_EQ(logs.take_messages(), std::vector<std::string>{"notify: badge failed: no launcher"});
}

TEST_F(NotifyTest, InViewNeedsFocusAndAShownWindowOfAnyKind) {
    auto& notify = make(Mode::desktop);
    struct Case {
        std::vector<ViewFacts> views;
        bool in_view;
    };
    // Focus and visibility may come from different windows: in the fourth row main has the focus
    // but is hidden while another view is shown, and the app counts as in view. The last row has
    // no answers at all: unknown visibility would count as shown, but unknown focus does not count
    // as focus.
    const Case cases[] = {
        {{view("main", true, false, true)}, true},
        {{view("main", true, true, true)}, false},
        {{view("main", true, false, false)}, false},
        {{view("main", false, false, true), view("agent-view-2", true, false, false)}, true},
        {{ViewFacts{.label = "main", .visible = std::nullopt, .minimized = std::nullopt, .focused = std::nullopt}},
         false},
    };
    for (const auto& c : cases) {
        windows->set_views(c.views);
        EXPECT_EQ(notify.in_view_now(), c.in_view);
    }
}

TEST_F(NotifyTest, LaunchesAreTakenOnceAndDroppedAtSignOut) {
    auto& notify = make(Mode::headless);
    notify.add_launch(Launch{.id = "a", .route = "/x", .for_assistant = false});
    // Left untaken, so that signing out has something to drop.
    notify.add_launch(Launch{.id = "b", .route = std::nullopt, .for_assistant = true});
    auto taken = notify.take_launch("a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->route, "/x");
    EXPECT_FALSE(notify.take_launch("a"));
    notify.on_signed_out();
    EXPECT_FALSE(notify.take_launch("b"));
}

TEST_F(NotifyTest, ClickForTheAssistantOpensItOnlyWhenAvailable) {
    std::vector<std::optional<std::string>> opened;
    // Read by the port through a reference, which lets the test switch the assistant on between
    // two clicks on the same state.
    bool available = false;
    auto& notify = make(Mode::headless, AssistantPort{.available = [&] { return available; },
                                                      .presence = {},
                                                      .open_for_click = [&](std::string event,
                                                                            std::optional<std::string> route) {
                                                          EXPECT_EQ(event, "notify:clicked");
                                                          opened.push_back(std::move(route));
                                                      }});
    windows->set_views({view("main", false, true, false)});
    notify.activate_target("/a", true);  // not available: the main window
    available = true;
    // With the assistant available the click goes to open_for_click and leaves main alone. That is
    // why the checks below find one forward and one event, both from the first click.
    notify.activate_target("/b", true);
    EXPECT_EQ(opened, (std::vector<std::optional<std::string>>{"/b"}));
    EXPECT_EQ(windows->forwarded(), std::vector<std::string>{"main"});
    ASSERT_EQ(clicks().size(), 1u);
    EXPECT_EQ(clicks()[0].payload.dump(), R"({"route":"/a"})");
}

TEST_F(NotifyTest, OpeningSettingsStartsTheControlCentreOrSaysWhy) {
    support::TempDir folder;
    const auto script = folder / "control-center";
    const auto marker = folder / "arguments";
    // The script writes its arguments to a file, which shows both that it was started and what it
    // was given.
    support::write_file(script, fmt::format("#!/bin/sh\necho \"$@\" > {}\n", marker.string()));
    // The script is started directly as a program, which needs the execute bit.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    options.control_center = script.string();
    auto& notify = make(Mode::headless);
    ASSERT_TRUE(notify.open_settings());
    // The shell creates the file before echo writes to it, so its existence is not enough; the
    // wait also asks for content.
    ASSERT_TRUE(support::wait_until([&] { return std::filesystem::exists(marker) && !support::read_file(marker).empty(); }));
    EXPECT_EQ(support::read_file(marker), "notifications\n");

    // make builds the new state before it lets go of the old one, so the old one is dropped here
    // to keep the two from overlapping.
    state.reset();
    options.control_center = "/nonexistent/gnome-control-center";
    auto& missing = make(Mode::headless);
    auto failed = missing.open_settings();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(linux::to_message(failed.error()).starts_with("could not open Settings: ")) << linux::to_message(failed.error());
}

}  // namespace
}  // namespace corvane::notify
