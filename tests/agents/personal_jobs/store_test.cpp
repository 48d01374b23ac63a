// The receipt store of one scope over the real files, with a fault seam in
// the file operations.

#include "agents/personal_jobs/records/store.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/core.h"

namespace corvane::agents::personal_jobs {
namespace {

// The tests open every store under this identity, and data_with writes it into the seeded files.
// The store refuses a file that carries another scope, so a seeded file has to match it field for
// field.
const Scope scope{.origin = "https://api.example.com", .owner = 42, .machine_uid = "m-1"};
// Pinned as a literal so that file() finds the store's folder without asking the store. It belongs
// to the values in `scope`: if the two stop matching, seeded files land where the store never
// looks and open() sees a fresh scope.
constexpr std::string_view folder_name = "c29f0ca58f7a15f36ac1321b9156fd32c7ec526ad5cb28d9ae632bbf25cf7832";

// The file operations of the store, failing one chosen step while `fail`
// is set.
class FaultOps final : public durable::FileOps {
public:
    enum class Step { none, write, fsync, rename, folder_flush };
    // Stays in force until a test sets it back to none, so a repeated call of the chosen kind
    // fails too, not just the first.
    std::atomic<Step> fail{Step::none};

    // The fault comes before the real call, so no bytes reach the file, not even a part of them.
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        if (fail == Step::write) return fault<ssize_t>();
        return FileOps::write(fd, bytes, size);
    }
    int fsync(int fd) override { return fail == Step::fsync ? fault<int>() : FileOps::fsync(fd); }
    // Failing here leaves both paths as they were: the replacement is never moved over the old
    // file.
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return fail == Step::rename ? fault<int>() : FileOps::rename(from, to);
    }
    // The one fault that strikes after the rename has been done, so the new file is already in
    // place when the store hears of the error.
    int fsync_dir(int fd) override { return fail == Step::folder_flush ? fault<int>() : FileOps::fsync_dir(fd); }

private:
    // A template because write returns ssize_t and the others int. The result follows the system
    // call convention, -1 with the reason in errno.
    template <typename T>
    static T fault() {
        errno = EIO;
        return -1;
    }
};

// The number fills the last group as twelve hex digits, so uuid(40) ends in 000000000028. The
// fixed width makes text order equal number order, which the tests on sorting and on the largest
// job id rely on.
std::string uuid(unsigned n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// Equal arguments give equal bindings, so a test can rebuild a binding instead of keeping it. The
// attempt id is offset by 1000: job 3 gets attempt uuid(1003).
Binding binding_of(unsigned job, std::string lane = "quick", std::uint64_t host_epoch = 7) {
    return Binding{.job = uuid(job), .revision = 1, .attempt = uuid(1000 + job), .host_epoch = host_epoch,
                   .lane = std::move(lane), .config_revision = 1, .sid = "s-1"};
}

Final failed(std::string text = "gone") { return Final{.state = FinalState::failed, .text = std::move(text), .usage = nullptr}; }

// Only the quick lane is switched on. The revision inside this value does not matter to configure,
// which is told the expected revision separately and sets the new one itself.
Config enabled_config() {
    Config config = Config::defaults();
    config.lanes["quick"] = LaneConfig{.enabled = true, .engine = "grok", .profile = "default", .model = "grok-4",
                                       .effort = std::nullopt};
    return config;
}

class ReceiptStore : public ::testing::Test {
protected:
    // Gives a new Store over the same folder at each call, so what it reports has come from the
    // file and not from an earlier store's memory.
    Store open() { return Store::open(home.path(), scope, ops); }
    std::filesystem::path file() const { return home / "personal-jobs" / std::string{folder_name} / "receipts.json"; }
    // Seeds the file without going through the Store or `ops`, which allows states that the public
    // calls would need many steps to reach, or could not reach at all.
    void write(const Data& data) {
        // The store makes this folder only when it first saves, so a seeding test has to make it.
        std::filesystem::create_directories(file().parent_path());
        support::write_file(file(), compact(to_json(data)).value());
    }
    // Files each receipt under the job id of its own binding, as the store demands when it reads.
    // Job ids must differ: emplace keeps the first of two and drops the second.
    static Data data_with(std::vector<Receipt> receipts) {
        Data data{.version = 1, .scope = scope, .config = Config::defaults(), .receipts = {}};
        for (auto& receipt : receipts) data.receipts.emplace(receipt.binding.job, std::move(receipt));
        return data;
    }
    // Both flags are set because a dispatched receipt without its ACK makes the store refuse the
    // whole file. A delivery_refused call in a test must repeat failed() to match the result
    // stored here.
    static Receipt finished(unsigned job, bool refused) {
        return Receipt{.binding = binding_of(job), .policy = "ask", .prompt = "p", .acknowledged = true,
                       .dispatch_intent = true, .final_result = failed(), .delivery_refused = refused};
    }

    support::TempDir home{"lanes-store"};
    FaultOps ops;
};

TEST_F(ReceiptStore, AFreshScopeIsWrittenOnlyByItsFirstChange) {
    auto store = open();
    EXPECT_FALSE(store.needs_recovery());
    EXPECT_EQ(store.config().value(), Config::defaults());
    EXPECT_TRUE(store.receipts().value().empty());
    // Opening and reading leave nothing on disk, not even the parent folder.
    EXPECT_FALSE(std::filesystem::exists(home / "personal-jobs"));

    // A scope with no file counts as revision 0, so 0 is the expected revision here and the save
    // yields 1.
    const auto saved = store.configure(enabled_config(), 0);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->revision, 1u);
    struct stat info{};
    ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the folder must be
    // open to its owner and carry nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Compares the whole text, which fixes the key order, the lanes in name order, the explicit
    // null and the lack of spaces. The store refuses a file with an unknown key, so a change of
    // format also affects files already written.
    EXPECT_EQ(support::read_file(file()),
              R"({"version":1,"scope":{"origin":"https://api.example.com","owner":42,"machine_uid":"m-1"},)"
              R"("config":{"revision":1,"policy":"ask","allow_paid_usage":false,"lanes":{)"
              R"("deep":{"enabled":false,"engine":"","profile":"","model":"","effort":null},)"
              R"("intelligent":{"enabled":false,"engine":"","profile":"","model":"","effort":null},)"
              R"("quick":{"enabled":true,"engine":"grok","profile":"default","model":"grok-4","effort":null}}},)"
              R"("receipts":{}})");
    EXPECT_EQ(open().config().value().revision, 1u);
}

TEST_F(ReceiptStore, AnUntrustedFileIsNeverOverwritten) {
    // Each bad file below differs from this valid one in one place, so a refusal can be traced to
    // that one difference.
    const auto good = compact(to_json(data_with({finished(1, false)}))).value();
    // Changes the first match only. A pattern that no longer occurs makes find return npos and
    // replace throw, so a stale case fails loudly instead of testing the valid file.
    const auto replace = [&](std::string_view from, std::string_view to) {
        auto text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string_view name;
        std::string bytes;
    };
    // The padding is spaces, which JSON permits after the object, so only the size can refuse that
    // case. In the job case the pattern ends in a brace and so matches the map key, not the same
    // id inside the binding. That leaves the two disagreeing.
    const Case cases[] = {
        {"version 2", replace(R"("version":1)", R"("version":2)")},
        {"a key no record has", replace(R"("delivery_refused":false)", R"("delivery_refused":false,"note":1)")},
        {"one byte over the limit", good + std::string(max_file_bytes + 1 - good.size(), ' ')},
        {"another scope", replace(R"("owner":42)", R"("owner":43)")},
        {"filed under another job", replace(fmt::format(R"("{}":{{)", uuid(1)), fmt::format(R"("{}":{{)", uuid(2)))},
        {"dispatched before its ACK", replace(R"("acknowledged":true)", R"("acknowledged":false)")},
        {"text after the object", good + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(file().parent_path());
        support::write_file(file(), c.bytes);
        auto store = open();
        EXPECT_TRUE(store.needs_recovery());
        // The arguments are valid here, so the refusal comes from the state of the file. Changes
        // and reads report different errors.
        EXPECT_EQ(store.configure(enabled_config(), 0).error(), recovery_refusal);
        EXPECT_EQ(store.accept(binding_of(3, "deep"), "ask", "p").error(), recovery_refusal);
        EXPECT_EQ(store.config().error(), recovery_read);
        EXPECT_EQ(store.receipts().error(), recovery_read);
        // Checked after both attempted changes: the bytes must be exactly those put there, since
        // they may be the only record of the jobs.
        EXPECT_EQ(support::read_file(file()), c.bytes);
    }
    // Exactly at the limit the file reads.
    support::write_file(file(), good + std::string(max_file_bytes - good.size(), ' '));
    EXPECT_EQ(open().receipts().value().size(), 1u);
    // The argument checks come before the recovery refusal.
    support::write_file(file(), "{");
    // A lone brace does not parse, so this store is in recovery and valid arguments would get
    // recovery_refusal.
    auto store = open();
    Config bad = enabled_config();
    bad.policy = "never";
    EXPECT_EQ(store.configure(bad, 0).error(), lanes_unchosen);
    // The empty text is what makes this result invalid.
    EXPECT_EQ(store.finish(binding_of(1), Final{FinalState::failed, "", nullptr}).error(), result_invalid);
}

TEST_F(ReceiptStore, AFailedWriteKeepsTheOldFileUnlessOnlyTheFolderFlushFailed) {
    // Gives the file one receipt to lose: a count of 1 below means the old file, 2 the new one.
    ASSERT_TRUE(open().accept(binding_of(1), "ask", "first"));
    struct Case {
        FaultOps::Step step;
        bool new_file_seen;
    };
    // The first three steps come before the new file takes the old one's name. The folder flush
    // comes after it, which is why only that case shows the new file.
    const Case cases[] = {
        {FaultOps::Step::write, false},
        {FaultOps::Step::fsync, false},
        {FaultOps::Step::rename, false},
        {FaultOps::Step::folder_flush, true},
    };
    // Raised before use, so the cases take jobs 2 to 5. The job also serves as host epoch, which
    // keeps a receipt left by one case from making the lane busy for the next.
    unsigned job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        ++job;
        auto store = open();
        ops.fail = c.step;
        // The error is the same for all four steps, so a caller who gets it cannot conclude that
        // the disk is unchanged.
        EXPECT_EQ(store.accept(binding_of(job, "deep", job), "ask", "p").error(), receipt_not_saved);
        ops.fail = FaultOps::Step::none;
        // The failed change is not kept in memory either.
        EXPECT_EQ(store.receipts().value().size(), 1u);
        // A new store reads the disk, while the check above asks the store that failed. After the
        // folder flush they disagree: 2 on disk, 1 in memory.
        EXPECT_EQ(open().receipts().value().size(), c.new_file_seen ? 2u : 1u);
        if (c.new_file_seen) {
            // Takes the extra receipt out again so the file is back to one. It also shows that the
            // receipt that reached the disk is a usable one.
            ASSERT_TRUE(open().retire_unsent(binding_of(job, "deep", job)));
        }
    }
}

// One attempt's road through the store, and the refusals that guard it.
TEST_F(ReceiptStore, AReceiptMovesForwardOnly) {
    const Binding first = binding_of(1);
    // Same job with a new attempt id, to show that a receipt is tied to the attempt and not to the
    // job alone.
    Binding other_attempt = first;
    other_attempt.attempt = uuid(99);
    const Final done{.state = FinalState::completed, .text = "done", .usage = Json::parse(R"({"a":1,"b":2})")};
    // Equal to `done` but for the order of the usage keys, so repeating the finish must count as
    // the same result.
    const Final same_done{.state = FinalState::completed, .text = "done", .usage = Json::parse(R"({"b":2,"a":1})")};
    struct Step {
        std::string_view name;
        std::function<Result<>(Store&)> run;
        std::optional<std::string_view> refusal;
    };
    // The steps run top to bottom and build on each other, so moving or removing one changes what
    // later ones meet. Job 1 holds the quick lane of epoch 7 until "finish", so job 2 is refused
    // before it and accepted after; job 4 passes meanwhile because its epoch is 8. The ACK
    // replaces the prompt "prompt" with "captured", and only "captured" can then be dispatched.
    const Step steps[] = {
        {"accept", [&](Store& s) { return s.accept(first, "ask", "prompt"); }, std::nullopt},
        {"accept again keeps the prompt", [&](Store& s) { return s.accept(first, "ask", "other"); }, std::nullopt},
        {"another attempt", [&](Store& s) { return s.accept(other_attempt, "ask", "prompt"); }, attempt_changed},
        {"the lane is busy", [&](Store& s) { return s.accept(binding_of(2), "ask", "p"); }, lane_unsettled},
        {"another lane", [&](Store& s) { return s.accept(binding_of(3, "deep"), "ask", "p"); }, std::nullopt},
        {"another host epoch", [&](Store& s) { return s.accept(binding_of(4, "quick", 8), "ask", "p"); }, std::nullopt},
        {"too long a prompt", [&](Store& s) { return s.accept(binding_of(5, "intelligent"), "ask", std::string(max_prompt_bytes + 1, 'p')); }, receipt_invalid},
        {"an invalid binding", [&](Store& s) { return s.accept(binding_of(0, "slow"), "ask", "p"); }, binding_incomplete},
        {"dispatch before the ACK", [&](Store& s) { return s.dispatch(first, "prompt", "ask"); }, already_dispatched},
        {"ACK of another policy", [&](Store& s) { return s.acknowledge(first, "full", "captured"); }, ack_changed},
        {"ACK of another attempt", [&](Store& s) { return s.acknowledge(other_attempt, "ask", "captured"); }, ack_attempt_changed},
        {"ACK", [&](Store& s) { return s.acknowledge(first, "ask", "captured"); }, std::nullopt},
        {"ACK again", [&](Store& s) { return s.acknowledge(first, "ask", "captured"); }, std::nullopt},
        {"ACK with another prompt", [&](Store& s) { return s.acknowledge(first, "ask", "changed"); }, ack_changed},
        {"completed without dispatch", [&](Store& s) { return s.finish(first, done); }, no_completion_evidence},
        {"dispatch another prompt", [&](Store& s) { return s.dispatch(first, "prompt", "ask"); }, already_dispatched},
        {"dispatch", [&](Store& s) { return s.dispatch(first, "captured", "ask"); }, std::nullopt},
        {"dispatch again", [&](Store& s) { return s.dispatch(first, "captured", "ask"); }, already_dispatched},
        {"ACK after dispatch", [&](Store& s) { return s.acknowledge(first, "ask", "captured"); }, ack_changed},
        {"retire a dispatched one", [&](Store& s) { return s.retire_unsent(first); }, dispatched_keeps_result},
        {"refuse an unfinished one", [&](Store& s) { return s.delivery_refused(first, done); }, not_submitted},
        {"finish", [&](Store& s) { return s.finish(first, done); }, std::nullopt},
        {"finish again, usage keys reordered", [&](Store& s) { return s.finish(first, same_done); }, std::nullopt},
        {"finish otherwise", [&](Store& s) { return s.finish(first, failed()); }, final_changed},
        {"the lane takes the next job", [&](Store& s) { return s.accept(binding_of(2), "ask", "p"); }, std::nullopt},
        {"settle another result", [&](Store& s) { return s.settled(first, failed()); }, settlement_changed},
        {"refuse another attempt", [&](Store& s) { return s.delivery_refused(other_attempt, done); }, refused_attempt_changed},
        {"refused", [&](Store& s) { return s.delivery_refused(first, done); }, std::nullopt},
        {"settle", [&](Store& s) { return s.settled(first, done); }, std::nullopt},
        {"settle again", [&](Store& s) { return s.settled(first, done); }, already_settled},
        {"retire the undispatched", [&](Store& s) { return s.retire_unsent(binding_of(3, "deep")); }, std::nullopt},
        {"retire it again", [&](Store& s) { return s.retire_unsent(binding_of(3, "deep")); }, unsent_changed},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Reopened for each step, so the state between steps passes through the file.
        auto store = open();
        const auto done_step = step.run(store);
        if (step.refusal) {
            // An ASSERT because error() may only be read on a failure, and because a step that
            // wrongly succeeded would spoil the state for the rest.
            ASSERT_FALSE(done_step);
            EXPECT_EQ(done_step.error(), *step.refusal);
        } else {
            EXPECT_TRUE(done_step) << done_step.error();
        }
    }
    const auto left = open().receipts().value();
    // Job 1 left when it was settled and job 3 when it was retired. Jobs 2 and 4 remain, in job id
    // order.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].binding, binding_of(2));
    EXPECT_EQ(left[1].binding, binding_of(4, "quick", 8));
    EXPECT_EQ(open().receipt(binding_of(2)).value().prompt, "p");
    // Job 1 has no receipt any more, yet the lookup gives the same error as for a differing
    // attempt.
    EXPECT_EQ(open().receipt(other_attempt).error(), attempt_changed);
}

TEST_F(ReceiptStore, AScopeKeepsTheTwentyRefusedResultsThePageShows) {
    std::vector<Receipt> receipts;
    // Jobs 2, 4 and so on up to 40, which is exactly the limit. The two added below are finished
    // but not refused, so they do not count towards it yet.
    for (unsigned job = 1; job <= 20; ++job) receipts.push_back(finished(job * 2, true));
    receipts.push_back(finished(41, false));
    receipts.push_back(finished(7, false));
    write(data_with(receipts));
    // Refusing a 21st removes the largest refused job id (40), whichever it is.
    ASSERT_TRUE(open().delivery_refused(binding_of(41), failed()));
    // Trace: refusing 41 makes it the largest of 21, so it is itself removed. Refusing 7 makes 21
    // again, and now 40 goes, leaving 7 and 2 to 38.
    ASSERT_TRUE(open().delivery_refused(binding_of(7), failed()));
    std::vector<std::string> refused;
    // Kept in a named value because the store and the result it is read from are temporaries that
    // end with this statement.
    const auto kept = open().receipts().value();
    for (const auto& receipt : kept)
        if (receipt.delivery_refused) refused.push_back(receipt.binding.job);
    EXPECT_EQ(refused.size(), max_refused);
    EXPECT_EQ(std::ranges::count(refused, uuid(7)), 1);
    EXPECT_EQ(std::ranges::count(refused, uuid(41)), 0);
    EXPECT_EQ(std::ranges::count(refused, uuid(40)), 0);
    EXPECT_EQ(std::ranges::count(refused, uuid(38)), 1);
}

TEST_F(ReceiptStore, AFullStoreTakesOnlyRepeats) {
    std::vector<Receipt> receipts;
    // Fills the store to its limit with finished receipts that are still unsettled, and all of
    // them in the quick lane.
    for (unsigned job = 1; job <= max_receipts; ++job) receipts.push_back(finished(job, false));
    write(data_with(receipts));
    auto store = open();
    // The deep lane holds nothing, so this refusal comes from the full store, although the error
    // is the one for a busy lane. Job 5000 must stay above max_receipts, or it would be a repeat.
    EXPECT_EQ(store.accept(binding_of(5000, "deep"), "ask", "p").error(), lane_unsettled);
    // Job 3 already has a receipt with this binding, so accepting it again needs no new place.
    EXPECT_TRUE(store.accept(binding_of(3), "ask", "p"));
}

TEST_F(ReceiptStore, ConfigureNeedsTheStoredRevision) {
    Data data = data_with({});
    data.config.revision = 5;
    write(data);
    // A caller that read revision 4 would overwrite a change it has not seen. The refusal leaves
    // the file at 5, so the next call can succeed.
    EXPECT_EQ(open().configure(enabled_config(), 4).error(), configuration_changed);
    EXPECT_EQ(open().configure(enabled_config(), 5).value().revision, 6u);
    // One more would wrap to 0, the revision of a fresh scope. The store refuses even though the
    // expected revision matches.
    data.config.revision = std::numeric_limits<std::uint64_t>::max();
    write(data);
    EXPECT_EQ(open().configure(enabled_config(), data.config.revision).error(), revision_exhausted);
}

TEST_F(ReceiptStore, AnInputBelongsToItsLaneSession) {
    Receipt receipt = finished(1, false);
    // Without its result the receipt is dispatched but unfinished, the state in which its input
    // may be read.
    receipt.final_result.reset();
    write(data_with({receipt}));
    // Repeats what binding_of(1) and finished() put into the receipt. The session id and the job
    // id are passed beside it.
    const LaneProof proof{.scope = scope, .host_epoch = 7, .lane = "quick", .config_revision = 1, .policy = "ask"};
    EXPECT_EQ(open().input(proof, "s-1", uuid(1)).value(), receipt);
    struct Case {
        std::string_view name;
        std::function<void(LaneProof&, std::string&)> change;
    };
    // One value differs per case, so no single check can hide that another is missing.
    const Case refused[] = {
        {"another session", [](LaneProof&, std::string& sid) { sid = "s-2"; }},
        {"another epoch", [](LaneProof& p, std::string&) { p.host_epoch = 8; }},
        {"another revision", [](LaneProof& p, std::string&) { p.config_revision = 2; }},
        {"another policy", [](LaneProof& p, std::string&) { p.policy = "full"; }},
        {"another owner", [](LaneProof& p, std::string&) { p.scope.owner = 7; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Copied afresh so that the change of one case does not carry into the next.
        LaneProof changed = proof;
        std::string sid = "s-1";
        c.change(changed, sid);
        // The error is the same whichever value differs, so it does not tell the caller which one
        // was wrong.
        EXPECT_EQ(open().input(changed, sid, uuid(1)).error(), no_matching_input);
    }
}

}  // namespace
}  // namespace corvane::agents::personal_jobs
