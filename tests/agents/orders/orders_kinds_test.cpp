// Reading order kinds and their arguments, and the pure readers of the
// Google owners they use.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/google/names/names.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/orders/kinds.h"
#include "agents/orders/placement/placement.h"
#include "headless/managed/managed.h"

namespace corvane::agents::orders {
namespace {

// Thirty-two lowercase hex digits, the form valid_local accepts in the last test.
constexpr std::string_view local = "0123456789abcdef0123456789abcdef";

// Folds a read into one word, "ok" or the refusal's code, so a table row can state either. The
// view outlives the local `read`, so the code's text must not be owned by it.
std::string_view code_of(std::string_view kind, std::string_view args) {
    // Empty text becomes a null Json, which is not the same as "{}": github_check refuses the
    // first with bad_args and accepts the second, while app_update_install accepts null.
    const auto read = orders::read(Order{.id = 1, .kind = order_kind_of(kind), .args = args.empty() ? Json() : Json::parse(args)});
    return read ? std::string_view{"ok"} : read.error();
}

// Pins the exact edge of what read accepts, mostly with pairs of rows that differ in one detail. A
// change that loosens or tightens a rule should move just the rows about that rule.
TEST(OrderKinds, ReadsEveryKindStrictly) {
    struct Case {
        // Matched as written: neither a capital letter nor a trailing space is forgiven, and both
        // give unknown_kind.
        std::string_view kind;
        // An owning string, unlike its neighbours, because some rows are built at run time by
        // with_local.
        std::string args;
        // What code_of should return.
        std::string_view code;
    };
    const std::string l{local};
    // Puts the account id in place of the word LOCAL. The search starts over after each
    // replacement and still ends, because the id is lowercase and can't contain LOCAL again. The
    // lowercase key "local" is left alone for the same reason.
    const auto with_local = [&l](std::string_view text) {
        std::string out{text};
        for (auto at = out.find("LOCAL"); at != std::string::npos; at = out.find("LOCAL")) out.replace(at, 5, l);
        return out;
    };
    // A query of 256 characters is the longest accepted here; the next string has one more and is
    // refused.
    const std::string page_256 = with_local(R"({"account":"LOCAL","query":")" + std::string(256, 'q') + R"(","page":""})");
    const std::string page_257 = with_local(R"({"account":"LOCAL","query":")" + std::string(257, 'q') + R"(","page":""})");
    const std::string connect = with_local(
        R"({"group":1,"agent":2,"ownership_epoch":3,"account":4,"local":"LOCAL","mode":"here"})");
    // Differs from the string above by one capital letter, which shows that the mode is compared
    // with case.
    const std::string connect_cap = with_local(
        R"({"group":1,"agent":2,"ownership_epoch":3,"account":4,"local":"LOCAL","mode":"Here"})");
    // The longest range accepted: 31 + 28 + 31 days lead to 1 April, two more to 3 April, and with
    // the extra hour that is 92 days and 1 hour, or 7,952,400 seconds. One second more gives
    // range_too_long instead of bad_args.
    const std::string range_ok = with_local(R"({"account":"LOCAL","from":"2026-01-01T00:00:00Z","to":"2026-04-03T01:00:00Z"})");
    const std::string range_long = with_local(R"({"account":"LOCAL","from":"2026-01-01T00:00:00Z","to":"2026-04-03T01:00:01Z"})");
    // 01:00 at +01:00 is midnight UTC, so both ends are the same instant although their texts
    // differ. An empty range is bad_args.
    const std::string range_same = with_local(R"({"account":"LOCAL","from":"2026-01-01T00:00:00Z","to":"2026-01-01T01:00:00+01:00"})");
    // Mixes digits, both letter cases, an underscore and a dash, which a message id may all hold.
    const std::string read_ok = with_local(R"({"account":"LOCAL","message":"18c_a-B"})");
    // The task "ask" needs a question and "brief" refuses one; the rows at the end of the table
    // cover both.
    const std::string brief_ask = with_local(R"({"account":"LOCAL","message":"m1","task":"ask","words":"w","question":" why? "})");
    // An empty prior is accepted, so presence and content are separate matters here.
    const std::string brief_prior = with_local(R"({"account":"LOCAL","message":"m1","task":"shorter","words":"w","prior":""})");
    // Neighbouring kinds differ on purpose, so don't merge their rules. Group 0 passes for
    // binding_set but not for workspace_accounts_set or repo_clone; an extra key passes for
    // binding_set but not for binding_clear. binding_replace refuses five fallbacks, while
    // workspace_accounts_set takes five accounts and refuses six. A fallback with engine grok and
    // no profile is bad_args, not engine_not_allowed, so its shape is judged before its engine.
    // folder_set compares cleaned paths: "/a/b" and "/a//b/" count as a duplicate.
    const Case cases[] = {
        {"Account_add", R"({"engine":"codex","name":"n"})", "unknown_kind"},
        {"account_add ", R"({"engine":"codex","name":"n"})", "unknown_kind"},
        {"account_add", R"({"engine":"gemini","name":"n"})", "engine_not_allowed"},
        {"account_add", R"({"engine":" codex ","name":"n"})", "ok"},
        {"account_add", R"({"engine":7,"name":"n"})", "bad_args"},
        {"account_add", R"({"engine":"  ","name":"n"})", "bad_args"},
        {"account_sign_in", R"({"engine":"grok","profile":"p"})", "not_supported_headless"},
        {"account_sign_in", R"({"engine":"gemini","profile":"p"})", "not_supported_headless"},
        {"account_sign_in", R"({"engine":"claude","profile":"p"})", "engine_not_allowed"},
        {"account_sign_in", R"({"engine":"codex","profile":"p","method":"token"})", "bad_args"},
        {"account_sign_in", R"({"engine":"claude-agent","profile":"p","method":"token"})", "ok"},
        {"account_sign_in", R"({"engine":"codex","profile":"p","method":null})", "ok"},
        {"account_sign_in_code", R"({"engine":"codex","profile":"p"})", "bad_args"},
        {"binding_set", R"({"group":0,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","x":1})", "ok"},
        {"binding_set", R"({"group":1.0,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p"})", "bad_args"},
        {"binding_clear", R"({"group":1,"agent":2,"ownership_epoch":3})", "ok"},
        {"binding_clear", R"({"group":1,"agent":2,"ownership_epoch":3,"x":1})", "bad_args"},
        {"binding_replace", R"({"group":1,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","fallbacks":[]})", "ok"},
        {"binding_replace",
         R"({"group":1,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","fallbacks":[{"engine":"codex","profile":"a"},{"engine":"codex","profile":"b"},{"engine":"codex","profile":"c"},{"engine":"codex","profile":"d"},{"engine":"codex","profile":"e"}]})",
         "bad_args"},
        {"binding_replace",
         R"({"group":1,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","fallbacks":[{"engine":"codex","profile":"a","model":"m"}]})",
         "bad_args"},
        {"binding_replace",
         R"({"group":1,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","fallbacks":[{"engine":"grok","profile":"a"}]})",
         "engine_not_allowed"},
        {"binding_replace",
         R"({"group":1,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","fallbacks":[{"engine":"grok"}]})",
         "bad_args"},
        {"binding_replace",
         R"({"group":1,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","fallbacks":[{"engine":"codex","profile":"a","follow":"Type"}]})",
         "bad_args"},
        {"binding_replace",
         R"({"group":1,"agent":2,"ownership_epoch":3,"engine":"codex","profile":"p","fallbacks":[{"engine":"codex","profile":"a","follow":"type "}]})",
         "bad_args"},
        {"workspace_accounts_set", R"({"group":0,"accounts":[{"engine":"codex","profile":"a"}]})", "bad_args"},
        {"workspace_accounts_set", R"({"group":1,"accounts":[{"engine":"codex","profile":"a","follow":"type"}]})", "bad_args"},
        {"workspace_accounts_set",
         R"({"group":1,"accounts":[{"engine":"codex","profile":"a"},{"engine":"codex","profile":"b","follow":"type"}]})", "ok"},
        {"workspace_accounts_set",
         R"({"group":1,"accounts":[{"engine":"codex","profile":"a"},{"engine":"codex","profile":"b"},{"engine":"codex","profile":"c"},{"engine":"codex","profile":"d"},{"engine":"codex","profile":"e"}]})",
         "ok"},
        {"workspace_accounts_set",
         R"({"group":1,"accounts":[{"engine":"codex","profile":"a"},{"engine":"codex","profile":"b"},{"engine":"codex","profile":"c"},{"engine":"codex","profile":"d"},{"engine":"codex","profile":"e"},{"engine":"codex","profile":"f"}]})",
         "bad_args"},
        {"repo_clone", R"({"repository":"o/n","group":0})", "bad_args"},
        {"repo_clone", R"({"repository":"o/n","group":4})", "ok"},
        {"repo_usage", R"({"repository":"o/n","x":1})", "bad_args"},
        {"folder_set", R"({"path":"/a","paths":["/b"],"group":1,"agent":2,"ownership_epoch":3})", "bad_args"},
        {"folder_set", R"({"paths":[],"group":1,"agent":2,"ownership_epoch":3})", "bad_args"},
        {"folder_set", R"({"paths":["/1","/2","/3","/4","/5","/6","/7","/8","/9"],"group":1,"agent":2,"ownership_epoch":3})",
         "bad_args"},
        {"folder_set", R"({"paths":["/a/b","/a//b/"],"group":1,"agent":2,"ownership_epoch":3})", "bad_args"},
        {"folder_set", R"({"paths":["/a/b","/a/c"],"group":1,"agent":2,"ownership_epoch":3})", "ok"},
        {"folder_set", R"({"inherit":1,"group":1,"agent":2,"ownership_epoch":3})", "ok"},
        {"folder_set", R"({"inherit":true,"group":1,"agent":2,"ownership_epoch":3})", "bad_args"},
        {"folder_set", R"({"inherit":2,"group":1,"agent":2,"ownership_epoch":3})", "bad_args"},
        {"github_check", "", "bad_args"},
        {"github_check", R"({"a":1})", "bad_args"},
        {"github_check", R"({})", "ok"},
        {"app_update_install", "", "ok"},
        {"app_update_install", R"("x")", "ok"},
        {"engine_install", R"({"engine":"gemini"})", "engine_not_allowed"},
        {"google_mail_page", page_256, "ok"},
        {"google_mail_page", page_257, "bad_args"},
        {"google_mail_page", with_local(R"({"account":"LOCAL","query":"a\tb","page":""})"), "bad_args"},
        {"google_mail_page", with_local(R"({"account":"LOCAL","query":"","page":"a b"})"), "bad_args"},
        {"google_calendar_range", range_ok, "ok"},
        {"google_calendar_range", range_long, "range_too_long"},
        {"google_calendar_range", range_same, "bad_args"},
        {"google_connect", connect, "ok"},
        {"google_connect", connect_cap, "bad_args"},
        {"google_connect", R"({"group":1,"agent":2,"ownership_epoch":3,"account":4,"local":"0123456789ABCDEF0123456789abcdef","mode":"here"})",
         "bad_args"},
        {"google_mail_read", read_ok, "ok"},
        {"google_mail_brief", brief_ask, "ok"},
        {"google_mail_brief", brief_prior, "ok"},
        {"google_mail_brief", with_local(R"({"account":"LOCAL","message":"m1","task":"ask","words":"w"})"), "bad_args"},
        {"google_mail_brief", with_local(R"({"account":"LOCAL","message":"m1","task":"brief","words":"w","question":"q"})"),
         "bad_args"},
        {"google_mail_brief", with_local(R"({"account":"LOCAL","message":"m1","task":"Brief","words":"w"})"), "bad_args"},
        {"google_mail_brief", with_local(R"({"account":"LOCAL","message":"m1","task":"do","words":"w"})"), "bad_args"},
        {"google_mail_brief", with_local(R"({"account":"LOCAL","message":"m1","task":"no","words":"w","prior":"p"})"), "ok"},
    };
    for (const auto& c : cases) {
        // Names the failing row; EXPECT_EQ lets the remaining rows run.
        SCOPED_TRACE(fmt::format("{} {}", c.kind, c.args));
        EXPECT_EQ(code_of(c.kind, c.args), c.code);
    }
}

// Checks what a successful read hands on, where the table above looks at the code alone. std::get
// throws when the order was read as another type, so a wrong alternative fails the test too.
TEST(OrderKinds, CarriesTheCutValues) {
    // Outer spaces are cut from both values, so the owner gets "codex" and "Work".
    const auto add = read(Order{.id = 1, .kind = order_kind_of("account_add"), .args = Json{{"engine", " codex "}, {"name", " Work "}}});
    ASSERT_TRUE(add);
    EXPECT_EQ(std::get<AccountAdd>(*add), (AccountAdd{.engine = "codex", .name = "Work"}));
    const auto accounts = read(Order{
        .id = 1,
        .kind = order_kind_of("workspace_accounts_set"),
        .args = Json::parse(R"({"group":4,"accounts":[{"engine":"codex","profile":" a "},{"engine":"claude-agent","profile":"b","follow":"type"}]})"),
    });
    ASSERT_TRUE(accounts);
    const auto& set = std::get<WorkspaceAccountsSet>(*accounts);
    EXPECT_EQ(set.group, 4u);
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(set.accounts.size(), 2u);
    EXPECT_EQ(set.accounts[0], (profiles::FallbackAccount{.engine = "codex", .profile = "a"}));
    // `follow` holds JSON text and not the bare word, so the quotes are part of the value. The
    // first account gave no follow and equals one with that field left at its default.
    EXPECT_EQ(set.accounts[1], (profiles::FallbackAccount{.follow = "\"type\"", .engine = "claude-agent", .profile = "b"}));
    // The single "path" form gives a list of one folder with list_form false, which keeps it
    // distinct from a "paths" list of one.
    const auto folders = read(Order{.id = 1, .kind = order_kind_of("folder_set"),
                                    .args = Json::parse(R"({"path":" /w ","group":1,"agent":2,"ownership_epoch":3})")});
    ASSERT_TRUE(folders);
    EXPECT_EQ(std::get<FolderSet>(*folders),
              (FolderSet{.folders = {"/w"}, .list_form = false, .agent = {.group = 1, .agent = 2, .ownership_epoch = 3}}));
    // Built from a Json list instead of parsed text, so the id can be passed straight in.
    const auto page = read(Order{.id = 1, .kind = order_kind_of("google_mail_page"),
                                 .args = Json{{"account", local}, {"query", "  in:inbox "}, {"page", "t0"}}});
    ASSERT_TRUE(page);
    EXPECT_EQ(std::get<GoogleMailPage>(*page).query, "in:inbox");
    // Three words share the one GitHub type and differ in its kind field, so a mix-up would still
    // read successfully; the pairs catch it.
    const std::pair<std::string_view, GitHubKind> github[] = {
        {"github_check", GitHubKind::check},
        {"github_connect", GitHubKind::connect},
        {"github_disconnect", GitHubKind::disconnect},
    };
    for (const auto& [word, kind] : github) {
        SCOPED_TRACE(word);
        // An empty object, since a null one is refused for github_check.
        const auto action = read(Order{.id = 1, .kind = order_kind_of(word), .args = Json::object()});
        ASSERT_TRUE(action);
        EXPECT_EQ(std::get<GitHub>(*action).kind, kind);
    }
}

// Samples the desktop's side of runs_here; the table in the next test goes through the kinds one
// by one, and eighteen of its rows have desktop set.
TEST(OrderKinds, ADesktopRunsEighteenKinds) {
    EXPECT_TRUE(runs_here(order_kind_of("google_calendar_range"), false));
    EXPECT_TRUE(runs_here(order_kind_of("workspace_accounts_set"), false));
    EXPECT_FALSE(runs_here(order_kind_of("account_sign_in"), false));
    EXPECT_FALSE(runs_here(order_kind_of("app_update_install"), false));
    // An unknown kind is turned away on a desktop but counts as runnable on a headless machine,
    // where read then answers it with unknown_kind.
    EXPECT_FALSE(runs_here(order_kind_of("nonsense"), false));
    EXPECT_TRUE(runs_here(order_kind_of("nonsense"), true));
}

// What each kind is beside its arguments: where it runs, whether a managing
// workspace's member may give it and what the desktop then says, whether a
// desktop shows that as a banner, and whether the ledger keeps its success
// whole.
TEST(OrderKinds, EachKindsPlaceManagingAndLedger) {
    struct Case {
        std::string_view kind;
        // The expected runs_here for a desktop. There is no field for headless, because the loop
        // expects true there for every row.
        bool desktop;
        // Empty means a member may not give the order: gate then returns not_managed, and notice
        // falls back to "Made a change."
        std::optional<std::string_view> managed;  // the notice's body
        // False for repo_usage alone, which measures and changes nothing in its notice's words.
        bool banner;
        // True for the three mail kinds and the calendar range, whose successes the ledger keeps
        // without their result.
        bool stripped;
    };
    // Shared by binding_set and binding_replace, which must give the same notice.
    constexpr std::string_view changed = "Changed an agent's AI account.";
    // The last row stands for a word this build doesn't know; it gets the plain defaults: no
    // desktop, no managing, a banner and a whole success. A new kind needs its own row here.
    const Case cases[] = {
        {"account_add", false, "Added an AI account.", true, false},
        {"account_rename", false, std::nullopt, true, false},
        {"account_forget", false, std::nullopt, true, false},
        {"account_sign_in", false, "Started signing an AI account in.", true, false},
        {"account_sign_in_code", false, "Sent the code that signs an AI account in.", true, false},
        {"account_sign_out", false, std::nullopt, true, false},
        {"binding_set", true, changed, true, false},
        {"binding_replace", true, changed, true, false},
        {"binding_clear", true, "Set an agent to follow the workspace's AI accounts.", true, false},
        {"workspace_accounts_set", true, "Changed the workspace's AI account order.", true, false},
        {"folder_set", true, "Changed an agent's folder.", true, false},
        {"repo_clone", true, "Copied a repository to this computer.", true, false},
        {"repo_usage", true, "Measured the space a repository uses.", false, false},
        {"repo_clean", true, "Cleaned up a repository's working copies.", true, false},
        {"github_check", true, "Checked GitHub.", true, false},
        {"github_connect", true, "Started connecting GitHub.", true, false},
        {"github_disconnect", true, std::nullopt, true, false},
        {"engine_install", false, std::nullopt, true, false},
        {"engine_update", false, std::nullopt, true, false},
        {"app_update_install", false, std::nullopt, true, false},
        {"google_connect", true, std::nullopt, true, false},
        {"google_disconnect", true, std::nullopt, true, false},
        {"google_check_now", true, std::nullopt, true, false},
        {"google_mail_page", true, std::nullopt, true, true},
        {"google_mail_read", true, std::nullopt, true, true},
        {"google_calendar_range", true, std::nullopt, true, true},
        {"google_mail_brief", true, std::nullopt, true, true},
        {"a_kind_of_a_newer_build", false, std::nullopt, true, false},
    };
    // The same 7 is passed to gate below. With the other arguments fixed as well, the kind alone
    // decides between passing and not_managed.
    const std::vector<std::uint64_t> managing{7};
    // Must not be empty, or a stripped success would look the same as a whole one.
    const auto result = Json{{"rows", Json::array({1, 2})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto kind = order_kind_of(c.kind);
        EXPECT_EQ(runs_here(kind, false), c.desktop);
        EXPECT_TRUE(runs_here(kind, true));
        // An empty optional from gate means the order is let through.
        EXPECT_EQ(headless::managed::gate(managing, kind, false, 7, true, std::nullopt),
                  c.managed ? std::nullopt : std::optional{headless::managed::not_managed});
        EXPECT_EQ(headless::managed::notice(std::nullopt, kind).second, c.managed.value_or("Made a change."));
        EXPECT_EQ(facts_of(kind).banner == Banner::shown, c.banner);
        // New for each row, so ids 1 and 2 can be used again without meeting an earlier kind's
        // entries.
        Ledger ledger;
        ledger.finish(1, 10, kind, Answer::success(result));
        // A refusal keeps its code for every kind, including the four whose successes are
        // stripped.
        ledger.finish(2, 10, kind, Answer::refused("bad_args"));
        // For google_mail_page the rows [1, 2] are gone and a bare success is left; for repo_clone
        // they are still there.
        EXPECT_EQ(ledger.orders.at(1).answer, c.stripped ? Answer::success() : Answer::success(result));
        EXPECT_EQ(ledger.orders.at(2).answer, Answer::refused("bad_args"));
    }
}

TEST(GoogleReaders, NamesIdsAndRanges) {
    EXPECT_TRUE(google::valid_local(local));
    // One capital at the end is enough to be refused, and the next line is one digit short at 31.
    EXPECT_FALSE(google::valid_local("0123456789abcdef0123456789abcdeF"));
    EXPECT_FALSE(google::valid_local("0123456789abcdef0123456789abcde"));
    // The length limit from both sides: 128 passes and 129 doesn't. Empty text and a dot are
    // refused as well.
    EXPECT_TRUE(watch::gmail_id(std::string(128, 'a')));
    EXPECT_FALSE(watch::gmail_id(std::string(129, 'a')));
    EXPECT_FALSE(watch::gmail_id(""));
    EXPECT_FALSE(watch::gmail_id("a.b"));
    struct Case {
        std::string_view from, to;
        // Both ends in whole seconds since 1970 UTC, or the refusal's code.
        std::expected<std::pair<std::int64_t, std::int64_t>, std::string_view> range;
    };
    // Offsets are taken off: midnight of 2 January at +01:00 is 23:00 UTC the day before, so 23 *
    // 3600 = 82,800. The second row shows that a lowercase t and z are accepted, that half a
    // second is dropped and that -00:00 counts as UTC. The bad_args rows lack a zone, name 30
    // February, put a space where the T belongs, or end before they start.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", "1970-01-02T00:00:00+01:00", std::pair<std::int64_t, std::int64_t>{0, 82'800}},
        {"2026-01-01t00:00:00.5z", "2026-01-01T00:00:01-00:00",
         std::pair<std::int64_t, std::int64_t>{1'767'225'600, 1'767'225'601}},
        {"2026-01-01T00:00:00Z", "2026-04-03T01:00:00Z",
         std::pair<std::int64_t, std::int64_t>{1'767'225'600, 1'767'225'600 + 7'952'400}},
        {"2026-01-01T00:00:00Z", "2026-04-03T01:00:01Z", std::unexpected(std::string_view{"range_too_long"})},
        {"2026-01-01T00:00:00", "2026-01-02T00:00:00Z", std::unexpected(std::string_view{"bad_args"})},
        {"2026-02-30T00:00:00Z", "2026-03-02T00:00:00Z", std::unexpected(std::string_view{"bad_args"})},
        {"2026-01-01 00:00:00Z", "2026-01-02T00:00:00Z", std::unexpected(std::string_view{"bad_args"})},
        {"2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z", std::unexpected(std::string_view{"bad_args"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.from, c.to));
        // Compares the whole expected, so a row fails on a wrong number, a wrong code, or a
        // success where a refusal is due.
        EXPECT_EQ(watch::range_of(c.from, c.to), c.range);
    }
}

}  // namespace
}  // namespace corvane::agents::orders
