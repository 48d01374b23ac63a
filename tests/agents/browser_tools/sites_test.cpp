// Places, words, the allowed-sites table and its file, and the navigation
// gate.

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "durable/file_ops.h"
#include "scripted_views.h"
#include "support/core.h"

namespace corvane::agents::browser_tools {
namespace {

using Json = nlohmann::ordered_json;

boost::urls::url url_of(std::string_view text) { return boost::urls::url{*boost::urls::parse_uri(text)}; }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path};
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(Places, FormedFromAddresses) {
    struct Case {
        std::string_view url;
        std::optional<std::string> place;
        std::string words;
    };
    const Case cases[] = {
        {"https://Example.COM.:443/x", "example.com:443", "Example.COM."},
        {"https://a.com", "a.com:443", "a.com"},
        {"HTTP://A.COM./", "a.com:80", "A.COM."},
        {"https://h:8443/p", "h:8443", "h:8443"},
        {"wss://h/", "h:443", "h"},
        {"ws://h/", "h:80", "h"},
        {"ftp://h/", "h:21", "h"},
        {"http://[::1]:8080/", "[::1]:8080", "[::1]:8080"},
        {"file:///etc", std::nullopt, ""},
        {"data:text/plain,hi", std::nullopt, ""},
        {"gopher://h/", std::nullopt, "h"},
        {"gopher://h:70/", "h:70", "h:70"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = url_of(c.url);
        EXPECT_EQ(host_port(url), c.place);
        EXPECT_EQ(host_words(url), c.words);
    }
    EXPECT_EQ(place_words(url_of("https://h/")), "h");
    EXPECT_EQ(place_words(url_of("https://h:8080/a?q=1#f")), "h:8080/a");
    const auto long_words = place_words(url_of("https://h/" + std::string(200, 'p')));
    EXPECT_EQ(long_words, "h/" + std::string(117, 'p') + "\u2026");
    EXPECT_TRUE(local_host(url_of("http://localhost:8080/")));
    EXPECT_TRUE(local_host(url_of("http://127.0.0.1/")));
    EXPECT_FALSE(local_host(url_of("http://[::1]/")));
    EXPECT_EQ(sites_key("  HTTPS://Corvane.Example// ", 5), "https://corvane.example#5");
}

TEST(Places, AnAllowedPlaceWinsOverADenial) {
    const std::vector<MockupSite> mockups{{.host_port = "m:8080", .id = 3}};
    const Places once{"o:443"};
    const std::vector<std::string> always{"a:443"};
    const Places denied{"a:443", "o:443", "d:443"};
    struct Case {
        std::string_view url;
        Allow allow;
    };
    const Case cases[] = {
        {"https://a/", Allow{Allow::Yes{}}},       {"https://o/", Allow{Allow::Yes{}}},
        {"http://m:8080/", Allow{Allow::Yes{}}},   {"https://d/", Allow{Allow::No{"d:443"}}},
        {"https://n/", Allow{Allow::Ask{"n:443"}}}, {"file:///x", Allow{Allow::Yes{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(allows(mockups, once, always, denied, url_of(c.url)), c.allow);
    }
}

TEST(SitesFile, ReadsOnlyAVersionTwoTable) {
    const auto good = SitesFile::read(R"( {"v": 2, "sites": {"k": ["b:443", "a:443"]}, "extra": 1} )");
    ASSERT_EQ(good.sites.size(), 1u);
    EXPECT_EQ(good.sites.at("k"), (std::vector<std::string>{"b:443", "a:443"}));
    for (std::string_view bad : {R"({"v": 1, "sites": {"k": ["a:443"]}})", R"({"v": 2, "v": 2, "sites": {}})",
                                 R"({"v": 2, "sites": {"k": ["a:443"],}})", R"({"v": 2})", R"({"v": 2, "sites": []})",
                                 R"({"v": 2, "sites": {"k": [1]}})", R"({"v": 2, "sites": {}} x)", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SitesFile::read(bad), SitesFile{});
    }
    EXPECT_EQ(SitesFile{}.bytes(), "{\n  \"v\": 2,\n  \"sites\": {}\n}");
}

class FailingRename final : public durable::FileOps {
public:
    int rename(const std::filesystem::path&, const std::filesystem::path&) override {
        errno = ENOSPC;
        return -1;
    }
};

class Sites : public testing::BrowserFixture {
protected:
    Sites() { rebuild(nullptr); }
    void rebuild(durable::FileOps* ops) {
        state_ = std::make_unique<BrowserToolsState>(
            NewOptions{.env = env_, .sites_path = path_, .clock = &clock_, .ops = ops});
    }
    std::expected<std::vector<std::string>, std::string> sites(std::string op, std::optional<std::string> place = {}) {
        return drive(state_->sites(5, std::move(op), std::move(place)));
    }
    // A site ask of "s1" on `url`, answered with `option`.
    std::expected<void, std::string> answer_site(std::string_view url, std::string option) {
        granted_view(std::nullopt);
        const auto parsed = url_of(url);
        const auto place = *host_port(parsed);
        EXPECT_TRUE(state_->with("s1", [&](Driving& record) {
            record.asks.push_back(
                Ask{.id = "q", .site = SiteAsk{.host_port = place, .host = host_words(parsed), .url = std::string{url}}});
        }));
        return drive(state_->answer("s1", "q", std::move(option)));
    }

    support::TempDir dir_;
    std::filesystem::path path_ = dir_ / "agents" / "browser_sites.json";
};

TEST_F(Sites, AllowAlwaysKeepsThePlaceInTheWorkspacesPrivateFile) {
    env_->origin_text = "HTTPS://Corvane.Example//";
    ASSERT_TRUE(answer_site("https://a.com/x", "allow_always"));
    EXPECT_EQ(read_file(path_),
              "{\n  \"v\": 2,\n  \"sites\": {\n    \"https://corvane.example#5\": [\n      \"a.com:443\"\n    ]\n  }\n}");
    struct stat info{};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(env_->journaled.back().second, (Json{{"event", "answered"}, {"id", "q"}, {"option", "allow_always"}}));
    // Read back at the next start.
    rebuild(nullptr);
    EXPECT_EQ(*sites("list"), std::vector<std::string>{"a.com:443"});
}

TEST_F(Sites, ListRemoveAndClear) {
    for (auto place : {"https://c.com/", "https://a.com/", "https://b.com/", "https://a.com/"}) {
        ASSERT_TRUE(answer_site(place, "allow_always"));
        state_->end(views_, "s1");
    }
    EXPECT_EQ(*sites("list"), (std::vector<std::string>{"a.com:443", "b.com:443", "c.com:443"}));
    EXPECT_EQ(sites("remove").error(), "which site?");
    EXPECT_EQ(sites("LIST").error(), "unknown sites operation");
    EXPECT_EQ(*sites("remove", "b.com:443"), (std::vector<std::string>{"a.com:443", "c.com:443"}));
    EXPECT_EQ(*sites("remove", "A.COM:443"), (std::vector<std::string>{"a.com:443", "c.com:443"}));
    ASSERT_TRUE(sites("remove", "a.com:443"));
    ASSERT_TRUE(sites("remove", "c.com:443"));
    EXPECT_EQ(read_file(path_), "{\n  \"v\": 2,\n  \"sites\": {}\n}");
    std::filesystem::remove(path_);
    EXPECT_EQ(*sites("list"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(*sites("clear"), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(Sites, AFailedWriteIsTheAnswerAndTheChangeStays) {
    FailingRename full;
    rebuild(&full);
    const auto kept = answer_site("https://a.com/", "allow_always");
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().starts_with("could not keep the allowed sites: ")) << kept.error();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(*sites("list"), std::vector<std::string>{"a.com:443"});
    // The answer itself stays, though its event is not journalled.
    EXPECT_EQ(env_->journaled.back().second["event"], "consent");
    auto once = state_->with("s1", [](Driving& record) { return record.allowed_once.contains("a.com:443"); });
    EXPECT_TRUE(*once);
}

TEST_F(Sites, OlderBytesNeverFollowNewer) {
    ASSERT_TRUE(drive(state_->persist("newer", 2)));
    ASSERT_TRUE(drive(state_->persist("older", 1)));
    EXPECT_EQ(read_file(path_), "newer");
}

TEST_F(Sites, TheGateJudgesTheAgentsNavigations) {
    granted_view(std::nullopt);
    auto gate = state_->gate_for("s1");
    const auto denied = url_of("https://h/");
    ASSERT_TRUE(state_->with("s1", [](Driving& record) { record.denied.insert("h:443"); }));
    EXPECT_EQ(gate(denied, false).stop, "h isn't allowed for Grok; it can ask you through navigate");
    EXPECT_EQ(gate(url_of("https://n:8443/"), false).stop, "n:8443 isn't allowed for Grok; it can ask you through navigate");
    EXPECT_EQ(gate(url_of("about:blank"), false).stop, std::nullopt);
    ASSERT_TRUE(state_->take_over("s1"));
    EXPECT_EQ(gate(denied, false).stop, std::nullopt);
    state_->end(views_, "s1");
    EXPECT_EQ(gate(denied, false).stop, ended);
    state_.reset();
    EXPECT_EQ(gate(denied, false).stop, ended);
}

TEST(BlockedOf, ReportsOnlyANewBlockAndTheAgentsOwnAddress) {
    browser_view::Status before;
    browser_view::Status after;
    after.notice = browser_view::Notice{.kind = "refused", .url = "https://x.example/a", .words = std::nullopt};
    EXPECT_EQ(blocked_of(before, after, {}), (Json{{"host", "x.example"}}));
    EXPECT_EQ(blocked_of(before, after, {"https://x.example/a"}),
              (Json{{"host", "x.example"}, {"url", "https://x.example/a"}}));
    before.notice = after.notice;
    EXPECT_EQ(blocked_of(before, after, {}), nullptr);
    after.notice->kind = "other";
    EXPECT_EQ(blocked_of(std::nullopt, after, {}), nullptr);
}

}  // namespace
}  // namespace corvane::agents::browser_tools
