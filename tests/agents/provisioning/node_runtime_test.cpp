// The private Node.js runtime: none on this platform, and its checks where
// a folder is given.

#include "agents/provisioning/node_runtime/node_runtime.h"

#include <gtest/gtest.h>

#include "agents/google/listing/listing.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::node_runtime {
namespace {

namespace fs = std::filesystem;

TEST(NodeRuntime, ThisPlatformHasNoFolderForIt) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "node"}};
    // Nothing is downloaded: with no folder to put it in, ensure() ends with this error.
    EXPECT_EQ(support::run_task(runtime, ensure()).error(), "no folder for Node.js");
}

// Reports success though the content is wrong, so only the digest check can stop it. The path is
// taken by value because a coroutine may resume after its caller's argument is gone; `seen` must
// outlive the task.
boost::asio::awaitable<std::expected<void, std::string>> fake_download(std::vector<fs::path>* seen, fs::path target) {
    seen->push_back(target);
    support::write_file(target, "not the release");
    co_return std::expected<void, std::string>{};
}

TEST(NodeRuntime, ADownloadWithAnotherDigestIsNeitherUnpackedNorKept) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "node"}};
    rt::AsyncMutex lock;
    support::TempDir root{"corvane-node"};
    std::vector<fs::path> downloads;
    // The lambda is not a coroutine itself. It passes its captured reference on as a pointer, so
    // nothing needs the lambda's captures once it has returned.
    Download download = [&downloads](std::string, fs::path target) { return fake_download(&downloads, target); };
    const auto dest = root / "runtimes/node";
    auto ensured = support::run_task(runtime, ensure_with(runtime, lock, dest, pin(), download));
    EXPECT_EQ(ensured.error(), "the Node.js download did not match its published checksum");
    // One entry also shows that a bad digest is not tried again. It must hold before downloads[0]
    // is read below.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_FALSE(fs::exists(downloads[0]));
    EXPECT_FALSE(fs::exists(dest));
    // Counts what is left beside `dest`: the downloaded file and any working folder must be gone,
    // while the parent folder itself remains.
    EXPECT_EQ(std::distance(fs::directory_iterator{root / "runtimes"}, fs::directory_iterator{}), 0);
}

TEST(NodeRuntime, AFolderIsCurrentOnlyWithTheExactMarkerAndItsProgram) {
    support::TempDir dest{"corvane-node-dest"};
    support::write_file(dest / ".redezidid-node", pin().marker_text());
    // The marker alone is not enough while the program is missing.
    EXPECT_FALSE(is_current(dest.path(), pin()));
    // An empty file will do, so the check is on the program's presence and not on its content.
    support::write_file(dest / "node.exe", "");
    EXPECT_TRUE(is_current(dest.path(), pin()));
    const auto text = pin().marker_text();
    // One byte short, to show that the marker is compared whole.
    support::write_file(dest / ".redezidid-node", text.substr(0, text.size() - 1));
    EXPECT_FALSE(is_current(dest.path(), pin()));

    fs::create_directories(dest / "top/deeper");
    EXPECT_TRUE(google::tree_is_plain(dest.path()));
    // Placed two levels down, so a check of the top folder alone would miss it.
    fs::create_symlink("/etc/passwd", dest / "top/deeper/link");
    EXPECT_FALSE(google::tree_is_plain(dest.path()));
}

TEST(NodeRuntime, ListingsMayOnlyHoldTheTopFolder) {
    const std::string_view stem = "node-v26.13.1-win-x64";
    struct Case {
        std::string listing;
        bool passes;
    };
    // Both kinds of slash, a leading "./" and blank lines are accepted. An empty listing is
    // refused because it names nothing. The "-extra" case shows that the first component must
    // equal the stem and not merely begin with it.
    const Case cases[] = {
        {"./node-v26.13.1-win-x64/\nnode-v26.13.1-win-x64\\node.exe\n", true},
        {"node-v26.13.1-win-x64\n\n   \n", true},
        {"", false},
        {"node-v26.13.1-win-x64/a\nother/b\n", false},
        {"node-v26.13.1-win-x64/../x\n", false},
        {"/node-v26.13.1-win-x64/x\n", false},
        {"node-v26.13.1-win-x64-extra/x\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        const auto refused = check_listing(c.listing, stem);
        // check_listing returns the refusal, so an empty result means the listing passed.
        EXPECT_EQ(refused.has_value(), !c.passes);
        if (refused) {
            EXPECT_EQ(*refused, "the Node.js download held an unexpected file");
        }
    }
    EXPECT_EQ(google::check_listing("a/b\n\\x\n"), "extension_unavailable");
    // Only a component that is exactly two dots climbs out of the folder; "..b" is an ordinary
    // name.
    EXPECT_EQ(google::check_listing("a/..b/c  \n"), std::nullopt);
}

}  // namespace
}  // namespace corvane::agents::node_runtime
