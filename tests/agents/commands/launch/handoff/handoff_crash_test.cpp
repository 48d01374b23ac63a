// Crash points of a hand-off: the hand-over of a blocked session's unsent
// inputs runs in a real child killed with SIGKILL before and after each of
// its durable steps (the index write, its file and folder flushes, the
// queue's hand-over write); restarted, every input is held by the source or
// the backup exactly once, and the repeated hand-over completes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "agents/recovery/journal/journal.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "handoff_probe.h"
#include "support/child.h"
#include "support/core.h"

namespace corvane::agents {
namespace {

support::RunResult run_probe(const std::filesystem::path& dir, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{support::built(CORVANE_HANDOFF_PROBE), dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(support::ChildOptions{.argv = argv});
}

// Both sessions in the index and the source's two inputs in the queue.
void seed(const std::filesystem::path& dir) {
    journal::Index index;
    for (const auto& sid : {std::string{probe::source_sid}, probe::backup_sid}) {
        journal::IndexEntry entry;
        entry.sid = sid;
        entry.engine = "codex";
        entry.anchor = nlohmann::ordered_json::object();
        entry.state = session::State::running;
        index.upsert(std::move(entry));
    }
    ASSERT_TRUE(index.save(dir / "agents" / "index.json"));
    auto refresh = context_refresh::RefreshState::load(dir / "agents" / "context_refresh.json");
    for (const auto& input : probe::unsent()) {
        auto accepted = refresh->with_store([&](refresh_store::Store& store) {
            return store.accept(std::string{probe::source_sid}, probe::provenance(),
                                {input.content.begin(), input.content.end()}, input.origin);
        });
        ASSERT_TRUE(accepted && *accepted);
    }
}

// Who holds each saved input, by request number.
std::map<std::uint64_t, std::vector<std::string>> holders(const std::filesystem::path& dir) {
    const auto loaded = refresh_store::read_file(dir / "agents" / "context_refresh.json");
    EXPECT_FALSE(loaded.freeze);
    std::map<std::uint64_t, std::vector<std::string>> out;
    for (const auto& input : loaded.data.inputs)
        if (const auto* request = input.origin.request()) out[request->request].push_back(input.holder());
    return out;
}

std::optional<std::string> continued_in(const std::filesystem::path& dir) {
    const auto loaded = journal::Index::load_status(dir / "agents" / "index.json");
    EXPECT_TRUE(loaded.status == journal::IndexLoad::loaded || loaded.status == journal::IndexLoad::restored);
    const auto* source = loaded.index.get(probe::source_sid);
    EXPECT_NE(source, nullptr);
    return source != nullptr ? source->continued_in : std::nullopt;
}

TEST(HandoffCrashPoints, EveryUnsentInputIsHeldExactlyOnceAcrossAKill) {
    // The steps of one whole hand-over.
    std::size_t steps = 0;
    {
        support::TempDir dir;
        seed(dir.path());
        const auto whole = run_probe(dir.path());
        ASSERT_TRUE(whole.ok());
        ASSERT_EQ(std::sscanf(whole.out.c_str(), "ok 2 %zu", &steps), 1) << whole.out;
        ASSERT_GE(steps, 4u);
    }
    const std::vector<std::string> all{std::string{probe::source_sid}, probe::backup_sid};
    // Kills land both before and after the queue's hand-over is on disk.
    std::set<std::string> seen;
    for (std::size_t at = 1; at <= steps; ++at) {
        for (const std::string when : {"before", "after"}) {
            SCOPED_TRACE(std::to_string(at) + " " + when);
            support::TempDir dir;
            seed(dir.path());
            const auto killed = run_probe(dir.path(), {std::to_string(at), when});
            EXPECT_EQ(killed.exit_code, -1);
            EXPECT_EQ(killed.out, "");

            const auto held = holders(dir.path());
            ASSERT_EQ(held.size(), 2u);
            for (const auto& [request, by] : held) {
                SCOPED_TRACE(request);
                ASSERT_EQ(by.size(), 1u);
                EXPECT_TRUE(std::ranges::find(all, by[0]) != all.end()) << by[0];
            }
            seen.insert(held.begin()->second[0]);
            // The inputs move only once the source's link is saved.
            if (held.begin()->second[0] == probe::backup_sid) {
                EXPECT_EQ(continued_in(dir.path()), probe::backup_sid);
            }

            const auto repeated = run_probe(dir.path());
            ASSERT_TRUE(repeated.ok());
            EXPECT_TRUE(repeated.out.starts_with("ok 2 ")) << repeated.out;
            for (const auto& [request, by] : holders(dir.path())) EXPECT_EQ(by, std::vector<std::string>{probe::backup_sid});
            EXPECT_EQ(continued_in(dir.path()), probe::backup_sid);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{all.begin(), all.end()}));
}

}  // namespace
}  // namespace corvane::agents
