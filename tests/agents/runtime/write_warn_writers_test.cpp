// Every agents file writer reports both outcomes to the write-warning
// limiter, so a file that recovers leaves the failing set.

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/recovery/journal/journal.h"
#include "agents/inbox/outbox/outbox.h"
#include "durable/file_ops.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents {
namespace {

// Renames fail while `full` is set, as on a full disk.
class FullDisk final : public durable::FileOps {
public:
    // Starts as true so a writer's first saves fail; the test clears it between the second and
    // third write.
    bool full = true;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // Hands over to the real rename, so a save after recovery puts its file in place on disk.
        if (!full) return durable::FileOps::rename(from, to);
        // The caller learns the cause from errno, as with the C call; ENOSPC is what shows up as
        // StorageFull in the expected warning.
        errno = ENOSPC;
        return -1;
    }
};

TEST(WriteWarnWriters, IndexAndOutboxReportFailureThenRecovery) {
    support::TempDir dir;
    const std::function<void(const std::filesystem::path&, durable::FileOps&)> writers[] = {
        [](const std::filesystem::path& path, durable::FileOps& ops) {
            // The save's result is dropped because the test judges a writer only by what it logs.
            static_cast<void>(journal::Index{}.save(path, ops));
        },
        [](const std::filesystem::path& path, durable::FileOps& ops) {
            outbox::Outbox box;
            box.path = path;
            box.file_ops = &ops;
            box.saved();
        },
    };
    const std::filesystem::path paths[] = {dir / "agents/index.json", dir / "agents/outbox.json"};
    auto& capture = support::LogCapture::install();
    // Each writer runs fail, fail, succeed, succeed. Four outcomes must give two messages: the
    // second failure and the second success add nothing.
    for (std::size_t i = 0; i < std::size(writers); ++i) {
        const auto name = paths[i].filename().string();
        SCOPED_TRACE(name);
        // Drops lines left by the previous writer, which would otherwise count against this one.
        capture.clear();
        FullDisk disk;
        writers[i](paths[i], disk);
        writers[i](paths[i], disk);
        disk.full = false;
        writers[i](paths[i], disk);
        writers[i](paths[i], disk);
        std::vector<std::string> warnings;
        for (const auto& line : capture.take()) {
            // Saving may log under other targets too; only the limiter's own lines are compared.
            if (line.target == "corvane::agents::write_warn") warnings.push_back(line.message);
        }
        EXPECT_EQ(warnings, (std::vector<std::string>{"agents: " + name + " could not be saved (StorageFull)",
                                                      "agents: " + name + " is being saved again"}));
    }
}

}  // namespace
}  // namespace corvane::agents
