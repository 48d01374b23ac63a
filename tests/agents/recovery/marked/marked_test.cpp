// Marked work without processes: the tag, the live-works registry, the
// launch clean-up holds, the process rules and the catch-up's decisions.

#include "agents/recovery/marked/marked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/recovery/journal/journal.h"
#include "agents/recovery/marked/known/known.h"
#include "agents/recovery/marked/proc.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/disk/repos/repos.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::marked {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(WorkTag, GoesLastOnceAndReadsBack) {
    // The tag variable stands here twice. Reading takes the first; tagging has to remove both, or
    // the old value would still win over the one added at the end.
    Environment env{{"A", "1"}, {"REDEZIDID_WORK", "old"}, {"B", "2"}, {"REDEZIDID_WORK", "older"}};
    EXPECT_EQ(work_of(env), "old");
    tag(env, "w1");
    EXPECT_EQ(env, (Environment{{"A", "1"}, {"B", "2"}, {"REDEZIDID_WORK", "w1"}}));
    EXPECT_EQ(work_of(env), "w1");
    EXPECT_EQ(work_of(Environment{{"A", "1"}}), std::nullopt);

    struct Case {
        std::vector<std::string> environ;
        std::optional<std::string> tag;
    };
    // The first entry with the exact name decides, even when its value is empty: the "w1" after it
    // is not used. A longer name or another letter case is no match, and only the first equals
    // sign separates, so "a=b" stays whole.
    const Case cases[] = {
        {{"A=1", "REDEZIDID_WORK=w1"}, "w1"},
        {{"REDEZIDID_WORK=", "REDEZIDID_WORK=w1"}, std::nullopt},
        {{"REDEZIDID_WORKS=x", "REDEZIDID_WORK=a=b"}, "a=b"},
        {{"redezidid_work=x"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_in(c.environ), c.tag) << ::testing::PrintToString(c.environ);
}

// A session record that started and ended at second 100, which the catch-up tests count their days
// from. Without a "work" extra a session forms a work under its own id.
journal::IndexEntry row(std::string sid, std::string state = "exited", std::string cwd = "/w") {
    journal::IndexEntry entry;
    entry.sid = std::move(sid);
    entry.engine = "codex";
    entry.cwd = std::move(cwd);
    entry.anchor = nlohmann::ordered_json::object();
    entry.state = session::state_of(state);
    entry.started = 100;
    entry.ended = 100;
    return entry;
}

TEST(WorkTag, AContinuationJoinsTheWorkOfTheSessionItContinues) {
    auto a = row("a");
    a.set_extra("work", "w-root");
    auto b = row("b");
    b.set_extra("work", 7);
    // The first row with an id counts: the later "a" has no work and must not hide "w-root". The 7
    // in b is no string, so b falls back to its own id, as does an id without a row.
    const std::vector rows{a, b, row("a")};
    EXPECT_EQ(root_of(rows, "a"), "w-root");
    EXPECT_EQ(root_of(rows, "b"), "b");
    EXPECT_EQ(root_of(rows, "gone"), "gone");
}

TEST(LiveWorks, EndAWorkOnlyWhenNothingKeepsIt) {
    support::TempDir dir;
    const auto folder = dir / "f1";
    fs::create_directories(folder);
    {
        Works works;
        works.begin("a", "w", folder);
        works.begin("b", "w", dir.path());
        // b still carries the same work, so nothing may be stopped yet. When b ends, the answer
        // has b's folder, as a's went with a.
        EXPECT_EQ(works.end("a", std::nullopt, false), std::nullopt);
        EXPECT_EQ(works.end("b", std::nullopt, false), (Work{.work = "w", .folder = fs::canonical(dir.path())}));
        EXPECT_EQ(works.end("b", std::nullopt, false), std::nullopt);
    }
    {
        // A quit or an update leaves the work, and the session is gone.
        Works works;
        // The same begin precedes each way of ending, because an end removes the session even when
        // it leaves the work running. "restart" is the contrast: that reason does give the work
        // back to be stopped.
        works.begin("a", "w", folder);
        EXPECT_EQ(works.end("a", std::string{"quit"}, false), std::nullopt);
        // A session that has ended cannot be held any more.
        EXPECT_EQ(works.hold("a"), std::nullopt);
        works.begin("a", "w", folder);
        EXPECT_EQ(works.end("a", std::string{"app_update"}, false), std::nullopt);
        works.begin("a", "w", folder);
        EXPECT_EQ(works.end("a", std::nullopt, true), std::nullopt);
        works.begin("a", "w", folder);
        EXPECT_TRUE(works.end("a", std::string{"restart"}, false));
    }
    {
        // Two holds: the second release ends the work, with the folder of
        // the first hold.
        Works works;
        works.begin("a", "w", folder);
        EXPECT_EQ(works.hold("a"), "w");
        EXPECT_EQ(works.hold("a"), "w");
        // Beginning again moves the session to another folder, but the work that is finally
        // returned has the folder it had at the first hold.
        works.begin("a", "w", dir.path());
        EXPECT_EQ(works.end("a", std::nullopt, false), std::nullopt);
        // Each hold needs its own release. The first gives nothing, the second gives the work, and
        // one more finds nothing left.
        EXPECT_EQ(works.release("w"), std::nullopt);
        EXPECT_EQ(works.release("w"), (Work{.work = "w", .folder = fs::canonical(folder)}));
        EXPECT_EQ(works.release("w"), std::nullopt);
    }
    {
        // A continuation carries the work past the release of its source.
        Works works;
        works.begin("a", "w", folder);
        EXPECT_EQ(works.hold("a"), "w");
        // The continuation joins while the source is still held, so there is no moment without a
        // session or a hold. After that neither the end of a nor the release ends the work, only
        // the end of b.
        works.begin("b", "w", folder);
        EXPECT_EQ(works.end("a", std::nullopt, false), std::nullopt);
        EXPECT_EQ(works.release("w"), std::nullopt);
        EXPECT_TRUE(works.end("b", std::nullopt, false));
    }
    {
        Works works;
        EXPECT_TRUE(works.all().empty());
        works.begin("b", "w", folder);
        works.begin("a", "w", dir.path());
        works.begin("c", "v", dir / "missing");
        // Ordered by work, not by when it began. For "w" the folder is that of b, which began
        // first, although a sorts before it. A folder that does not exist cannot be made canonical
        // and stays as given.
        EXPECT_THAT(works.all(), ElementsAre(Pair("v", std::optional{dir / "missing"}),
                                             Pair("w", std::optional{fs::canonical(folder)})));
    }
}

TEST(LiveWorks, AHoldOnASessionThatIsNotLiveHoldsNothing) {
    Works works;
    { const Hold hold{works, "nobody", [] { return std::vector<pid_t>{}; }}; }
    works.begin("a", "w", "/");
    bool asked = false;
    {
        // The function is asked for pids only when the release really ends the work, so the flag
        // shows whether a stop was attempted.
        const Hold hold{works, "a", [&] {
                            asked = true;
                            return std::vector<pid_t>{};
                        }};
        EXPECT_EQ(hold.work(), "w");
    }
    // The session still carries the work: nothing to stop, nobody asked.
    EXPECT_FALSE(asked);
    EXPECT_TRUE(works.end("a", std::nullopt, false));
}

TEST(LaunchCleanupHolds, StartsWaitUntilTheLastHoldIsGone) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    auto cleanup = std::make_shared<LaunchCleanup>();
    // At 0 no clean-up is under way: try_hold gives nothing and wait returns at once. Only hold()
    // can raise the count from 0.
    EXPECT_FALSE(cleanup->try_hold());
    support::run_task(runtime, cleanup->wait());

    auto first = std::make_optional(cleanup->hold());
    // Joins the clean-up that is running, as the kill follow-up does, so starts wait for both.
    auto follow_up = cleanup->try_hold();
    ASSERT_TRUE(follow_up);
    EXPECT_EQ(cleanup->holds(), 2U);
    auto waiting = support::start(runtime, cleanup->wait());
    first.reset();
    // Waits 50 ms to show that one release of two is not enough. The 10 s further down are only an
    // upper bound for a slow machine.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    follow_up.reset();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    // Once at 0 it stays there.
    EXPECT_FALSE(cleanup->try_hold());
}

// Fixed ids and nothing else set; tests add the folder, ports, tag or other ids they need.
Seen process(std::string exe, std::vector<std::string> args = {}) {
    Seen seen;
    seen.exe = std::move(exe);
    seen.args = std::move(args);
    seen.pid = 100;
    seen.ppid = 50;
    return seen;
}

// The word a kind is written as, so that the tables below spell the words.
std::optional<std::string> word_of(std::optional<ProcessKind> kind) {
    if (!kind) return std::nullopt;
    return std::string{process_kind_words.to_word(*kind)};
}

TEST(ProcessRules, KindsByNameArgumentsAndTitle) {
    struct Case {
        Seen process;
        std::optional<std::string> kind;
    };
    // The whole file name counts, so "node-gyp" is not node. An interpreter is judged by what it
    // runs: python with uvicorn or manage.py runserver is a server, bash only through a known
    // script name, and a redis title does not change python. A browser counts only when headless.
    // For other programs a title that begins like "redis-server *:6390" or "postgres:" decides.
    // With no program path the first argument stands in for it.
    const Case cases[] = {
        {process("/usr/bin/node"), "node"},
        {process("/usr/lib/postgresql/15/bin/postgres"), "postgres"},
        {process("/x/postmaster"), "postgres"},
        {process("/x/uvicorn"), "uvicorn"},
        {process("/usr/bin/python3.12", {"python3", "-m", "uvicorn", "app:app"}), "python"},
        {process("/usr/bin/python3.12", {"python3", "/srv/manage.py", "runserver"}), "python"},
        {process("/usr/bin/python3", {"python3", "server.py"}), std::nullopt},
        {process("/usr/bin/python3", {"redis-server *:6380"}), std::nullopt},
        {process("/usr/bin/chromium"), std::nullopt},
        {process("/usr/bin/chromium", {"chromium", "--headless=new"}), "browser"},
        {process("/usr/bin/chromium", {"redis-server 127.0.0.1:6390"}), "redis-server"},
        {process("/bin/bash", {"bash", "/opt/tools/asgi_local"}), "asgi_local"},
        {process("/bin/bash", {"bash", "build.sh"}), std::nullopt},
        {process("/usr/bin/redis-check", {"redis-server *:6390"}), "redis-server"},
        {process("/usr/bin/other", {"postgres: checkpointer"}), "postgres"},
        {process("", {"/usr/bin/node", "x.js"}), "node"},
        {process("/x/node-gyp"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.process.exe + " " + ::testing::PrintToString(c.process.args));
        // Compared as words, so the table reads like the JSON and log output, and a failure prints
        // the word.
        EXPECT_EQ(word_of(server_kind(c.process)), c.kind);
    }
}

TEST(ProcessRules, NeverTheEditorsTerminalsAndSharedDatabases) {
    auto in_var = process("/usr/bin/postgres");
    // This folder lies in /usr/local/var, the one below in /usr/local/variant. Paths are compared
    // by whole components; a plain text prefix would match both.
    in_var.data_dir = "/usr/local/var/postgres";
    auto beside_var = process("/usr/bin/postgres");
    beside_var.data_dir = "/usr/local/variant/postgres";
    auto app = process("/Applications/Tool.app/Contents/MacOS/tool");
    // Also under /Applications, but --headless exempts it: a browser run by a tool, not the
    // person's own.
    auto browser = process("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", {"x", "--headless"});
    EXPECT_TRUE(never(process("/usr/bin/Electron")));
    EXPECT_TRUE(never(process("/usr/bin/vim")));
    // The name goes on after "Code Helper", and the process is still recognised as part of the
    // editor.
    EXPECT_TRUE(never(process("/opt/Code Helper (Renderer)")));
    EXPECT_TRUE(never(in_var));
    EXPECT_FALSE(never(beside_var));
    EXPECT_TRUE(never(app));
    EXPECT_FALSE(never(browser));
    EXPECT_FALSE(never(process("/usr/bin/node")));
}

TEST(ProcessRules, DataFoldersStatLinesAndTcpTables) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(data_folder(Args{"postgres", "-D", "/srv/db"}, {}), "/srv/db");
    // -D without a value does not end the search, which goes on to PGDATA in the environment.
    // "--pgdata=" does have a value, the empty one, and so gives "" rather than nothing.
    EXPECT_EQ(data_folder(Args{"postgres", "-D"}, {"PGDATA=/env/db"}), "/env/db");
    EXPECT_EQ(data_folder(Args{"postgres", "--pgdata="}, {}), "");
    EXPECT_EQ(data_folder(Args{"redis-server", "--dir", "/var/lib/redis"}, {}), "/var/lib/redis");
    // The joined form counts when an absolute path follows; "-Dx" is not taken as a folder.
    EXPECT_EQ(data_folder(Args{"postgres", "-D/srv/db"}, {}), "/srv/db");
    EXPECT_EQ(data_folder(Args{"postgres", "-Dx"}, {}), std::nullopt);
    EXPECT_EQ(data_folder(Args{"node"}, {"A=1"}), std::nullopt);

    // Start ticks are the 20th piece after the command name.
    const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4242 1 2 3\n";
    // The command name may contain brackets and spaces, so the last closing bracket ends it. Then
    // come the state, the parent 12 as the second piece and the start ticks 4242 as the twentieth.
    // A line that stops sooner, or a parent that is no number, gives nothing.
    EXPECT_EQ(parse_stat("77 (a) b) S 12" + tail), (std::pair<pid_t, std::uint64_t>{12, 4242}));
    EXPECT_EQ(parse_stat("77 (x) S 12 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"), std::nullopt);
    EXPECT_EQ(parse_stat("77 (x) S twelve" + tail), std::nullopt);
    // Fractions are cut off, and unreadable text counts as 0.
    EXPECT_EQ(parse_uptime("1234.56 99.0\n"), 1234U);
    EXPECT_EQ(parse_uptime("garbage"), 0U);

    std::map<std::uint64_t, std::uint16_t> ports;
    // Addresses are hexadecimal and state 0A means listening: 1539 is 5433 and 18EB is 6379. Row 1
    // has state 01, a connection, and is left out; row 2 has the long IPv6 address; row 3 is too
    // short and is skipped without losing the others.
    parse_tcp_table(
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1539 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5001 1\n"
        "   1: 0100007F:1F90 0100007F:9000 01 00000000:00000000 00:00000000 00000000     0        0 5002 1\n"
        "   2: 00000000000000000000000000000000:18EB 00000000000000000000000000000000:0000 0A 0 0 0 0 0 5003\n"
        "   3: bad\n",
        ports);
    // Keyed by socket inode, the number that socket_inode reads from a link such as
    // "socket:[5001]". The two together lead from an open descriptor to its port.
    EXPECT_THAT(ports, ElementsAre(Pair(5001, 5433), Pair(5003, 6379)));
    EXPECT_EQ(socket_inode("socket:[5001]"), 5001U);
    EXPECT_EQ(socket_inode("pipe:[5001]"), std::nullopt);
    EXPECT_EQ(socket_inode("socket:[]"), std::nullopt);
    // The length 6 is given because the text contains zero bytes. The empty piece between two of
    // them is dropped, and the byte ff, not valid UTF-8, becomes the three-byte replacement
    // character.
    EXPECT_THAT(split_nul(std::string_view{"a\0\0b\xff\0", 6}), ElementsAre("a", "b\xEF\xBF\xBD"));
}

TEST(ProcessRules, WhichTaggedProcessesAWorkStops) {
    support::TempDir dir;
    const auto folder = dir / "work";
    const std::vector<fs::path> temporary{"/tmp"};
    // Ports left out mean unknown, which is not the same as an empty list, meaning that no
    // listening port was found.
    const auto at = [](Seen seen, std::optional<fs::path> cwd, std::optional<std::vector<std::uint16_t>> ports = {}) {
        seen.cwd = std::move(cwd);
        seen.ports = std::move(ports);
        return seen;
    };
    struct Case {
        std::string_view name;
        Seen process;
        std::optional<fs::path> folder;
        std::optional<std::string> kind;
    };
    const std::vector<std::uint16_t> own{5433};
    // A plain server is stopped wherever it runs, an unknown program only inside the work's
    // folder, where it is counted as "process". A database needs known ports, none of them a
    // default one, and must lie in the work's folder or a temporary one. An editor is spared even
    // inside the folder.
    const Case cases[] = {
        {"a server anywhere", at(process("/bin/node"), "/elsewhere"), folder, "node"},
        {"an unknown program inside", at(process("/bin/make"), folder / "src"), folder, "process"},
        {"an unknown program outside", at(process("/bin/make"), "/elsewhere"), folder, std::nullopt},
        {"a database inside on its own port", at(process("/bin/postgres"), folder, own), folder, "postgres"},
        {"a database on a default port", at(process("/bin/postgres"), folder, std::vector<std::uint16_t>{5432}), folder,
         std::nullopt},
        {"a database with unknown ports", at(process("/bin/postgres"), folder), folder, std::nullopt},
        {"a database outside in a temporary folder", at(process("/bin/redis-server"), "/tmp/r", own), folder,
         "redis-server"},
        {"a database outside elsewhere", at(process("/bin/redis-server"), "/srv/r", own), folder, std::nullopt},
        {"no folder: an unknown program", at(process("/bin/make"), "/tmp"), std::nullopt, std::nullopt},
        {"an editor", at(process("/bin/vim"), folder), folder, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ports are passed separately from the process because a database worker is judged by
        // those of its postmaster.
        EXPECT_EQ(word_of(eligible(c.process, c.folder, temporary, c.process.ports)), c.kind);
    }

    // A postmaster and its worker, judged by the postmaster's port; the
    // adapter this program keeps and its non-server child survive.
    auto postmaster = at(process("/bin/postgres"), folder, own);
    postmaster.pid = 10;
    postmaster.ppid = 1;
    // An empty list, as a worker has no listening socket. Alone that would spare it; its parent 10
    // lends it port 5433.
    auto worker = at(process("/bin/postgres"), folder, std::vector<std::uint16_t>{});
    worker.pid = 11;
    worker.ppid = 10;
    auto adapter = at(process("/bin/node"), folder);
    adapter.pid = 20;
    auto child = at(process("/bin/make"), folder);
    child.pid = 21;
    child.ppid = 20;
    auto server_child = at(process("/bin/node"), folder);
    server_child.pid = 22;
    // A child of the kept adapter like 21, but a known server, so it is stopped all the same.
    server_child.ppid = 20;
    auto other_work = at(process("/bin/node"), folder);
    other_work.pid = 30;
    auto untagged = at(process("/bin/node"), folder);
    untagged.pid = 31;
    // The order matters: the lines below change positions 5 and 6, the process of another work and
    // the untagged one.
    std::vector<Seen> snapshot{postmaster, worker, adapter, child, server_child, other_work, untagged};
    for (auto& seen : snapshot) seen.work = "w";
    snapshot[5].work = "v";
    snapshot[6].work.reset();
    // 20 is the kept adapter. It survives by its pid, and 21 survives as its child of no known
    // kind. Work "v" is not in the map, so process 30 yields no target.
    const auto targets = select_tagged(snapshot, WorkMap{{"w", folder}}, {20}, temporary);
    ASSERT_EQ(targets.size(), 1U);
    // Only 10 is marked as a root, the process that gets SIGINT instead of SIGTERM.
    EXPECT_EQ(targets.at("w"), (std::vector<Target>{{.kind = ProcessKind::postgres, .start_ticks = 0, .pid = 10, .root = true},
                                                    {.kind = ProcessKind::postgres, .start_ticks = 0, .pid = 11, .root = false},
                                                    {.kind = ProcessKind::node, .start_ticks = 0, .pid = 22, .root = false}}));
    EXPECT_EQ(kinds({{ProcessKind::node, 1}, {ProcessKind::postgres, 4}}), "1 node, 4 postgres");
}

TEST(ProcessRules, CountsAreWrittenInTheByteOrderOfTheirWords) {
    using enum ProcessKind;
    // Within this test `process` means the enumerator and hides the helper function of that name.
    // The numbers differ for each kind, so a mix-up of words shows.
    const Stopped every{.count = 45,
                        .kinds = {{node, 1}, {pg_ctl, 2}, {uvicorn, 3}, {redis_server, 4}, {postgres, 5}, {browser, 6},
                                  {asgi_local, 7}, {python, 8}, {process, 9}}};
    // The order is that of the written words, not of the enumerators: "pg_ctl", "postgres",
    // "process", "python". The log text follows the same order.
    EXPECT_EQ(to_json(every).dump(),
              R"({"count":45,"kinds":{"asgi_local":7,"browser":6,"node":1,"pg_ctl":2,"postgres":5,"process":9,)"
              R"("python":8,"redis-server":4,"uvicorn":3}})");
    EXPECT_EQ(kinds(every.kinds),
              "7 asgi_local, 6 browser, 1 node, 2 pg_ctl, 5 postgres, 9 process, 8 python, 4 redis-server, 3 uvicorn");
}

// No such file exists in the new folder, so the store starts without inputs or operations.
refresh_store::Store empty_store(const support::TempDir& dir) {
    return refresh_store::Store::load(dir / "agents" / "context_refresh.json");
}

outbox::Outbox clean_outbox() {
    outbox::Outbox box;
    // A default outbox counts as not cleanly loaded, and that alone would keep every session.
    box.loaded_cleanly = true;
    return box;
}

TEST(LaunchCatchUp, IncompleteEvidenceKeepsEverySession) {
    auto& log = support::LogCapture::install();
    support::TempDir dir;
    const auto store = empty_store(dir);
    const std::vector rows{row("a"), row("b")};
    const auto unclean = outbox::Outbox{};
    // Each case breaks one piece of evidence and leaves the others whole; a null pointer stands
    // for the clean outbox. Any one of them has to be enough.
    for (const auto& [loaded, classified, box] :
         std::vector<std::tuple<bool, bool, const outbox::Outbox*>>{{false, true, nullptr}, {true, false, nullptr},
                                                                     {true, true, &unclean}}) {
        log.clear();
        const auto clean = clean_outbox();
        // Neither session has saved work or a reply owed, so both are kept only because the
        // evidence is incomplete.
        EXPECT_THAT(cleanup_keep(rows, loaded, classified, store, box != nullptr ? *box : clean),
                    UnorderedElementsAre("a", "b"));
        EXPECT_THAT(log.take_messages(),
                    ElementsAre("agents: process cleanup kept all known work; saved recovery evidence is incomplete"));
    }
}

TEST(LaunchCatchUp, KeepsWhatSavedWorkStillNeedsAndItsConversations) {
    support::TempDir dir;
    // B continues A, C is unrelated, D is linked to E by a finished refresh,
    // F has a reply owed.
    auto a = row("a");
    a.continued_in = "b";
    auto b = row("b");
    b.continued_from = nlohmann::ordered_json{{"sid", "a"}, {"memory", "m"}};
    const std::vector rows{a, b, row("c"), row("d"), row("e", "waiting"), row("f")};
    // The queued input keeps b, and through the continuation also a. The completed one does not
    // keep c. The finished operation still ties d to e, so the waiting e keeps d as well.
    refresh_store::Data data;
    refresh_store::Input input;
    input.id = "i1";
    input.sid = "b";
    input.state = refresh_store::InputState::queued;
    data.inputs.push_back(input);
    input.id = "i2";
    input.sid = "c";
    input.state = refresh_store::InputState::completed;
    data.inputs.push_back(input);
    refresh_store::Operation finished;
    finished.operation = "o1";
    finished.source_sid = "d";
    finished.target_sid = "e";
    finished.phase = refresh_store::Phase::complete;
    data.operations.push_back(finished);
    refresh_store::LoadedQueue loaded{.data = data, .bytes = 0, .missing = false, .freeze = std::nullopt};
    // Built from data in memory, so the test sets the exact states without writing a queue file.
    const refresh_store::Store store{dir / "q.json", loaded};
    auto replies = clean_outbox();
    replies.entries.push_back(outbox::Entry{.id = 1, .item = {{"kind", "reply"}, {"sid", "f"}}});
    // f is here only through its owed reply. c is the one session missing.
    EXPECT_THAT(cleanup_keep(rows, true, true, store, replies), UnorderedElementsAre("a", "b", "d", "e", "f"));

    // What is not kept has ended, once per work, with its first folder.
    auto g = row("g", "exited", dir.path().string());
    // g joins the work "c", which the row c forms under its own id. The work is therefore listed
    // once, with the folder of the row that comes first.
    g.set_extra("work", "c");
    const std::vector more{row("c", "exited", "/gone/c"), g, row("h", "exited", dir.path().string() + "/")};
    repos::Repos registry;
    static_cast<void>(registry.set_at("agent:1", "/r/b", 1));
    static_cast<void>(registry.set_at("agent:2", "/r/a", 1));
    static_cast<void>(registry.touch_at("/r/c", 2));
    // Two days after the rows ended, only h counts as recent, because it is kept. Its folder is
    // written with a trailing slash and comes back in canonical form.
    const auto known_now = known(more, registry, {"h"}, 100 + 2 * 86'400);
    EXPECT_EQ(known_now.ended, (WorkMap{{"c", fs::path{"/gone/c"}}}));
    EXPECT_EQ(known_now.recent, (std::vector<fs::path>{fs::canonical(dir.path())}));
    // Sorted by path, whether the folder was registered under a key or merely touched, and not in
    // the order of the calls.
    EXPECT_EQ(known_now.repos, (std::vector<fs::path>{"/r/a", "/r/b", "/r/c"}));
    // A row ended less than a day ago is recent; before 1970 counts as 0.
    EXPECT_EQ(known(more, registry, {}, 100 + 86'399).recent.size(), 2U);
    EXPECT_EQ(known(more, registry, {}, std::nullopt).recent.size(), 2U);
}

TEST(LaunchCatchUp, AContinuationKeepsItsPredecessorInEitherStoredForm) {
    support::TempDir dir;
    // continued_from is either an object with a "sid" or just the id as text. Here a has no
    // continued_in, so the link stored in b alone has to keep it.
    for (const auto& from : {nlohmann::ordered_json{{"sid", "a"}, {"memory", "m"}}, nlohmann::ordered_json("a")}) {
        SCOPED_TRACE(from.dump());
        auto b = row("b", "exited");
        b.continued_from = from;
        // c is linked to nothing and shows that not everything is kept.
        const std::vector rows{row("a", "exited"), b, row("c", "exited")};
        refresh_store::Data data;
        refresh_store::Input input;
        input.id = "i1";
        input.sid = "b";
        input.state = refresh_store::InputState::queued;
        data.inputs.push_back(input);
        refresh_store::LoadedQueue loaded{.data = data, .bytes = 0, .missing = false, .freeze = std::nullopt};
        const refresh_store::Store store{dir / "q.json", loaded};
        EXPECT_THAT(cleanup_keep(rows, true, true, store, clean_outbox()), UnorderedElementsAre("a", "b"));
    }
}

TEST(LaunchCatchUp, LeftoversBelongToDeletedOrUnusedAgentWorktrees) {
    support::TempDir dir;
    const auto repo = dir / "repo";
    // This worktree folder does exist on disk, though no list of worktrees names it. The folders
    // t1 and t2 used below are not created, which is what makes them deleted ones.
    fs::create_directories(repo / ".corvane" / "kept" / "worktree" / "web");
    fs::create_directories(repo / ".worktrees");
    fs::create_directories(dir / "linked" / "web");
    const std::vector<fs::path> temporary{"/tmp"};
    // Builds a process without a work tag, so only its folder and ports can tell whom it belongs
    // to.
    const auto orphan = [](std::string exe, fs::path cwd, std::optional<std::vector<std::uint16_t>> ports = {}) {
        Seen seen = process(std::move(exe));
        seen.cwd = std::move(cwd);
        seen.ports = std::move(ports);
        return seen;
    };
    Known known_folders{.repos = {repo}, .recent = {}, .ended = {}};
    const Worktrees worktrees{.main = {repo}, .linked = {dir / "linked"}};
    struct Case {
        std::string_view name;
        Seen process;
        ProcessKind kind;
        // The folder by which the process counts as a leftover; nothing means it is left alone.
        std::optional<fs::path> folder;
    };
    // For a deleted worktree the answer is the folder named after the task, such as .corvane/t1,
    // not the deeper one the process ran in. A missing folder alone is not enough: repo/build/x
    // has neither of the two layouts. Redis needs a temporary folder and a known port other than
    // 6379, so an empty port list spares it.
    const Case cases[] = {
        {"in a deleted worktree", orphan("/bin/node", repo / ".corvane" / "t1" / "worktree" / "web"), ProcessKind::node,
         repo / ".corvane" / "t1"},
        {"in a deleted hidden worktree", orphan("/bin/node", repo / ".worktrees" / "t2" / "x"), ProcessKind::node,
         repo / ".worktrees" / "t2"},
        {"in a folder that still exists but is no worktree", orphan("/bin/node", repo / ".corvane" / "kept" / "worktree" / "web"),
         ProcessKind::node, std::nullopt},
        {"in a deleted folder of another layout", orphan("/bin/node", repo / "build" / "x"), ProcessKind::node, std::nullopt},
        {"redis in a temporary folder on its own port", orphan("/bin/redis-server", "/tmp/r1", std::vector<std::uint16_t>{6390}),
         ProcessKind::redis_server, fs::path{"/tmp/r1"}},
        {"redis on the default port", orphan("/bin/redis-server", "/tmp/r1", std::vector<std::uint16_t>{6379}),
         ProcessKind::redis_server, std::nullopt},
        {"redis with no known ports", orphan("/bin/redis-server", "/tmp/r1", std::vector<std::uint16_t>{}),
         ProcessKind::redis_server, std::nullopt},
        {"in a linked worktree", orphan("/bin/node", dir / "linked" / "web"), ProcessKind::node, dir / "linked"},
        {"in the main checkout", orphan("/bin/node", repo / "src"), ProcessKind::node, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leftover_folder(c.process, c.kind, known_folders, worktrees, temporary, {c.process}), c.folder);
    }
    // A recent session inside the linked worktree keeps it.
    known_folders.recent = {dir / "linked" / "web"};
    // Position 7 is the process in the linked worktree, so new cases belong after it. It was a
    // leftover above; now a recent session in web, a folder below the worktree, is enough to spare
    // it.
    EXPECT_EQ(leftover_folder(cases[7].process, ProcessKind::node, known_folders, worktrees, temporary, {}), std::nullopt);
    // A main checkout inside a linked folder is the person's own.
    const Worktrees nested{.main = {dir / "linked" / "web"}, .linked = {dir / "linked"}};
    // The folder lies in both lists, and the main checkout wins over the linked worktree around
    // it.
    EXPECT_EQ(leftover_folder(orphan("/bin/node", dir / "linked" / "web" / "x"), ProcessKind::node, Known{}, nested, temporary, {}),
              std::nullopt);
    // The first path has to lie strictly below the second. The folder itself does not count, with
    // or without a trailing slash, nor does "/a/bc", which only shares its first letters.
    EXPECT_TRUE(deleted_worktree("/a/b/c", "/a/b"));
    EXPECT_FALSE(deleted_worktree("/a/b", "/a/b/"));
    EXPECT_FALSE(deleted_worktree("/a/bc", "/a/b"));
    // Only the "worktree" lines are used, and a carriage return at the end is removed, or the path
    // would name a folder that does not exist.
    EXPECT_EQ(parse_worktree_list("worktree /r\nHEAD 1\n\nworktree /r/.corvane/t1\r\nbranch x\n"),
              (std::vector<fs::path>{"/r", "/r/.corvane/t1"}));
}

}  // namespace
}  // namespace corvane::agents::marked
