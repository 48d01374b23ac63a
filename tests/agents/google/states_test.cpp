// The accounts record in a temporary data folder: its bytes, its reading
// rules, what a damaged file keeps, the lost sign-ins and the report rows,
// and the accounts a launch carries.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/google/keys.h"
#include "agents/google/names/names.h"
#include "agents/google/states.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::google {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view origin = "https://api.example.com";
constexpr std::string_view account_local = "0123456789abcdef0123456789abcdef";

// Pads to thirty-two digits, so 20 becomes thirty zeros and "14". Because of the padding, the
// order of the texts is the order of the numbers, which the report test relies on.
std::string local_of(int n) { return fmt::format("{:032x}", n); }

// A save puts a new file in place by a rename, which gives the path another inode. An equal number
// before and after therefore shows that nothing was saved, even where the bytes would have been
// the same.
ino_t inode_of(const fs::path& path) {
    struct stat info{};
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; on
    // failure the zeroed info gives inode 0.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

bool logged(support::LogCapture& logs, std::string_view line) {
    const auto messages = logs.take_messages();
    return std::ranges::find(messages, line) != messages.end();
}

// Renames fail, as on a full disk.
class NoRenames final : public durable::FileOps {
public:
    // Sets errno before returning, as the real call does, because the save takes the words of its
    // log line from it.
    int rename(const fs::path&, const fs::path&) override {
        errno = ENOSPC;
        return -1;
    }
};

// Follows one account from no record through its states and to another owner, then checks that a
// failed save loses nothing.
TEST(AccountsRecord, ChangesAreWrittenWholeAndKeepTheAddress) {
    support::TempDir data;
    const auto file = states_file(data.path());
    // No file exists yet, and both questions answer no instead of failing.
    EXPECT_FALSE(owned_here(data.path(), account_local, origin, 42));
    EXPECT_FALSE(recorded(data.path(), account_local, SignIn::signing_in));

    set_state(data.path(), account_local, origin, 42, SignIn::signing_in);
    // Compares the exact bytes: compact, in a fixed member order, and with no email member while
    // no address is known.
    EXPECT_EQ(support::read_file(file),
              R"({"accounts":{"0123456789abcdef0123456789abcdef":{"origin":"https://api.example.com","owner":42,)"
              R"("state":"signing_in"}}})");
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The wider mask also proves that the setuid, setgid and sticky bits are clear.
    EXPECT_EQ(info.st_mode & 07777, 0600);
    EXPECT_TRUE(recorded(data.path(), account_local, SignIn::signing_in));
    // "signing" is only the beginning of the stored word; it must not be read as signing_in.
    EXPECT_FALSE(recorded(data.path(), account_local, sign_in_of("signing")));

    set_state(data.path(), account_local, origin, 42, SignIn::ready, "a@example.com");
    set_state(data.path(), account_local, origin, 42, SignIn::needs_sign_in);
    const auto states = States::load(file);
    ASSERT_EQ(states.accounts.size(), 1u);
    EXPECT_EQ(
        states.accounts.at(std::string{account_local}),
        (Entry{.origin = std::string{origin}, .owner = 42, .state = SignIn::needs_sign_in, .email = "a@example.com"}));
    // Still owned here while it needs a new sign-in; another sign-in takes it over.
    EXPECT_TRUE(owned_here(data.path(), account_local, origin, 42));
    // The account has one entry, so a sign-in from another origin and owner replaces origin, owner
    // and address together, and the first owner no longer matches.
    set_state(data.path(), account_local, "https://other.example.com", 7, SignIn::ready, "b@example.com");
    EXPECT_FALSE(owned_here(data.path(), account_local, origin, 42));
    EXPECT_TRUE(owned_here(data.path(), account_local, "https://other.example.com", 7));
    EXPECT_EQ(States::load(file).accounts.at(std::string{account_local}).email, "b@example.com");

    // A failed save is logged and leaves the file as it was.
    auto& logs = support::LogCapture::install();
    logs.clear();
    const auto before = support::read_file(file);
    NoRenames full;
    // The new record is for another account, so a save that did get through would show as changed
    // bytes. The rename is what puts new contents in place; when it fails, the old file is still
    // whole.
    set_state(data.path(), local_of(1), origin, 42, SignIn::signing_in, std::nullopt, full);
    EXPECT_EQ(support::read_file(file), before);
    EXPECT_TRUE(logged(logs, "google: could not save the accounts record: No space left on device"));
}

// A record is read whole or refused whole: one bad entry refuses the file, so that a later save
// cannot drop accounts it failed to understand.
TEST(AccountsRecord, ReadingRules) {
    const std::string entry = R"({"origin":"o","owner":1,"state":"ready"})";
    struct Case {
        std::string bytes;
        std::optional<std::size_t> accounts;  // none: refused
    };
    // A missing accounts member counts as no accounts, and unknown members such as "x" and "more"
    // are passed over. A missing state, a negative or quoted owner and an address that is a number
    // each refuse the file. The names a, b, a make two accounts, not three.
    const Case cases[] = {
        {"{}", 0},
        {R"({"accounts":{}})", 0},
        {R"({"accounts":{"a":)" + entry + "}}", 1},
        {R"({"accounts":{"a":{"origin":"o","owner":1,"state":"ready","email":"e","x":[]}},"more":1})", 1},
        {R"({"accounts":{"a":)" + entry + R"(,"b":)" + entry + R"(,"a":)" + entry + "}}", 2},
        {R"({"accounts":{"a":{"origin":"o","owner":1}}})", std::nullopt},
        {R"({"accounts":{"a":{"origin":"o","owner":-1,"state":"ready"}}})", std::nullopt},
        {R"({"accounts":{"a":{"origin":"o","owner":"1","state":"ready"}}})", std::nullopt},
        {R"({"accounts":{"a":{"origin":"o","owner":1,"state":"ready","email":5}}})", std::nullopt},
        {R"({"accounts":[]})", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto states = States::parse(c.bytes);
        // Has to be an ASSERT: the count below is dereferenced on the strength of both sides
        // agreeing.
        ASSERT_EQ(states.has_value(), c.accounts.has_value());
        if (states) {
            EXPECT_EQ(states->accounts.size(), *c.accounts);
        }
    }
    // The later of two members of one name holds.
    const auto twice = States::parse(R"({"accounts":{"a":{"origin":"first","owner":1,"state":"ready"},)"
                                     R"("a":{"origin":"second","owner":2,"state":"ready"}}})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->accounts.at("a").origin, "second");
}

// Takes a damaged file through a change while running, then through the check at the start, first
// without a backup and then with one.
TEST(AccountsRecord, ADamagedFileIsNeverOverwritten) {
    support::TempDir data;
    const auto file = states_file(data.path());
    // This is valid JSON, but the entry has no state, so it is the reading rules that refuse it
    // and not the parser.
    const std::string damaged = R"({"accounts":{"0123456789abcdef0123456789abcdef":{"origin":"o","owner":1}}})";
    auto& logs = support::LogCapture::install();

    // Damaged while the program runs: a change writes nothing.
    support::write_file(file, damaged);
    logs.clear();
    // A change first reads the whole record, so damage in one account also stops a change to
    // another; writing anyway would leave local_of(2) as the sole account.
    set_state(data.path(), local_of(2), origin, 42, SignIn::signing_in);
    EXPECT_EQ(support::read_file(file), damaged);
    EXPECT_TRUE(logged(logs, "google: could not save the accounts record: missing field `state`"));
    // The damaged bytes do name this origin and owner, but a record that cannot be read vouches
    // for nobody.
    EXPECT_FALSE(owned_here(data.path(), account_local, "o", 1));

    // At the start it is set aside, and the record starts again beside it.
    check_states(data.path());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(support::read_file(durable::with_suffix(file, ".unreadable")), damaged);
    // With the damaged file moved away, the change starts from an empty record, which is why one
    // account is counted below.
    set_state(data.path(), local_of(2), origin, 42, SignIn::signing_in);
    EXPECT_EQ(States::load(file).accounts.size(), 1u);
    EXPECT_EQ(support::read_file(durable::with_suffix(file, ".unreadable")), damaged);

    // A good file read at the start is backed up, and the backup restores it.
    check_states(data.path());
    const auto good = support::read_file(file);
    EXPECT_EQ(support::read_file(durable::with_suffix(file, ".bak")), good);
    // Damaged again, but this time a backup lies beside it, so the check brings the good bytes
    // back instead of starting an empty record.
    support::write_file(file, "{");
    check_states(data.path());
    EXPECT_EQ(support::read_file(file), good);
}

// A complete account copy of `account_local` under `data`, with or without its token.
void account_copy(const fs::path& data, const std::string& name, bool complete, bool token) {
    const auto copy = data / "google" / "accounts" / name;
    support::write_file(copy / "gemini-extension.json", "{}");
    // The manifest alone is an incomplete copy; this entry file is what makes it complete.
    if (complete) support::write_file(copy / "dist" / "index.js", "");
    if (token) support::write_file(copy / token_file_name, "t");
}

// Accounts 1 to 20 belong to the sign-in under test. Some then lose files or change state, to show
// which are marked, and the report is read from the record that results.
TEST(AccountsRecord, LostSignInsAreMarkedAndReportedPerSignIn) {
    support::TempDir data;
    const auto file = states_file(data.path());
    auto& logs = support::LogCapture::install();
    // Twenty of this sign-in, written in reverse so the order is the record's.
    for (int n = 20; n >= 1; --n)
        set_state(data.path(), local_of(n), origin, 42, SignIn::ready, fmt::format("{}@x", n));
    // Two neighbours that differ in owner or in origin alone. They get no copies, so they cannot
    // count as lost, and they must stay out of the report for owner 42.
    set_state(data.path(), local_of(0), origin, 7, SignIn::ready);
    set_state(data.path(), local_of(30), "https://other.example.com", 42, SignIn::ready);
    for (int n = 1; n <= 20; ++n) account_copy(data.path(), local_of(n), true, true);

    // Taken after the last setup write, so the comparison below covers the check alone.
    const auto inode = inode_of(file);
    logs.clear();
    // All twenty copies have their tokens, so nothing is lost, and a check that finds nothing must
    // neither save nor log.
    EXPECT_EQ(note_lost_sign_ins(data.path()), 0u);
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_TRUE(logs.take_messages().empty());

    // Lost: ready, complete copy, no token. Not lost: an incomplete copy, or
    // a state other than ready.
    fs::remove(data / "google" / "accounts" / local_of(3) / token_file_name);
    // Account 4 loses its entry file as well as its token; an incomplete copy says nothing about
    // the sign-in, so its state stays ready.
    fs::remove(data / "google" / "accounts" / local_of(4) / token_file_name);
    fs::remove(data / "google" / "accounts" / local_of(4) / "dist" / "index.js");
    // Leaves the ready state before the token goes: a sign-in under way may well have no token
    // yet.
    set_state(data.path(), local_of(5), origin, 42, SignIn::signing_in);
    fs::remove(data / "google" / "accounts" / local_of(5) / token_file_name);
    fs::remove(data / "google" / "accounts" / local_of(6) / token_file_name);
    // Accounts 3 and 6 are ready, complete and without a token, which makes two; 4 is incomplete
    // and 5 is still signing in.
    EXPECT_EQ(note_lost_sign_ins(data.path()), 2u);
    EXPECT_TRUE(logged(logs, "google: 2 account(s) lost their sign-in on this computer; each needs signing in again"));
    EXPECT_TRUE(recorded(data.path(), local_of(3), SignIn::needs_sign_in));
    EXPECT_TRUE(recorded(data.path(), local_of(4), SignIn::ready));
    EXPECT_TRUE(recorded(data.path(), local_of(5), SignIn::signing_in));
    EXPECT_TRUE(recorded(data.path(), local_of(6), SignIn::needs_sign_in));

    const auto rows = report_rows(data.path(), origin, 42);
    // Twenty accounts match, and the list ends at report_most. The size must be right before rows
    // are reached by index.
    ASSERT_EQ(rows.size(), report_most);
    // Row 0 is account 1, because account 0 belongs to owner 7; the rows follow the ids and not
    // the reverse order of writing.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["id"], local_of(static_cast<int>(i) + 1));
    EXPECT_EQ(rows[2].dump(), R"({"id":")" + local_of(3) + R"(","state":"needs_sign_in","email":"3@x"})");
    // A report row states a missing address as null, whereas the record file leaves the member
    // out.
    EXPECT_EQ(report_rows(data.path(), origin, 7).dump(),
              R"([{"id":")" + local_of(0) + R"(","state":"ready","email":null}])");
    // Origins are compared as plain text, so a closing slash already makes another sign-in.
    EXPECT_TRUE(report_rows(data.path(), "https://api.example.com/", 42).empty());
}

// A row needs a valid local and a valid name; anything wrong in its other members is replaced by a
// default and does not cost the account.
TEST(LaunchAccounts, RowsWithBothNamesValid) {
    const std::string good = std::string{account_local};
    // The first four rows stay. The ids -3, 2.5 and "7" are not whole numbers from zero up, so
    // each becomes 0. The last five fall out: uppercase digits in local, a name of 65 characters,
    // no name, no local, and a row that is no object.
    const Json settings = {{"google_accounts",
                            Json::array({
                                {{"local", good}, {"name", "Work-Mail_2"}, {"state", "ready"}, {"id", 9}},
                                {{"local", good}, {"name", "a"}, {"id", -3}},
                                {{"local", good}, {"name", "b"}, {"id", 2.5}, {"state", 1}},
                                {{"local", good}, {"name", "c"}, {"id", "7"}},
                                {{"local", "0123456789ABCDEF0123456789ABCDEF"}, {"name", "d"}},
                                {{"local", good}, {"name", std::string(65, 'n')}},
                                {{"local", good}},
                                {{"name", "e"}},
                                "not a row",
                            })}};
    // All four share one local and are still listed separately, in the order of the rows: accounts
    // are not merged here. A missing state and a numeric one both read like the empty word.
    const std::vector<Account> expected = {
        {.local = good, .name = "Work-Mail_2", .state = SignIn::ready, .id = 9},
        {.local = good, .name = "a", .state = sign_in_of(""), .id = 0},
        {.local = good, .name = "b", .state = sign_in_of(""), .id = 0},
        {.local = good, .name = "c", .state = sign_in_of(""), .id = 0},
    };
    EXPECT_EQ(accounts_of(settings), expected);
    // Settings of the wrong shape give no accounts and must not throw; Json{} is null, not an
    // empty object.
    for (const auto& odd : {Json{{"google_accounts", Json::object()}}, Json{{"google_accounts", "x"}}, Json{},
                            Json::array()})
        EXPECT_TRUE(accounts_of(odd).empty()) << odd.dump();
}

TEST(LaunchAccounts, ServerNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The length limit is 64, and a dot is not allowed. "corvane" itself and names that begin with
    // "corvane_session_" are reserved in any mix of case. "corvane_sessions" passes because an "s"
    // stands where the reserved beginning has its last underscore, and "corvane-x" is neither of
    // the two.
    const Case cases[] = {{"Work-Mail_2", true},       {"corvane_sessions", true}, {"corvane-x", true},
                          {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
                          {"work.mail", false},         {"Corvane", false},         {"CORVANE", false},
                          {"Corvane_Session_x", false}, {"corvane_session_", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_name(c.name), c.valid);
    }
}

}  // namespace
}  // namespace corvane::agents::google
