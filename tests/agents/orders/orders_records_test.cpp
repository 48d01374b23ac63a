// The orders of a reply, their answers and the ledger file.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/orders/records/records.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::orders {
namespace {

Json reply_of(std::string_view orders) { return Json::parse(fmt::format(R"({{"orders":{}}})", orders)); }

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

TEST(OrderParse, SkipsMalformedElementsAndKeepsTheRest) {
    struct Case {
        std::string_view orders;
        std::vector<std::uint64_t> ids;
    };
    const Case cases[] = {
        {R"({"id":1,"kind":"x"})", {}},
        {R"([{"id":1,"kind":"a"},{"id":0,"kind":"b"},{"id":3,"kind":"c"}])", {1, 3}},
        {R"([{"id":-1,"kind":"a"},{"id":1.5,"kind":"a"},{"id":"2","kind":"a"},{"id":4}])", {}},
        {R"([{"id":1,"kind":"a","workspace":null},{"id":2,"kind":"a","workspace":0},{"id":3,"kind":"a","workspace":"7"}])",
         {1}},
        {R"([{"id":1,"kind":"a","by":"x"},{"id":2,"kind":"a","by":{"name":"n"}},{"id":3,"kind":"a","by":{"id":5}}])", {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orders);
        std::vector<std::uint64_t> ids;
        for (const auto& order : parse(reply_of(c.orders))) ids.push_back(order.id);
        EXPECT_EQ(ids, c.ids);
    }
    EXPECT_TRUE(parse(Json::object()).empty());
    const auto read = parse(reply_of(R"([{"id":9,"kind":"k","workspace":4,"by":{"id":5}}])"));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], (Order{.id = 9, .kind = order_kind_of("k"), .args = nullptr, .workspace = 4, .by = By{.id = 5, .name = ""}}));
}

TEST(OrderParse, NamesLoseControlsAndAreCutTo80ThenTrimmed) {
    struct Case {
        std::string name, kept;
    };
    const Case cases[] = {
        {std::string(100, 'a'), std::string(80, 'a')},
        {" \t \t ", ""},
        {"An\x01n\x7f\xc2\x85" "a", "Anna"},
        {" " + std::string(79, 'b') + "c ", std::string(79, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply{{"orders", Json::array({Json{{"id", 1}, {"kind", "k"}, {"by", {{"id", 2}, {"name", c.name}}}}})}};
        const auto read = parse(reply);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].by->name, c.kept);
    }
}

TEST(OrderAnswer, FailedTextsAreCutTo500Characters) {
    const auto failed = Answer::failed(std::string(600, 'x'));
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->size(), 500u);
    EXPECT_TRUE(failed.error->starts_with("failed: x"));
    std::string dashes;
    for (int i = 0; i < 600; ++i) dashes += "—";
    EXPECT_EQ(Answer::failed(dashes).error->size(), 8u + 492u * 3u);
    // Scrubbed before the cut: a token the cut goes through keeps none of
    // its secret.
    const std::string token = "sk-ant-oat01-" + std::string(95, 'Q');
    local_secrets::hide(token);
    EXPECT_EQ(Answer::failed(std::string(440, 'x') + " " + token).error, "failed: " + std::string(440, 'x') + " [secret hidden]");
    EXPECT_EQ(to_json(Answer::refused("bad_args")).dump(), R"({"ok":false,"error":"bad_args"})");
    EXPECT_EQ(to_json(Answer::success()).dump(), R"({"ok":true,"result":{}})");
}

TEST(OrderLedger, StepsBeginsAnswersAndFinishes) {
    Ledger ledger;
    const Order update{.id = 5, .kind = order_kind_of("app_update_install")};
    const Order other{.id = 6, .kind = order_kind_of("repo_clone")};
    EXPECT_EQ(ledger.step(update, {}, "1.0.0").kind, Step::Kind::fresh);
    ledger.begin(update, 100, "1.0.0");
    ledger.begin(other, 100, "1.0.0");
    EXPECT_EQ(ledger.orders.at(5).from_version, "1.0.0");
    EXPECT_FALSE(ledger.orders.at(6).from_version);
    EXPECT_EQ(ledger.step(update, {}, "1.0.0").answer, Answer::refused("interrupted"));
    EXPECT_EQ(to_json(ledger.step(update, {}, "1.1.0").answer).dump(), R"({"ok":true,"result":{"version":"1.1.0"}})");
    EXPECT_EQ(ledger.step(other, {}, "1.1.0").answer, Answer::refused("interrupted"));
    EXPECT_EQ(ledger.step(other, {6}, "1.1.0").kind, Step::Kind::running);
    ledger.answer(6, Answer::refused("copy_failed"));
    ledger.answer(77, Answer::refused("nobody"));
    EXPECT_FALSE(ledger.orders.contains(77));
    const auto stored = ledger.step(other, {6}, "1.1.0");
    EXPECT_EQ(stored.kind, Step::Kind::answer);
    EXPECT_EQ(stored.answer, Answer::refused("copy_failed"));

    ledger.finish(8, 300, order_kind_of("google_mail_read"), Answer::success(Json{{"body", "secret"}}));
    ledger.finish(9, 300, order_kind_of("google_mail_read"), Answer::refused("not_homed_here"));
    ledger.finish(5, 400, order_kind_of("app_update_install"), Answer::refused("interrupted"));
    EXPECT_EQ(ledger.orders.at(8), (Entry{.state = State::done, .kind = order_kind_of("google_mail_read"), .at = 300,
                                          .answer = Answer::success()}));
    EXPECT_EQ(ledger.orders.at(9).answer, Answer::refused("not_homed_here"));
    EXPECT_EQ(ledger.orders.at(5).at, 100u);
    EXPECT_EQ(ledger.orders.at(5).from_version, "1.0.0");
}

TEST(OrderLedger, PrunesAtExactlyOneDay) {
    Ledger ledger;
    ledger.begin(Order{.id = 1, .kind = order_kind_of("a")}, 1'000'000 - 86'400, "");
    ledger.begin(Order{.id = 2, .kind = order_kind_of("a")}, 1'000'000 - 86'399, "");
    ledger.begin(Order{.id = 3, .kind = order_kind_of("a")}, 2'000'000, "");
    ledger.finish(4, 1'000'000 - 90'000, order_kind_of("a"), Answer::success());
    ledger.prune(1'000'000);
    std::vector<std::uint64_t> kept;
    for (const auto& [id, entry] : ledger.orders) kept.push_back(id);
    EXPECT_EQ(kept, (std::vector<std::uint64_t>{2, 3}));
}

TEST(OrderLedger, SavesCompactInNumericOrderAndReadsItBack) {
    support::TempDir dir;
    const auto path = dir.path() / "headless" / "orders.json";
    Ledger ledger;
    ledger.begin(Order{.id = 10, .kind = order_kind_of("app_update_install")}, 7, "1.0.0");
    ledger.finish(9, 8, order_kind_of("repo_clone"), Answer::success(Json{{"path", "/p"}}));
    ASSERT_TRUE(ledger.save(path));
    EXPECT_EQ(file_bytes(path),
              R"({"orders":{"9":{"state":"done","kind":"repo_clone","at":8,"answer":{"ok":true,"result":{"path":"/p"}}},)"
              R"("10":{"state":"applying","kind":"app_update_install","at":7,"from_version":"1.0.0"}}})");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Ledger::load(path).value(), ledger);
}

// A kind this build does not know, or one differing from a known kind only
// in case, is kept as written and is no app update.
TEST(OrderLedger, KeepsAnUnknownKindByteForByte) {
    const std::string_view bytes =
        R"({"orders":{"3":{"state":"applying","kind":"App_update_install","at":5,"from_version":"0.9.0"},)"
        R"("4":{"state":"done","kind":"printer_add","at":6,"answer":{"ok":false,"error":"unknown_kind"}}}})";
    const auto ledger = from_bytes(bytes);
    ASSERT_TRUE(ledger);
    EXPECT_FALSE(ledger->orders.at(3).kind.known());
    EXPECT_EQ(interrupted(ledger->orders.at(3), "1.0.0"), Answer::refused("interrupted"));
    EXPECT_EQ(to_bytes(*ledger), bytes);
}

TEST(OrderLedger, ReadsStrictly) {
    struct Case {
        std::string_view bytes;
        bool parses;
    };
    const Case cases[] = {
        {R"( {"orders":{},"other":1} )", true},
        {R"({})", true},
        {R"({"orders":{"1":{"state":"done","kind":"a","at":1,"x":2,"answer":{"ok":false,"y":1}}}})", true},
        {R"({"orders":{"1":{"state":"applying","kind":"a"}}})", false},
        {R"({"orders":{"1":{"state":"Done","kind":"a","at":1}}})", false},
        {R"({"orders":{"1":{"state":"done","kind":"a","at":1,"answer":{"error":"e"}}}})", false},
        {R"({"orders":{"1":{"state":"done","kind":"a","at":1},"1":{"state":"done","kind":"a","at":1}}})", false},
        {R"({"orders":{"x":{"state":"done","kind":"a","at":1}}})", false},
        {R"({"orders":{}} x)", false},
        {R"({"orders":[]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(from_bytes(c.bytes).has_value(), c.parses);
    }
}

TEST(OrderLedger, AMissingFileIsEmptyAndSaysNothing) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    support::TempDir dir;
    const auto loaded = Ledger::load(dir.path() / "headless" / "orders.json");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->orders.empty());
    EXPECT_TRUE(logs.take_messages().empty());
}

// An unparsable file would never heal: it is set aside and a new ledger starts.
TEST(OrderLedger, AnUnparsableFileIsSetAside) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    support::TempDir dir;
    const auto path = dir.path() / "orders.json";
    std::ofstream{path} << R"({"orders":{"1":{"state":"done","kind":"a"}}})";
    const auto loaded = Ledger::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->orders.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(file_bytes(dir.path() / "orders.json.unreadable"), R"({"orders":{"1":{"state":"done","kind":"a"}}})");
    EXPECT_EQ(logs.take_messages(), std::vector<std::string>{"orders: the order ledger did not parse; starting a new one"});
}

// A file that cannot be read may hold a whole record: it is never saved over.
TEST(OrderLedger, AReadErrorOrAFailedSetAsideIsAnError) {
    support::TempDir dir;
    const auto path = dir.path() / "orders.json";
    std::filesystem::create_directories(path);
    EXPECT_FALSE(Ledger::load(path));

    struct NoRename final : durable::FileOps {
        int rename(const std::filesystem::path&, const std::filesystem::path&) override {
            errno = EIO;
            return -1;
        }
    } no_rename;
    const auto bad = dir.path() / "bad.json";
    std::ofstream{bad} << "{";
    const auto loaded = Ledger::load(bad, no_rename);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().error.error_number, EIO);
    EXPECT_EQ(file_bytes(bad), "{");
}

}  // namespace
}  // namespace corvane::agents::orders
