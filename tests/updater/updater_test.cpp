/*
 * Exercises the updater from its parsers up to a complete installation. The first tests cover
 * version order, minisign keys and signatures, strict Base64 and the manifest; the UpdaterFeed
 * tests then run check and download_and_install against a local TLS server. Those queue the
 * server's answers first, build an updater with make, check for an offer and pass that offer to
 * install. Settings such as package and package_command are read when make runs, so a test has to
 * change them before that call.
 */
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "support/core.h"
#include "support/tasks.h"
#include "updater/fixture.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "updater/updater.h"

namespace corvane {
namespace {

using testing::Feed;
using testing::Hashing;
using testing::Signer;

// Temporary download files beside the AppImage.
int leftovers(const std::filesystem::path& folder) {
    // Looks at the folder itself, not below it, and matches the marker anywhere in a file name.
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator{folder})
        if (entry.path().filename().string().find(".update-") != std::string::npos) ++found;
    return found;
}

TEST(SemVer, OrdersByPrecedenceThenBuild) {
    struct Case {
        std::string_view a, b;
        int order;  // sign of compare(a, b)
    };
    // Numeric parts compare as numbers, so 1.10.0 is above 1.9.0 and beta.11 above beta.2; as text
    // both would come out the other way round. Build metadata breaks ties by the same numeric
    // rule, build.2 before build.10, and a version without any ranks below the same version with
    // some.
    const Case cases[] = {
        {"1.2.3", "1.2.3", 0},
        {"1.10.0", "1.9.0", 1},
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},  // alphanumeric ranks above numeric
        {"1.0.0-beta.11", "1.0.0-beta.2", 1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"1.0.0+build.2", "1.0.0+build.10", -1},
        {"1.0.0", "1.0.0+b", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
        const auto a = updater::parse_semver(c.a);
        const auto b = updater::parse_semver(c.b);
        ASSERT_TRUE(a && b);
        const auto order = updater::compare(*a, *b);
        // Only the sign of the ordering matters, so it is folded to -1, 0 or 1 to fit the table.
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order);
    }
    // Each text breaks one rule: a missing patch number, a leading zero, an empty prerelease, a
    // leading zero in a numeric prerelease part, a prefix, a leading blank, empty build metadata
    // and an empty part between two dots.
    for (std::string_view bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", " 1.2.3", "1.2.3+", "1.2.3-a..b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(updater::parse_semver(bad));
    }
    EXPECT_EQ(updater::parse_semver("0.64.0-beta.1+exp.sha")->to_string(), "0.64.0-beta.1+exp.sha");
}

// Gives each test two fresh key pairs in one temporary folder. dir is declared first because
// members are built in order and both signers write their key files into it. The signers also
// share the scratch files that sign overwrites, which works because sign reads its result back
// before returning.
class Minisign : public ::testing::Test {
protected:
    support::TempDir dir{"corvane-minisign"};
    Signer signer{dir.path(), "ours"};
    Signer other{dir.path(), "theirs"};
};

TEST_F(Minisign, VerifiesWhatTheToolSigned) {
    const std::string data = "the artifact\n";
    auto key = updater::minisign::parse_public_key(signer.pubkey());
    ASSERT_TRUE(key);
    // The search text includes "release" because the first line of a signature, the untrusted
    // comment, also contains "trusted comment: ". The replaced 24 characters are the 17 of that
    // label plus the 7 of the word, so the length stays the same and one letter changes.
    const auto tampered_comment = [&] {
        std::string text = signer.sign(data);
        const auto at = text.find("trusted comment: release");
        text.replace(at, 24, "trusted comment: releasE");
        return text;
    }();
    struct Case {
        std::string name;
        std::string signature;
        std::string data;
        std::optional<updater::minisign::Error> error;
    };
    // A signature file holds two signatures: one over the data and a global one that also covers
    // the trusted comment. Altering the comment therefore gives invalid_global while the data
    // still verifies. The row ending in blanks fails if the parser trims the comment, since the
    // blanks were signed too. A signature by the other key is reported as wrong_key, not as
    // invalid.
    const Case cases[] = {
        {"prehashed", signer.sign(data), data, std::nullopt},
        {"legacy", signer.sign(data, Hashing::legacy), data, std::nullopt},
        {"trusted comment ending in blanks", signer.sign(data, Hashing::prehashed, "release \t "), data, std::nullopt},
        {"as Base64", testing::base64(signer.sign(data)), data, std::nullopt},
        {"other data", signer.sign(data), "the artifact!\n", updater::minisign::Error::invalid},
        {"legacy, other data", signer.sign(data, Hashing::legacy), "x", updater::minisign::Error::invalid},
        {"another key", other.sign(data), data, updater::minisign::Error::wrong_key},
        {"altered trusted comment", tampered_comment, data, updater::minisign::Error::invalid_global},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto signature = updater::minisign::parse_signature(c.signature);
        ASSERT_TRUE(signature);
        const auto file = dir / "data";
        support::write_file(file, c.data);
        // The in-memory check and the file check must agree on every row, for legacy and prehashed
        // signatures alike.
        for (const auto& result :
             {updater::minisign::verify(*key, *signature, c.data), updater::minisign::verify_file(*key, *signature, file)}) {
            if (c.error) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), *c.error);
            } else {
                EXPECT_TRUE(result);
            }
        }
    }
    for (std::string_view bad : {"", "untrusted comment: x\nnot base64\ntrusted comment: y\nAAAA\n", "bm9wZQ=="}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(updater::minisign::parse_signature(bad).error(), updater::minisign::Error::bad_signature);
    }
}

TEST(MinisignBase64, DecodesOnlyStrictBase64) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;  // none: refused
    };
    // Line breaks between groups of four are skipped, but a blank is refused anywhere. Padding
    // must be complete and final, and the bits it leaves over must be zero: in QQ== the second Q
    // is 010000 and its last four bits are 0000, while R is 010001 and leaves 0001, so QR== is
    // refused. The URL alphabet with - and _ is refused as well.
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QUJD\r\nQUI=\n", "ABCAB"},
        {"QQ==", "A"},
        {"QUJD-xyz", std::nullopt},
        {"QUJD----", std::nullopt},
        {"QU JD", std::nullopt},
        {"QUJ D", std::nullopt},
        {"QUJDQQ", std::nullopt},
        {"QR==", std::nullopt},
        {"QUJ=", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ=A", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"====", std::nullopt},
        {"QUJD_-8=", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = updater::minisign::decode_base64(c.text);
        // Stops the test on a mismatch, so both optionals are known to hold a value when they are
        // dereferenced below.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(*decoded, *c.bytes);
        }
    }
}

TEST_F(Minisign, ReadsTheKeyInEachForm) {
    const std::string file = support::read_file(dir / "ours.pub");
    // The key line follows the comment line. It encodes 42 bytes, 2 for the algorithm, 8 for the
    // key id and 32 for the key, and 42 / 3 * 4 gives 56 characters without padding.
    const std::string line = file.substr(file.find('\n') + 1, 56);
    const auto from_file = updater::minisign::parse_public_key(file);
    ASSERT_TRUE(from_file);
    // The Base64 of the whole file and the bare key line must yield the same key and id as the
    // file itself.
    for (const std::string& form : {signer.pubkey(), line}) {
        auto key = updater::minisign::parse_public_key(form);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->key, from_file->key);
        EXPECT_EQ(key->key_id, from_file->key_id);
    }
    EXPECT_FALSE(updater::minisign::parse_public_key("not a key"));
}

TEST(Manifest, ReadsTheEntryOfThisPlatform) {
    const std::string text = R"({"version":"0.64.0","notes":null,"extra":1,
        "platforms":{"linux-x86_64-appimage":{"url":"https://h/downloads/a","signature":"c2ln"}}})";
    auto appimage = updater::parse_manifest(text, updater::platform_key(true));
    ASSERT_TRUE(appimage);
    EXPECT_EQ(appimage->version, "0.64.0");
    EXPECT_FALSE(appimage->notes);
    ASSERT_TRUE(appimage->entry);
    EXPECT_EQ(appimage->entry->url, "https://h/downloads/a");
    // A platform absent from the manifest is not a parse error: the manifest reads and its entry
    // stays empty. It is check that turns this into no_platform.
    auto package = updater::parse_manifest(text, updater::platform_key(false));
    ASSERT_TRUE(package);
    EXPECT_FALSE(package->entry);

    struct Case {
        std::string_view text, message;
    };
    // The messages are compared in full and name the field or value at fault. In the last row the
    // version is good, so reading gets as far as the platform entry.
    const Case bad[] = {
        {R"({"platforms":{}})", "the update manifest does not read: missing field `version`"},
        {R"({"version":"1.0","platforms":{}})", "the update manifest does not read: version `1.0` is not semver"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64-appimage":{"url":"u"}}})",
         "the update manifest does not read: missing field `signature`"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        auto read = updater::parse_manifest(c.text, updater::platform_key(true));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, updater::ErrorKind::manifest);
        EXPECT_EQ(read.error().message, c.message);
    }
}

// Holds what an update run needs: runtime, keys, server, client and the path of the program to
// replace. make builds an updater for an AppImage or, when package is set, for a package install,
// and install runs the download while recording its progress in the members below.
class UpdaterFeed : public ::testing::Test {
protected:
    updater::Updater make(std::string running = "0.63.1") {
        updater::Builder builder{
            updater::Context{.runtime = &runtime, .client = &client, .download = feed.download(),
                             .package_command = package_command},
            updater::Settings{.endpoints = {feed.feed_url()}, .pubkey = signer.pubkey(), .current_version = running,
                              .appimage = package ? std::nullopt : std::optional{appimage}}};
        EXPECT_TRUE(builder.header("User-Agent", "ReDezidid/0.63.1 (linux x86_64)"));
        auto built = builder.build();
        // Throws because the ASSERT macros return without a value and so cannot be used in a
        // function that returns an Updater.
        if (!built) throw std::runtime_error(built.error().message);
        return std::move(*built);
    }

    std::expected<void, updater::Error> install(const updater::Updater& updater, updater::Offer offer) {
        // Waits for the task to finish, so the callbacks may hold this. n is the size of the
        // newest piece and not a running total, which is why it is added up.
        return support::run_task(runtime, updater.download_and_install(std::move(offer), [this](std::size_t n, std::optional<std::uint64_t> total) {
            std::lock_guard lock{mutex};
            received += n;
            totals.push_back(total);
        }, [this] { downloaded = true; }));
    }

    // The declaration order matters: client is made from runtime and from the CA file of feed, so
    // it comes after both and is destroyed before them.
    rt::Runtime runtime{rt::RuntimeOptions{}};
    support::TempDir dir{"corvane-updater"};
    Signer signer{dir.path(), "release"};
    Feed feed;
    net::HttpClient client = feed.client(runtime);
    // Only a path at this point; a test that needs an installed program writes the file itself.
    std::filesystem::path appimage = dir / "My_Corvane.AppImage";
    bool package = false;
    std::vector<std::string> package_command{"pkexec", "dpkg", "-i"};
    std::mutex mutex;
    std::uint64_t received = 0;                         // guarded by mutex
    std::vector<std::optional<std::uint64_t>> totals;  // guarded by mutex
    std::atomic<bool> downloaded{false};
};

TEST_F(UpdaterFeed, OffersOnlyANewerVersion) {
    // Answers for one path are served in the order they were queued: the first check sees 0.64.0,
    // the second 0.63.1.
    feed.offer("0.64.0", signer.sign("x"));
    feed.offer("0.63.1", signer.sign("x"));
    // The temporary updater lives until the end of the full expression, and therefore until
    // run_task has returned.
    auto offer = support::run_task(runtime, make().check());
    ASSERT_TRUE(offer && *offer);
    EXPECT_EQ((*offer)->version, "0.64.0");
    EXPECT_EQ((*offer)->current_version, "0.63.1");
    EXPECT_EQ((*offer)->notes, "Fixes");
    EXPECT_EQ((*offer)->download_url, Feed::artifact_url());
    // The feed carries the signature as Base64, while the offer holds the decoded text.
    EXPECT_TRUE((*offer)->signature.starts_with("untrusted comment:"));
    auto same = support::run_task(runtime, make().check());
    ASSERT_TRUE(same);
    // Having nothing newer is a success with an empty offer, not an error.
    EXPECT_FALSE(*same);
    const auto requests = feed.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("User-Agent"), "ReDezidid/0.63.1 (linux x86_64)");
}

TEST_F(UpdaterFeed, ReportsAMissingPlatformAndFeedFailures) {
    package = true;  // a package install reads the -deb entry, which the feed lacks
    // The first check gets a readable manifest without the wanted entry, the second the 503.
    feed.offer("0.64.0", signer.sign("x"));
    feed.server.reply("GET", std::string{testing::feed_path}, 503, "");
    auto none = support::run_task(runtime, make().check());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, updater::ErrorKind::no_platform);
    auto down = support::run_task(runtime, make().check());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, updater::ErrorKind::feed);
    EXPECT_EQ(down.error().message, "the feed answered HTTP 503");
}

TEST_F(UpdaterFeed, BuilderRefusesBadInput) {
    updater::Builder builder{updater::Context{.runtime = &runtime, .client = &client},
                             updater::Settings{.endpoints = {feed.feed_url()}, .pubkey = "nope", .current_version = "0.63.1"}};
    // A header name may not contain a blank, and a line break in a value would begin a header of
    // its own. Plain http is refused even for localhost. The bad key given to the constructor is
    // reported by build.
    EXPECT_EQ(builder.header("User Agent", "x").error().kind, updater::ErrorKind::bad_header);
    EXPECT_EQ(builder.header("User-Agent", "a\r\nInjected: 1").error().kind, updater::ErrorKind::bad_header);
    EXPECT_EQ(builder.endpoints({"http://localhost/feed"}).error().kind, updater::ErrorKind::bad_endpoint);
    EXPECT_EQ(builder.build().error().message, "the public key is not a minisign public key");
}

TEST_F(UpdaterFeed, InstallsAVerifiedAppImageInPlace) {
    support::write_file(appimage, "old program");
    ::chmod(appimage.c_str(), 0755);
    // 3145745 bytes, enough to arrive in more than one piece and not a round size, so the progress
    // calls and a short last piece are both exercised.
    const std::string artifact(3 * 1024 * 1024 + 17, 'A');
    feed.offer("0.64.0", signer.sign(artifact));
    feed.artifact(artifact);
    const auto updater = make();
    auto offer = support::run_task(runtime, updater.check());
    ASSERT_TRUE(offer && *offer);
    ASSERT_TRUE(install(updater, **offer));
    EXPECT_EQ(support::read_file(appimage), artifact);
    struct stat info {};
    ASSERT_EQ(::stat(appimage.c_str(), &info), 0);
    // The new file must take over the mode of the old one; without the execute bits the program
    // could not be started again.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(downloaded);
    std::lock_guard lock{mutex};
    EXPECT_EQ(received, artifact.size());
    EXPECT_GT(totals.size(), 1u);
    // Every progress call reports the size of the whole artifact, not of its piece.
    for (const auto& total : totals) EXPECT_EQ(total, artifact.size());
    EXPECT_EQ(leftovers(dir.path()), 0);
}

TEST_F(UpdaterFeed, LeavesTheProgramUntouchedWhenTheArtifactFails) {
    support::write_file(appimage, "old program");
    Signer stranger{dir.path(), "stranger"};
    struct Case {
        std::string name;
        std::string signature;
        std::optional<int> status;  // the artifact's answer, none: the real bytes
        updater::ErrorKind kind;
    };
    // The first and third rows sign other bytes with the right key, the second signs the right
    // bytes with a foreign key. The last has a good signature, so its failure comes from the 404
    // alone.
    const Case cases[] = {
        {"bad signature", signer.sign("other bytes"), std::nullopt, updater::ErrorKind::signature},
        {"another key", stranger.sign("new program"), std::nullopt, updater::ErrorKind::signature},
        {"legacy bad signature", signer.sign("other", Hashing::legacy), std::nullopt, updater::ErrorKind::signature},
        {"unreadable signature", "untrusted comment: x\nnot a signature\n", std::nullopt, updater::ErrorKind::signature},
        {"not found", signer.sign("new program"), 404, updater::ErrorKind::download},
    };
    const auto updater = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed.offer("0.64.0", c.signature);
        if (c.status) {
            feed.server.reply("GET", std::string{testing::artifact_path}, *c.status, "gone");
        } else {
            feed.artifact("new program");
        }
        auto offer = support::run_task(runtime, updater.check());
        // The check succeeds even for the unreadable signature; signatures are judged during
        // installation.
        ASSERT_TRUE(offer && *offer);
        auto installed = install(updater, **offer);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind, c.kind) << installed.error().message;
        EXPECT_EQ(support::read_file(appimage), "old program");
    }
    EXPECT_EQ(leftovers(dir.path()), 0);
}

TEST_F(UpdaterFeed, HandsAVerifiedPackageToThePackageManager) {
    package = true;
    // Stands in for pkexec: keeps the package it was given, answers $CODE.
    const auto script = dir / "install.sh";
    const auto kept = dir / "installed.deb";
    // The package path arrives as $1, after the words of package_command. The exit code is read
    // from a file at run time, so one script serves all the rows.
    support::write_file(script, fmt::format("cp \"$1\" {}\nexit $(cat {})\n", kept.string(), (dir / "code").string()));
    package_command = {"/bin/sh", script.string()};
    const std::string artifact = "debian package";
    struct Case {
        std::string_view code;
        std::optional<updater::ErrorKind> kind;
    };
    // pkexec answers 126 when the user dismisses the authorization dialog, so that code is kept
    // apart from a failure of the package manager.
    const Case cases[] = {{"0", std::nullopt}, {"126", updater::ErrorKind::authorization}, {"1", updater::ErrorKind::package_install}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        support::write_file(dir / "code", c.code);
        // Without this, the copy kept from the previous row could satisfy the comparison below.
        std::filesystem::remove(kept);
        // Built by hand because Feed::offer writes an AppImage entry. The signature goes in as
        // plain text here, not Base64, and notes is left out; both are accepted.
        nlohmann::ordered_json manifest{
            {"version", "0.64.0"},
            {"platforms", {{updater::platform_key(false), {{"url", Feed::artifact_url()}, {"signature", signer.sign(artifact)}}}}}};
        feed.server.reply("GET", std::string{testing::feed_path}, 200, manifest.dump());
        feed.artifact(artifact);
        const auto updater = make();
        auto offer = support::run_task(runtime, updater.check());
        ASSERT_TRUE(offer && *offer);
        auto installed = install(updater, **offer);
        // Checked before the result, as the command must receive the verified package in the
        // failing rows too.
        EXPECT_EQ(support::read_file(kept), artifact);
        if (c.kind) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().kind, *c.kind);
        } else {
            EXPECT_TRUE(installed);
        }
    }
}

}  // namespace
}  // namespace corvane
