// Applying a beat's orders once through the ledger and answering them.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <set>

#include "orders_fixture.h"

#include <fmt/format.h>

#include "agents/engines/state.h"
#include "agents/orders/frame/frame.h"
#include "agents/orders/owners.h"
#include "agents/orders/worker.h"
#include "agents/provisioning/upgrade/upgrade.h"
#include "framework/app.h"
#include "machine/state.h"
#include "shutdown/shutdown.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/failing_ops.h"
#include "support/log_capture.h"
#include "support/tasks.h"
#include "update/update.h"
#include "updater/fixture.h"

namespace corvane::agents::orders {
namespace {

constexpr std::string_view failed_text = "failed: this order is not available in this build yet";

Order order_of(std::uint64_t id, std::string kind, std::string_view args = "{}") {
    return Order{.id = id, .kind = order_kind_of(kind), .args = Json::parse(args)};
}

std::string state_of(const std::string& ledger, std::uint64_t id) {
    const auto parsed = Json::parse(ledger);
    return parsed["orders"][std::to_string(id)]["state"].get<std::string>();
}

using OrdersWorker = OrdersFixture;

TEST_F(OrdersWorker, PostsInOrderMarksDoneAndRepostsWithoutRunningAgain) {
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    beat(order_of(9, "repo_usage", R"({"repository":"o/n"})"));
    // No folder holds o/n here.
    ASSERT_EQ(posts(), (std::vector<std::string>{R"({"uid":"m-1","id":9,"ok":false,"error":"no_folder"})"}));
    EXPECT_EQ(state_of(ledger_bytes(), 9), "done");
    EXPECT_TRUE(machine().take_kick_now());
    beat(order_of(9, "repo_usage", R"({"repository":"o/n"})"));
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(posts()[1], posts()[0]);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"repository 9 repo_usage"});
}

// A kind of a newer platform is refused, and the ledger keeps its word as
// sent.
TEST_F(OrdersWorker, AnUnknownKindIsRefusedAndItsWordKept) {
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    beat(parse(Json::parse(R"({"orders":[{"id":3,"kind":"Printer_add \u00e9","args":{}}]})")));
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"uid":"m-1","id":3,"ok":false,"error":"unknown_kind"})"}));
    EXPECT_EQ(ledger_bytes(), R"({"orders":{"3":{"state":"done","kind":"Printer_add é","at":1700000000,)"
                              R"("answer":{"ok":false,"error":"unknown_kind"}}}})");
    EXPECT_TRUE(log.lines().empty());
}

// The owners of these kinds have not landed; the lists shrink as they do.
void expect_not_available(OrdersFixture& fixture, const std::vector<Order>& absent, std::size_t owner_calls) {
    fixture.platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    fixture.beat(absent);
    const auto sent = fixture.posts();
    ASSERT_EQ(sent.size(), absent.size());
    const auto ledger = Json::parse(fixture.ledger_bytes());
    for (std::size_t i = 0; i < absent.size(); ++i) {
        SCOPED_TRACE(word_of(absent[i].kind));
        EXPECT_EQ(sent[i], fmt::format(R"({{"uid":"m-1","id":{},"ok":false,"error":"{}"}})", absent[i].id, failed_text));
        EXPECT_EQ(ledger["orders"][std::to_string(absent[i].id)]["state"], "done");
    }
    const auto called = fixture.log.lines();
    EXPECT_EQ(called.size(), owner_calls);
    fixture.beat(absent);
    EXPECT_EQ(fixture.posts().size(), 2 * absent.size());
    EXPECT_EQ(fixture.log.lines(), called);
}

TEST_F(OrdersWorker, KindsWhoseOwnersAreAbsentAnswerThatTheyAreNotAvailable) {
    expect_not_available(*this, {
                                    order_of(4, "github_check"),
                                    order_of(5, "github_connect"),
                                    order_of(6, "github_disconnect"),
                                },
                          3);
}

TEST_F(OrdersWorker, AnEngineUpdateAnswersWithTheUpdateCommandsText) {
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    const auto held = upgrade::Updating::begin(app->state<engines::EnginesState>(), *app, engines::EngineId::codex);
    ASSERT_TRUE(held);
    beat(order_of(7, "engine_update", R"({"engine":"codex"})"));
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0],
              R"({"uid":"m-1","id":7,"ok":false,"error":"failed: Codex is already updating — wait for it to finish"})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"engine_update codex"});
}

// Google orders run on a desktop only; without their owner nothing is
// bound, stopped or removed.
class OrdersDesktop : public OrdersFixture {
protected:
    void SetUp() override { build(false); }
};

TEST_F(OrdersDesktop, GoogleKindsWithoutTheirOwnerAnswerThatTheyAreNotAvailable) {
    const std::string local = "0123456789abcdef0123456789abcdef";
    const auto with_local = [&local](std::string text) {
        for (auto at = text.find("LOCAL"); at != std::string::npos; at = text.find("LOCAL")) text.replace(at, 5, local);
        return text;
    };
    expect_not_available(
        *this,
        {
            order_of(8, "google_connect",
                     with_local(R"({"group":1,"agent":2,"ownership_epoch":3,"account":4,"local":"LOCAL","mode":"here"})")),
            order_of(9, "google_disconnect", with_local(R"({"account":4,"local":"LOCAL"})")),
        },
        0);
    EXPECT_TRUE(platform.requests().size() == 4u);
}

TEST_F(OrdersWorker, StatusesDecideWhetherTheAnswerWasAccepted) {
    const Order order = order_of(5, "github_check");
    replies({404});
    beat(order);
    EXPECT_EQ(state_of(ledger_bytes(), 5), "done");
    EXPECT_TRUE(machine().take_kick_now());

    std::filesystem::remove(ledger_file());
    replies({500});
    beat(order);
    EXPECT_EQ(ledger_bytes(), fmt::format(R"({{"orders":{{"5":{{"state":"applying","kind":"github_check","at":1700000000,)"
                                          R"("answer":{{"ok":false,"error":"{}"}}}}}}}})",
                                          failed_text));
    EXPECT_FALSE(machine().take_kick_now());
    replies({200});
    beat(order);
    EXPECT_EQ(state_of(ledger_bytes(), 5), "done");
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(posts()[2], posts()[1]);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"github github_check", "github github_check"}));
}

TEST_F(OrdersWorker, A401RefreshesOnceAndNeverTriesAThirdTime) {
    platform.reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"tok2"}})");
    replies({401, 200});
    beat(order_of(5, "github_check"));
    EXPECT_EQ(state_of(ledger_bytes(), 5), "done");
    std::vector<std::string> tokens;
    for (const auto& request : platform.requests())
        if (request.path() == result_path) tokens.push_back(request.header("Authorization").value_or(""));
    EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer tok", "Bearer tok2"}));

    platform.reply("POST", "/api/refresh_token", 200, R"({"status":true,"data":{"access_token":"tok3"}})");
    replies({401, 401, 200});
    beat(order_of(6, "github_check"));
    EXPECT_EQ(posts().size(), 4u);
    EXPECT_EQ(state_of(ledger_bytes(), 6), "applying");
}

// A ledger that cannot be read may hold a whole record: nothing runs, and
// nothing writes over it.
TEST_F(OrdersWorker, AnUnreadableLedgerRefusesTheRunAndStays) {
    std::filesystem::create_directories(ledger_file());
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    beat({order_of(1, "repo_clone", R"({"repository":"o/n"})"), order_of(2, "github_check")});
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"uid":"m-1","id":1,"ok":false,"error":"ledger_unwritable"})",
                                                 R"({"uid":"m-1","id":2,"ok":false,"error":"ledger_unwritable"})"}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(std::filesystem::is_directory(ledger_file()));
    EXPECT_FALSE(std::filesystem::exists(durable::with_suffix(ledger_file(), ".tmp")));
    std::size_t warnings = 0;
    for (const auto& line : logs.take())
        if (line.level == log::Level::warn && line.message.starts_with("orders: the order ledger could not be read ("))
            ++warnings;
    EXPECT_EQ(warnings, 1u);
}

TEST_F(OrdersWorker, AnApplyingMarkThatCannotBeSavedRunsNothing) {
    struct NoFsync final : durable::FileOps {
        int fsync(int) override {
            errno = EIO;
            return -1;
        }
    };
    static NoFsync no_fsync;
    orders_state(*app).ledger_ops = &no_fsync;
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    beat(order_of(3, "github_check"));
    EXPECT_EQ(posts(), std::vector<std::string>{R"({"uid":"m-1","id":3,"ok":false,"error":"ledger_unwritable"})"});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(ledger_file()));
    const auto lines = logs.take_messages();
    EXPECT_NE(std::ranges::find_if(lines, [](const std::string& line) {
                  return line.starts_with("orders: could not mark an order applying: ");
              }),
              lines.end());
    EXPECT_NE(std::ranges::find(lines, "orders: github_check order 3 refused"), lines.end());
}

// A mark whose save failed does not stay, on disk either when only the
// folder's flush failed: the refused order never ran, so delivered again it
// runs.
TEST_F(OrdersWorker, AnOrderWhoseApplyingMarkWasNotSavedRunsWhenDeliveredAgain) {
    using Step = support::FailingWrites::Step;
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    std::vector<std::string> expected;
    std::uint64_t id = 3;
    for (const auto step : {Step::rename, Step::flush_folder}) {
        SCOPED_TRACE(id);
        support::FailingWrites failing{"orders.json", step};
        orders_state(*app).ledger_ops = &failing;
        beat(order_of(id, "github_check"));
        orders_state(*app).ledger_ops = &durable::system_ops();
        EXPECT_EQ(failing.failed(), 1u);
        beat(order_of(id, "github_check"));
        expected.push_back(fmt::format(R"({{"uid":"m-1","id":{},"ok":false,"error":"ledger_unwritable"}})", id));
        expected.push_back(fmt::format(R"({{"uid":"m-1","id":{},"ok":false,"error":"{}"}})", id, failed_text));
        ++id;
    }
    EXPECT_EQ(posts(), expected);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"github github_check", "github github_check"}));
}

TEST_F(OrdersWorker, AnUpdateBegunAtAnotherVersionAnswersTheRunningOne) {
    support::write_file(ledger_file(), R"({"orders":{"1":{"state":"applying","kind":"app_update_install","at":1700000000,)"
                                       R"("from_version":"1.0.0"},"2":{"state":"applying","kind":"app_update_install",)"
                                       R"("at":1700000000,"from_version":"1.1.0"}}})");
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    beat({order_of(1, "app_update_install"), order_of(2, "app_update_install")});
    EXPECT_EQ(posts(), (std::vector<std::string>{R"({"uid":"m-1","id":1,"ok":true,"result":{"version":"1.1.0"}})",
                                                 R"({"uid":"m-1","id":2,"ok":false,"error":"interrupted"})"}));
}

// The program's self-update on a signed feed, with nothing to end the
// program after an install: its restart is declined.
struct UpdateFeed {
    explicit UpdateFeed(framework::App& app) {
        support::write_file(appimage, "old program");
        auto& runtime = app.state<rt::Runtime>();
        app.manage<update::UpdateState>(update::UpdateDeps{
            .runtime = &runtime,
            .client = feed.client(runtime),
            .feed_endpoints = {feed.feed_url()},
            .pubkey = signer.pubkey(),
            .running_version = std::string{OrdersFixture::version},
            .download = feed.download(),
            .appimage_path = [path = appimage]() -> std::optional<std::filesystem::path> { return path; },
        });
    }
    // The feed offers the artifact, signed when `verifies`, else over other bytes.
    void offer(bool verifies) { feed.offer("1.2.0", signer.sign(verifies ? artifact : "something else")); }
    [[nodiscard]] std::size_t downloads() const {
        const auto all = feed.server.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            all, [](const auto& request) { return request.path() == corvane::testing::artifact_path; }));
    }

    static constexpr std::string_view artifact = "new program";
    support::TempDir keys;
    corvane::testing::Signer signer{keys.path(), "release"};
    corvane::testing::Feed feed;
    std::filesystem::path appimage = keys / "My_Corvane.AppImage";
};

// A failed install is final: it is answered at once and leaves the running
// set, so a re-delivery is not held back behind it.
TEST_F(OrdersWorker, AFailedUpdateIsAnsweredAtOnce) {
    UpdateFeed update{*app};
    update.offer(false);
    update.feed.artifact(std::string{UpdateFeed::artifact});
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    beat(order_of(1, "app_update_install"));
    EXPECT_EQ(posts(), std::vector<std::string>{R"({"uid":"m-1","id":1,"ok":false,)"
                                                R"("error":"failed: Update could not be verified; nothing was changed"})"});
    EXPECT_EQ(state_of(ledger_bytes(), 1), "done");
    EXPECT_TRUE(running(*app).empty());
    EXPECT_EQ(support::read_file(update.appimage), "old program");
}

// An install begun elsewhere (the page, the check loop) is held in its
// download while an update order comes: the order waits for that install
// without holding the worker, and is answered when it ends.
void expect_answered_at_the_install_end(OrdersFixture& fixture, UpdateFeed& update, bool verifies,
                                        std::string_view error) {
    update.offer(verifies);
    std::promise<void> open;
    update.feed.server.respond("GET", std::string{corvane::testing::artifact_path},
                               [opened = open.get_future().share()](const support::RecordedRequest&) {
                                   opened.wait();
                                   return support::FakeReply{.status = 200, .body = std::string{UpdateFeed::artifact}};
                               });
    struct Opens {
        std::promise<void>& open;
        ~Opens() { open.set_value(); }
    };
    auto& runtime = fixture.app->state<rt::Runtime>();
    std::future<update::StatusOutcome> elsewhere;
    {
        const Opens opens{open};
        elsewhere = support::start(runtime, update::install(*fixture.app));
        ASSERT_TRUE(support::wait_until([&] { return update.downloads() == 1; }, std::chrono::seconds(30)));
        fixture.platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
        fixture.beat(order_of(1, "app_update_install"));
        EXPECT_TRUE(fixture.posts().empty());
        EXPECT_EQ(running(*fixture.app), std::set<std::uint64_t>{1});
    }
    // Posted, then marked done, before the later answer lets go of the ledger.
    ASSERT_TRUE(support::wait_until(
        [&] { return !fixture.posts().empty() && orders_state(*fixture.app).worker.available() == 1; },
        std::chrono::seconds(30)));
    EXPECT_EQ(fixture.posts(), std::vector<std::string>{fmt::format(
                                   R"({{"uid":"m-1","id":1,"ok":false,"error":"failed: {}"}})", error)});
    EXPECT_EQ(state_of(fixture.ledger_bytes(), 1), "done");
    EXPECT_TRUE(running(*fixture.app).empty());
    ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(update.downloads(), 1u);
}

TEST_F(OrdersWorker, AnUpdateOrderDuringAnInstallThatFailsIsAnsweredWhenItFails) {
    UpdateFeed update{*app};
    expect_answered_at_the_install_end(*this, update, false, "Update could not be verified; nothing was changed");
}

TEST_F(OrdersWorker, AnUpdateOrderDuringARestartThatIsDeclinedIsAnswered) {
    constexpr std::string_view declined = "the update was installed but My Corvane did not restart";
    UpdateFeed update{*app};
    expect_answered_at_the_install_end(*this, update, true, declined);
    EXPECT_EQ(support::read_file(update.appimage), UpdateFeed::artifact);

    // A later order finds the restart declined already: answered at once,
    // with nothing downloaded again.
    beat(order_of(2, "app_update_install"));
    ASSERT_EQ(posts().size(), 2u);
    EXPECT_EQ(posts()[1], fmt::format(R"({{"uid":"m-1","id":2,"ok":false,"error":"failed: {}"}})", declined));
    EXPECT_EQ(update.downloads(), 1u);

    // While the program's end is under way, the next start answers.
    app->manage<shutdown::ShutdownState>();
    ASSERT_TRUE(app->state<shutdown::ShutdownState>().begin_cleanup());
    beat(order_of(3, "app_update_install"));
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(running(*app), std::set<std::uint64_t>{3});
}

// The first beat's run is held inside its order; a second beat finds the
// worker busy, drops its orders and is owed one beat.
TEST_F(OrdersWorker, OverlappingBeatsAreOwedAndKickOnce) {
    auto gate = std::make_shared<rt::Notify>();
    auto& owners = order_owners(*app);
    owners.github = [this, gate](framework::App&, GitHubKind kind, auth::AuthContext) {
        log.add(fmt::format("github {}", order_kind_words.to_word(order_kind_of(kind))));
        return [](std::shared_ptr<rt::Notify> held) -> boost::asio::awaitable<Answer> {
            co_await held->notified();
            co_return Answer::success();
        }(gate);
    };
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    on_beat(*app, {order_of(1, "github_check")}, auth().context().value());
    ASSERT_TRUE(support::wait_until([this] { return !log.lines().empty(); }));
    beat(order_of(2, "github_connect"));
    EXPECT_TRUE(orders_state(*app).owed.load());
    EXPECT_FALSE(machine().take_kick_now());
    gate->notify_one();
    ASSERT_TRUE(support::wait_until([this] { return machine().take_kick_now(); }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"github github_check"});
    EXPECT_FALSE(orders_state(*app).owed.load());
    EXPECT_EQ(posts(), std::vector<std::string>{R"({"uid":"m-1","id":1,"ok":true,"result":{}})"});
}

TEST_F(OrdersWorker, ALaterAnswerRecreatesAPrunedEntryAndFinishesIt) {
    platform.set_default_reply(support::FakeReply{.status = 200, .body = "{}"});
    set_running(*app, 8, true);
    support::run_task(app->state<rt::Runtime>(),
                      answer_later(*app, 8, OrderKind::google_mail_read, Answer::success(Json{{"body", "private"}})));
    EXPECT_EQ(posts(), std::vector<std::string>{R"({"uid":"m-1","id":8,"ok":true,"result":{"body":"private"}})"});
    EXPECT_EQ(ledger_bytes(),
              R"({"orders":{"8":{"state":"done","kind":"google_mail_read","at":1700000000,"answer":{"ok":true,"result":{}}}}})");
    EXPECT_TRUE(running(*app).empty());
}

TEST_F(OrdersWorker, AStaleSignInIsRefusedBeforeAnythingElse) {
    auto context = auth().context().value();
    auth::set_session(auth(), auth::Session{.token = "other", .user = {{"id", 8}}});
    const auto answer = support::run_task(app->state<rt::Runtime>(), run(*app, order_of(1, "no_such_kind"), context));
    EXPECT_EQ(answer, Answer::refused("auth_changed"));
}

}  // namespace
}  // namespace corvane::agents::orders
